"""The COCO, YOLO, Pascal VOC and LabelMe readers from Python, through
orvane_engine.orvane_data.loaders.load_dataset: record shapes, detection of
tool-style exports, the skip report on the log callable, and errors."""
import json
import os
import subprocess
import sys

import pytest

from orvane_engine.orvane_data.loaders import load_dataset

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "data", "readers")
RECORD_KEYS = ["id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags"]


def _load(path, img_dir=None, fmt=None):
    lines = []
    images, labels = load_dataset(path, img_dir, fmt, lines.append)
    return images, labels, lines


@pytest.mark.parametrize(
    "rel, img_dir, fmt, n_images, labels, skipped",
    [
        ("coco_export", None, None, 3,
         ["car", "left_eye", "nose", "pedestrian", "person", "right_ear", "right_eye"],
         ["  ! skipped 1 iscrowd (RLE) annotations"]),
        ("yolo_export", "yolo_export/images", None, 4, ["bicycle", "car", "person", "traffic light"],
         ["  ! skipped 1 label lines with out-of-range (non-normalized?) coordinates",
          "  ! skipped 1 label lines with unknown class id",
          "  ! skipped 1 unreadable images"]),
        ("voc_export/VOC2012", "voc_export/VOC2012/JPEGImages", None, 3, ["aeroplane", "person", "stop sign"],
         ["  ! skipped 2 object parts (unsupported)"]),
        ("labelme_export", None, " LabelMe ", 2, ["car", "curb", "daytime", "lane", "light", "rain", "road"],
         ["  ! skipped 1 'circle' shapes (unsupported)",
          "  ! skipped 1 'mask' shapes (unsupported)",
          "  ! skipped 1 non-LabelMe JSON files"]),
    ],
)
def test_tool_exports_load(rel, img_dir, fmt, n_images, labels, skipped):
    path = os.path.join(FIXTURES, rel)
    images, got_labels, lines = _load(path, os.path.join(FIXTURES, img_dir) if img_dir else None, fmt)
    assert len(images) == n_images
    assert got_labels == labels
    assert lines == skipped
    for rec in images:
        assert list(rec.keys()) == RECORD_KEYS
        assert isinstance(rec["id"], str) and isinstance(rec["width"], int)


def test_entry_shapes_and_values(tmp_path):
    doc = {
        "categories": [{"id": 1, "name": "cat", "keypoints": ["nose"]}],
        "images": [{"id": 5, "file_name": "a.jpg", "width": 64.9, "height": "48", "tags": ["day"]}],
        "annotations": [
            {"image_id": 5, "category_id": 1, "bbox": [1, 2, 3, 4],
             "segmentation": [[0, 0, 4, 0, 4, 4]], "keypoints": [7, 8, 2]},
            {"image_id": 5, "category_id": 1, "shape_type": "polyline", "segmentation": [[0, 0, 5, 5]]},
        ],
    }
    (tmp_path / "ann.json").write_text(json.dumps(doc))
    images, labels, lines = _load(str(tmp_path / "ann.json"), fmt="coco")
    rec = images[0]
    assert (rec["id"], rec["name"], rec["width"], rec["height"]) == ("5", "a.jpg", 64, 48)
    assert rec["bboxes"] == [{"label": "cat", "xtl": 1.0, "ytl": 2.0, "xbr": 4.0, "ybr": 6.0}]
    assert list(rec["bboxes"][0].keys()) == ["label", "xtl", "ytl", "xbr", "ybr"]
    assert rec["polygons"] == [{"label": "cat", "points": [(0.0, 0.0), (4.0, 0.0), (4.0, 4.0)]}]
    assert isinstance(rec["polygons"][0]["points"][0], tuple)
    assert rec["polylines"] == [{"label": "cat", "points": [(0.0, 0.0), (5.0, 5.0)]}]
    assert rec["keypoints"] == [{"label": "nose", "x": 7.0, "y": 8.0}]
    assert list(rec["keypoints"][0].keys()) == ["label", "x", "y"]
    assert rec["tags"] == [{"label": "day"}]
    assert labels == ["cat", "day", "nose"]
    assert lines == []


def test_bad_items_are_counted_not_fatal(tmp_path):
    (tmp_path / "ann.json").write_text(
        '{"images": [{"id": 1, "file_name": "a.jpg", "width": "640.0", "height": 480},'
        ' {"id": 2, "file_name": "b.jpg"}],'
        ' "annotations": [{"image_id": 2, "category_id": 1, "segmentation": {}},'
        ' {"image_id": 2, "category_id": 1, "bbox": [NaN, 1, 2, null]}]}'
    )
    images, labels, lines = _load(str(tmp_path), fmt="coco")
    assert [r["name"] for r in images] == ["b.jpg"]
    assert images[0]["tags"] == []
    assert lines == [
        "  ! skipped 1 RLE segmentations (bbox used instead when present)",
        "  ! skipped 1 annotations with non-numeric values",
        "  ! skipped 1 image entries with non-integer width/height",
    ]


def test_yolo_yaml_typing_and_errors(tmp_path):
    (tmp_path / "data.yaml").write_text("names: [yes, no]\n")
    with pytest.raises(ValueError, match="YOLO dataset: no images found under "):
        load_dataset(str(tmp_path), None, "yolo", lambda line: None)
    with pytest.raises(ValueError, match="^YOLO dataset path not found: "):
        load_dataset(str(tmp_path / "missing"), None, "yolo", lambda line: None)


# The load runs in a child whose address space may grow by 1 GiB only: a
# reader that loops or expands aliases without bound ends there.
_LOAD_IN_CHILD = """
import resource, sys
from orvane_engine.orvane_data.loaders import load_dataset
with open("/proc/self/statm") as f:
    limit = int(f.read().split()[0]) * resource.getpagesize() + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    load_dataset(sys.argv[1], None, "yolo", lambda line: None)
    print("loaded")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize(
    "text, message",
    [
        (",", "line 1, column 1: did not find expected node content (while parsing a block node at line 1, column 1)"),
        ("names: [cat, dog],\n", "line 1, column 18: did not find expected key (while parsing a block mapping at "
         "line 1, column 1)"),
    ],
)
def test_yolo_malformed_data_yaml_is_a_value_error(tmp_path, text, message):
    (tmp_path / "images").mkdir()
    (tmp_path / "labels").mkdir()
    (tmp_path / "images" / "a.png").write_bytes(b"")
    (tmp_path / "labels" / "a.txt").write_text("0 0.5 0.5 0.2 0.2\n")
    (tmp_path / "data.yaml").write_text(text)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path))
    out = subprocess.run([sys.executable, "-c", _LOAD_IN_CHILD, str(tmp_path)], capture_output=True, text=True,
                         env=env)
    assert out.stdout == "ValueError: YOLO dataset: cannot parse %s: %s\n" % (tmp_path / "data.yaml", message), \
        out.stderr


@pytest.mark.parametrize(
    "fmt, message",
    [
        ("coco", "COCO: no COCO .json found in "),
        ("voc", "Pascal VOC: no .xml files found under "),
        ("labelme", "LabelMe: no .json files found under "),
    ],
)
def test_empty_folder_errors(tmp_path, fmt, message):
    with pytest.raises(ValueError) as err:
        load_dataset(str(tmp_path), None, fmt, lambda line: None)
    assert str(err.value) == message + str(tmp_path)
