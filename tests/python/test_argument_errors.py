"""Arguments and knobs the bindings cannot hold (an integer beyond 64 bits, a
float where integers are taken) fail with one line naming the argument or
knob and what it takes, as the host's TypeError or OverflowError."""
import numpy as np
import pytest

from orvane_engine import Orvane, config, merge_xml_annotations
from orvane_engine.training_utils import make_warmup_cosine
from orvane_infer import OrvaneModel, bundle, cli, draw, export, signing
from orvane_infer import postprocess as pp

_INT64 = "takes integers from -9223372036854775808 to 9223372036854775807"


def _set_knob(name, value):
    setattr(config, name, value)


_CASES = [
    (lambda: _set_knob("YOLO_EPOCHS", 2**80), OverflowError, "YOLO_EPOCHS " + _INT64),
    (lambda: _set_knob("PIXEL_MEAN", [0.5, -2**63 - 1]), OverflowError, "PIXEL_MEAN " + _INT64),
    (lambda: config.apply_overrides(yolo_epochs=2**64), OverflowError, "yolo_epochs " + _INT64),
    (lambda: Orvane().train("d.xml", "imgs", imgsz=2**70), OverflowError, "imgsz " + _INT64),
    (lambda: Orvane().train("d.xml", "imgs", epochs=-2**70), OverflowError, "epochs " + _INT64),
    (lambda: Orvane().train("d.xml", "imgs", tag_epochs=2**70), OverflowError, "tag_epochs " + _INT64),
    (lambda: OrvaneModel("no-such-bundle.pt", tag_input_size=2**70), OverflowError, "tag_input_size " + _INT64),
    (lambda: OrvaneModel("no-such-bundle.pt", poly_thresh=2**2000), OverflowError,
     "poly_thresh must be a number a float can hold"),
    (lambda: pp.simplify_chain([(0.5, 1), (2, 3), (4, 5)]), TypeError,
     "chain must hold (x, y) pairs of integers, not 'float'"),
    (lambda: pp.simplify_chain([(0, 1), (2, 3), (4, 2**64)]), OverflowError, "chain " + _INT64),
    (lambda: pp._endpoint_tangent([(0, 0), (1, 1.0)], True), TypeError,
     "chain must hold (x, y) pairs of integers, not 'float'"),
    (lambda: pp.stitch_chains([[(0, 0), (1, 0)], [(3, 0), (4.0, 0)]], 16.0), TypeError,
     "chains must hold (x, y) pairs of integers, not 'float'"),
    (lambda: signing.payload_digest({"n": 2**64}), OverflowError, "a bundle payload " + _INT64),
    (lambda: export._pts_to_str([(1, 2), (3, 2**64)]), OverflowError, "a detection record " + _INT64),
    (lambda: draw.annotate(np.zeros((4, 4, 3), np.uint8), [], {"a": (2**31, 0, 0)}), OverflowError,
     "a colour takes integers from -2147483648 to 2147483647"),
    (lambda: make_warmup_cosine(2**70, 1), OverflowError, "total_iters " + _INT64),
    (lambda: merge_xml_annotations.main([1]), TypeError, "argv must hold texts, got int"),
    (lambda: merge_xml_annotations.main(["a.xml", None]), TypeError, "argv must hold texts, got NoneType"),
    (lambda: bundle._cli([b"x.pt"]), TypeError, "argv must hold texts, got bytes"),
    (lambda: cli.main(["predict", 2.5]), TypeError, "argv must hold texts, got float"),
]


@pytest.mark.parametrize("call, kind, message", _CASES, ids=[m for _, _, m in _CASES])
def test_one_line_naming_what_is_taken(fresh_config, call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == message


def test_float_chain_points_on_pixel_centres_are_still_refused():
    # Points that are whole floats are floats all the same: a chain holds pixels.
    with pytest.raises(TypeError, match=r"^chain must hold \(x, y\) pairs of integers, not 'float'$"):
        pp.simplify_chain([(0.0, 0.0), (1.0, 1.0), (2.0, 2.0)])
    assert pp.simplify_chain([(np.int64(0), 0), (np.int32(5), 0), (5, np.uint8(5))]) == [(0, 0), (5, 0), (5, 5)]
