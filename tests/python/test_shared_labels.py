"""Labels through Python: a load gives one str object per label text, held by
every entry of that text and by the label list, as the host's records share
one str; records handed back from Python read a str many entries share once.
The records themselves are what they always were."""
import json
import os
import tracemalloc

import pytest

from orvane_engine.orvane_data import loaders
from orvane_engine.orvane_data import split_annotations as sa

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "data")
SHAPE_LISTS = ("bboxes", "polygons", "polylines", "keypoints", "tags")


def _labels_of_entries(images):
    return [e["label"] for rec in images for key in SHAPE_LISTS for e in rec[key]]


def _assert_one_str_per_text(images, labels):
    by_text = {t: t for t in labels}
    entry_labels = _labels_of_entries(images)
    assert len(entry_labels) > len(set(entry_labels)), "some label should be on more than one entry"
    for got in entry_labels:
        assert got is by_text[got], got


@pytest.mark.parametrize(
    "rel, fmt",
    [
        ("cvat/cvat_export_1_1.xml", "cvat"),
        ("readers/coco_export", "coco"),
        ("readers/voc_export/VOC2012", "voc"),
        ("readers/labelme_export", "labelme"),
        ("readers/yolo_export/data.yaml", "yolo"),
    ],
)
def test_tool_exports_share_one_str_per_label(rel, fmt):
    images, labels = loaders.load_dataset(os.path.join(FIXTURES, rel), fmt=fmt, log_fn=lambda line: None)
    _assert_one_str_per_text(images, labels)


def test_records_are_unchanged_and_share_their_labels(tmp_path):
    (tmp_path / "a.json").write_text(json.dumps({
        "flags": {"cat": True},
        "shapes": [
            {"label": "cat", "points": [[0, 0], [1, 2]], "shape_type": "point"},
            {"label": "cat", "points": [[0, 0], [4, 4]], "shape_type": "rectangle"},
            {"label": 5, "points": [[0, 0], [1, 1]], "shape_type": "line"},
            {"label": "5", "points": [[3, 3]], "shape_type": "point"},
        ],
    }))
    images, labels = loaders.load_dataset(str(tmp_path / "a.json"), fmt="labelme")
    assert images == [{
        "id": "0", "name": "a.jpg", "width": 0, "height": 0,
        "bboxes": [{"label": "cat", "xtl": 0.0, "ytl": 0.0, "xbr": 4.0, "ybr": 4.0}],
        "polygons": [],
        "polylines": [{"label": "5", "points": [(0.0, 0.0), (1.0, 1.0)]}],
        "keypoints": [{"label": "cat", "x": 0.0, "y": 0.0}, {"label": "cat", "x": 1.0, "y": 2.0},
                      {"label": "5", "x": 3.0, "y": 3.0}],
        "tags": [{"label": "cat"}],
    }]
    assert labels == ["5", "cat"]
    rec = images[0]
    assert rec["keypoints"][0]["label"] is rec["keypoints"][1]["label"] is rec["bboxes"][0]["label"] is labels[1]
    assert rec["tags"][0]["label"] is labels[1]
    assert rec["polylines"][0]["label"] is rec["keypoints"][2]["label"] is labels[0]


def test_one_long_label_on_many_entries_is_one_str(tmp_path):
    big = "x" * 20_000
    path = tmp_path / "a.json"
    path.write_text(json.dumps({"shapes": [{"label": big, "shape_type": "point", "points": [[0, 0]] * 2000}]}))
    tracemalloc.start()
    try:
        images, labels = loaders.load_dataset(str(path), fmt="labelme")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert labels == [big] and len(images[0]["keypoints"]) == 2000
    # One str per entry would be 40 MB.
    assert peak < 8_000_000, peak


def _vm_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    raise AssertionError(field)


def test_records_from_python_read_a_shared_str_once():
    big = "y" * 1_000_000
    same = "".join(["c", "at"])  # equal to "cat", another object
    images = [{"bboxes": [{"label": big}] * 150 + [{"label": "cat"}, {"label": same}, {"label": 5}],
               "polygons": [], "polylines": [], "keypoints": [], "tags": [{"label": big}]}]
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from the current one
    except OSError:
        pytest.skip("the peak resident size cannot be reset here")
    rss = _vm_kb("VmRSS:")
    assert sa.get_labels_for_type(images, "bbox") == ["5", "cat", big]
    assert loaders._collect_labels(images) == ["5", "cat", big]
    # A copy per entry would be 150 MB at the peak.
    assert _vm_kb("VmHWM:") - rss < 40_000
