"""Host values through the one converter each binding uses, with the rules
each caller keeps: configuration knobs, bundle payloads and detection
records."""
import collections
import pathlib

import numpy as np
import pytest

from orvane_engine import config, splits
from orvane_infer import draw, export, signing
from orvane_infer import postprocess as pp


def test_knob_values_round_trip(fresh_config):
    value = [("a", 1, 2.5, True, None), {"k": b"x", 2: [None]}, pathlib.PurePosixPath("/tmp/x"), "caf\udce9"]
    config.POLYGON_SEG_CLASSES = value
    assert config.POLYGON_SEG_CLASSES == [("a", 1, 2.5, True, None), {"k": b"x", 2: [None]}, "/tmp/x", "caf\udce9"]
    assert type(config.POLYGON_SEG_CLASSES[1]) is dict


@pytest.mark.parametrize("value, name", [(object(), "object"), (bytearray(b"x"), "bytearray"), ({1, 2}, "set")])
def test_knob_refuses_other_objects(fresh_config, value, name):
    with pytest.raises(TypeError) as e:
        config.POLYGON_SEG_CLASSES = [value]
    assert str(e.value) == f"a config knob holds None, bool, int, float, str, bytes, list, tuple or dict, not {name}"


def test_payload_takes_any_bytes_like_and_any_mapping():
    digest = signing.payload_digest({"files": {"a": b"xy"}, "n": 1})
    assert signing.payload_digest({"files": {"a": bytearray(b"xy")}, "n": 1}) == digest
    ordered = collections.OrderedDict([("files", {"a": memoryview(b"xy")}), ("n", 1)])
    assert signing.payload_digest(ordered) == digest
    assert signing.payload_digest(collections.ChainMap({"files": {"a": b"xy"}, "n": 1})) == digest


def test_payload_refusals():
    with pytest.raises(TypeError, match=r"^a bundle payload holds only dicts, lists, str, bytes, numbers, bools "
                                        r"and None, not 'object'$"):
        signing.payload_digest({"a": object()})
    with pytest.raises(TypeError, match=r"^a bundle payload must be a dict, not 'list'$"):
        signing.payload_digest([1])


@pytest.mark.parametrize("points, text", [
    (np.array([[1, 2.5], [3, 4]], dtype=np.float32), "1.00,2.50;3.00,4.00"),
    ([(np.int64(1), np.float64(2.0))], "1.00,2.00"),
    ((p for p in [[0, 0], [1.005, 2]]), "0.00,0.00;1.00,2.00"),
])
def test_record_values_take_numpy_and_iterables(points, text):
    assert export._pts_to_str(points) == text


def test_a_list_holding_itself_ends_in_recursion_error(fresh_config):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        fresh_config.apply_overrides(yolo_epochs=loop)


# Text arguments: every binding converts str the same way. Undecodable
# file-name bytes travel as lone surrogates U+DC80..U+DCFF and come back as the
# same bytes; any other lone surrogate (a JSON "\ud800" escape) travels too,
# and comes back as the same str.
TEXT_CALLS = {
    "stable_split key": lambda s: splits.stable_split(["a", "b"], lambda x: s, 0.2, 42),
    "color_map_for": lambda s: draw.color_map_for([s]),
    "decoder class names": lambda s: pp.decode_polygons(np.full((1, 4, 4), 0.9, np.float32), [s], 4, 4, 0.5, 1),
    "_draw_label": lambda s: draw._draw_label(np.zeros((20, 40, 3), np.uint8), s, 0.5, 2, 18, (1, 2, 3)),
}


@pytest.mark.parametrize("name", TEXT_CALLS)
def test_any_lone_surrogate_is_taken(name):
    TEXT_CALLS[name]("x\ud800")
    TEXT_CALLS[name]("\udfff\ud83d")


def test_any_lone_surrogate_comes_back_unchanged():
    for label in ("x\ud800", "\udfff\ud83d", "\ud83d\ude97", "a\udcff\ud800b"):
        assert list(draw.color_map_for([label])) == [label]
        (d,) = pp.decode_polygons(np.full((1, 4, 4), 0.9, np.float32), [label], 4, 4, 0.5, 1)
        assert d["label"] == label


def test_escaped_bytes_come_back_unchanged():
    label = "caf\udce9"  # the file-name form of b"caf\xe9"
    assert list(draw.color_map_for([label, "b"])) == [label, "b"]
    (d,) = pp.decode_polygons(np.full((1, 4, 4), 0.9, np.float32), [label], 4, 4, 0.5, 1)
    assert d["label"] == label
