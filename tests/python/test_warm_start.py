import json
import os

import pytest

from orvane_engine import config, warm_start


@pytest.fixture
def base(tmp_path, fresh_config):
    root = tmp_path / "base"
    root.mkdir()
    config._BASE_BUNDLE_DIR = str(root)
    return root


def _touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x")


def test_heads_in_and_base_dir(base):
    assert warm_start.base_dir() == str(base)
    assert warm_start.heads_in(str(base)) == []
    _touch(base / "orvane_tag" / "tag_names.json")
    _touch(base / "orvane_polygon" / "train" / "weights" / "best.pt")
    _touch(base / "orvane_keypoint" / "best_seg.pt")
    assert warm_start.heads_in(str(base)) == ["polygon", "keypoint"]
    config._BASE_BUNDLE_DIR = ""
    assert warm_start.base_dir() == ""


def test_records_round_trip_and_summary(base, tmp_path):
    head = tmp_path / "orvane_bb"
    warm_start.clear_record(str(head))  # no folder: no error
    assert warm_start.read_record(str(head)) is None
    head.mkdir()
    (head / warm_start.RECORD_NAME).write_text(json.dumps({"init": "base_bundle", "tensors": {"reset": 1}}))
    assert warm_start.read_record(str(head)) == {"init": "base_bundle", "tensors": {"reset": 1}}
    dirs = {"bbox": str(head), "tag": str(tmp_path / "orvane_tag")}
    summary = warm_start.summarize(["tag", "bbox"], dirs, True)
    assert list(summary) == ["tag", "bbox"]
    assert summary["tag"] == {"init": "scratch",
                              "reason": "no warm-start record: the head failed before its model was built"}
    assert summary["bbox"]["init"] == "base_bundle"
    assert warm_start.summarize(["bbox"], dirs, False) == {"bbox": {"init": "scratch"}}
    warm_start.clear_record(str(head))
    assert not (head / "warm_start.json").exists()


def test_init_yolo_falls_back_and_strict_refuses(base, tmp_path):
    lines = []
    save = tmp_path / "orvane_polygon"
    got = warm_start.init_yolo("polygon", label_names=["a"], default_model="yolov8n-seg.pt",
                               knob="YOLO_POLYGON_MODEL_SIZE", save_dir=str(save), log_fn=lines.append)
    assert got == "yolov8n-seg.pt"
    assert json.loads((save / "warm_start.json").read_text()) == {
        "init": "scratch", "reason": "the base bundle has no polygon model"}
    assert lines == ["  Warm start   : NO - polygon trains from scratch: the base bundle has no polygon model"]
    _touch(base / "orvane_polygon" / "best_polygon_seg.pt")
    config.BASE_BUNDLE_STRICT = True
    with pytest.raises(RuntimeError, match="BASE_BUNDLE_STRICT is on"):
        warm_start.init_yolo("polygon", label_names=["a"], default_model="yolov8n-seg.pt",
                             knob="YOLO_POLYGON_MODEL_SIZE", save_dir=str(save), log_fn=lines.append)
    with pytest.raises(KeyError):
        warm_start.init_yolo("tag", label_names=["a"], default_model="x", knob="K", save_dir=str(save),
                             log_fn=None)
    assert issubclass(warm_start.Incompatible, Exception)
