"""The annotation-data layer from Python: records as dicts, split, writer, merge tool."""
import os
import subprocess

import pytest

from orvane_engine import merge_xml_annotations, splits
from orvane_engine.orvane_data import coco_to_yolo, loaders
from orvane_engine.orvane_data import split_annotations as sa

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "data")
CVAT = os.path.join(FIXTURES, "cvat", "rules.xml")


def test_records_are_dicts_in_key_order_with_tuple_points():
    images, labels = loaders.load_dataset(CVAT, None, " cvat ", None)
    rec = images[1]
    assert list(rec) == ["id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags"]
    assert list(rec["bboxes"][0]) == ["label", "xtl", "ytl", "xbr", "ybr"]
    assert rec["polygons"][0]["points"] == [(0.0, 0.0), (10.0, 0.0), (5.0, 8.0)]
    assert isinstance(rec["polygons"][0]["points"][0], tuple)
    assert list(rec["keypoints"][0]) == ["label", "x", "y"]
    assert labels[0] == "" and "short_poly" in labels


def test_counting_and_queries_take_python_records():
    images, _ = sa.parse_cvat_xml(CVAT)
    present, counts = sa.count_annotation_types(images)
    assert list(counts) == ["bbox", "polygon", "polyline", "keypoint", "tag"]
    assert counts["bbox"] == 3 and "tag" in present
    assert sa.count_annotation_types([]) == (set(), {})
    assert sa.get_labels_for_type(images, "keypoint") == ["kp"]
    picked = sa.filter_images_by_type(images, "bbox")
    assert picked[0] is images[1]
    with pytest.raises(KeyError):
        sa.get_labels_for_type([], "mask")
    with pytest.raises(KeyError):
        sa.count_annotation_types([{"bboxes": []}])
    assert sa.ALL_TYPES == ["bbox", "polygon", "keypoint", "polyline", "tag"]
    pts = [(1, 1), (0, 0), (1, 0), (0, 1)]
    out = sa._fix_polygon_winding(pts)
    assert out == [(0, 0), (1, 0), (1, 1), (0, 1)] and out[0] is pts[1]


def test_empty_image_and_errors():
    rec = loaders._empty_image(7, "sub/a.jpg", 640.9, "480")
    assert (rec["id"], rec["width"], rec["height"]) == ("7", 640, 480)
    assert rec["bboxes"] is not rec["tags"]
    with pytest.raises(ValueError):
        loaders._empty_image(1, "a", "640.5", 1)
    with pytest.raises(TypeError):
        loaders._empty_image(1, "a", None, 1)
    for empty in ("", None, 0, [], b""):
        with pytest.raises(ValueError, match="load_dataset: empty dataset path"):
            loaders.load_dataset(empty, fmt="coco")
    # Any false format means "detect it".
    for no_fmt in (None, "", 0, [], False):
        assert loaders.load_dataset(CVAT, None, no_fmt, None)[1] == loaders.load_dataset(CVAT)[1]
    with pytest.raises(FileNotFoundError, match="Dataset path not found: /nonexistent/x"):
        loaders.detect_format("/nonexistent/x")
    with pytest.raises(ValueError, match="Unknown dataset format 'masks'"):
        loaders.load_dataset(CVAT, fmt=" Masks ")


def test_merge_program_refuses_deep_nesting(tmp_path):
    # Generated here: an image holding 50,000 nested elements.
    from infer_fixture_util import program
    deep = tmp_path / "deep.xml"
    deep.write_text("<annotations><image name='d'>" + "<n>" * 50000 + "</n>" * 50000 + "</image></annotations>")
    other = tmp_path / "o.xml"
    other.write_text("<annotations><image name='e'/></annotations>")
    r = subprocess.run([program("orvane-merge-xml"), str(other), str(deep), "--out", str(tmp_path / "m.xml")],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("ValueError: XML nested too deeply: " + str(deep) +
                                     " has elements more than 1000 levels below its root")
    assert not (tmp_path / "m.xml").exists()


def test_split_worked_example_and_identity():
    items = [{"n": "a.jpg"}, {"n": "b.jpg"}, {"n": "c.jpg"}]
    train, val = splits.stable_split(iter(items), lambda it: it["n"], 0.2, 42)
    assert [t["n"] for t in train] == ["b.jpg", "c.jpg"] and val == [items[0]]
    assert val[0] is items[0]
    assert splits.stable_split([], str, 0.2, 42) == ([], [])
    assert splits.stable_split(["x"], None, 0.2, 42) == ([], ["x"])
    assert splits._split_key("C:\\x\\b.jpg") == "b.jpg"
    assert abs(splits._unit("a.jpg", 42) - 0.30857) < 1e-5
    assert splits.SPLIT_SCHEME == "name-sha1-v1"


def test_yolo_writer_from_python(tmp_path, capsys):
    img_dir = tmp_path / "imgs"
    img_dir.mkdir()
    (img_dir / "a.jpg").write_bytes(b"x")
    rec = loaders._empty_image(0, "a.jpg", 200, 100)
    rec["bboxes"].append({"label": "car", "xtl": 50.0, "ytl": 25.0, "xbr": 150.0, "ybr": 75.0})
    out = tmp_path / "ds"
    path = coco_to_yolo.xml_to_yolo(images=[rec], ann_type="bbox", label_names=["car"], img_dir=str(img_dir),
                                    output_dir=str(out), val_ratio=0.2, random_seed=42)
    assert path == str(out / "dataset.yaml")
    assert (out / "val" / "labels" / "a.txt").read_text() == "0 0.500000 0.500000 0.500000 0.500000"
    assert "    Classes (1): ['car']" in capsys.readouterr().out


def test_merge_tool_statuses(tmp_path, capsys):
    a = os.path.join(FIXTURES, "merge", "part_a.xml")
    b = os.path.join(FIXTURES, "merge", "part_b.xml")
    out = tmp_path / "m.xml"
    assert merge_xml_annotations.main([a, b, "--out", str(out)]) == 0
    with open(os.path.join(FIXTURES, "merge", "expected_merged.xml"), "rb") as f:
        assert out.read_bytes() == f.read()
    assert "  Merge Complete" in capsys.readouterr().out
    assert merge_xml_annotations.main([a, a, "--out", str(tmp_path / "d.xml")]) == 1
    assert not (tmp_path / "d.xml").exists()
    with pytest.raises(SystemExit) as e:
        merge_xml_annotations.main([a, "--out", str(out)])
    assert e.value.code == 2
    assert "need at least two input XMLs to merge" in capsys.readouterr().err
    with pytest.raises(AssertionError, match="XML not found: "):
        merge_xml_annotations.main([a, str(tmp_path / "none.xml"), "--out", str(out)])
