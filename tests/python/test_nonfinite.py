"""Numbers that are not numbers: coordinates at NaN or an infinity in a
dataset are dropped before training plans anything, and a damaged model's
NaN outputs never reach the detections, the drawings or the written files."""
import json
import math
import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from orvane_engine import cli
from orvane_engine.orvane_data.loaders import load_dataset
from orvane_infer import OrvaneModel
from infer_fixture_util import make_run

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "data", "nonfinite")
BOX_BIASES = "model.22.cv2.0.2.bias,model.22.cv2.1.2.bias,model.22.cv2.2.2.bias"


def _numbers(value):
    if isinstance(value, float):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from _numbers(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _numbers(v)


@pytest.mark.parametrize("name, fmt, kept, line", [
    ("coco_nan_boxes.json", "coco", {}, "  ! skipped 8 annotations with unusable geometry"),
    ("labelme_nan_shapes.json", "labelme", {"polylines": 1}, "  ! skipped 2 shapes with non-finite coordinates"),
])
def test_readers_drop_what_is_not_a_number(name, fmt, kept, line):
    lines = []
    images, labels = load_dataset(os.path.join(FIXTURES, name), None, fmt, lines.append)
    assert lines == [line]
    counts = {}
    for rec in images:
        for key in ("bboxes", "polygons", "polylines", "keypoints"):
            counts[key] = counts.get(key, 0) + len(rec[key])
            assert all(math.isfinite(x) for x in _numbers(rec[key]))
    assert {k: n for k, n in counts.items() if n} == kept


def test_a_dataset_of_nan_boxes_trains_nothing(tmp_path, capsys):
    images = tmp_path / "images"
    images.mkdir()
    out = tmp_path / "run"
    dataset = os.path.join(FIXTURES, "coco_nan_boxes.json")
    # Nothing planned is a failure naming why (status 1 from the program).
    with pytest.raises(SystemExit) as e:
        cli.main(["train", "--dataset", dataset, "--images", str(images), "--output", str(out), "--epochs", "1",
                  "--imgsz", "32", "--device", "cpu"])
    assert e.value.code == "No model produced: no annotations found in %s read as coco" % dataset
    printed = capsys.readouterr().out
    assert "  ! skipped 8 annotations with unusable geometry\n" in printed
    assert "    \u2717  bbox         \u2014 not present, model will be skipped\n" in printed
    assert "ERROR: No annotations found in the dataset." in printed
    assert not (out / "orvane_model.pt").exists()


@pytest.mark.parametrize("nan", [BOX_BIASES, "all"])
def test_a_damaged_box_head_gives_no_nan_and_says_so(nan, tmp_path, capfd):
    bundle = make_run(tmp_path / "run", "--only", "bbox", "--seed", "7", "--nan", nan)
    capfd.readouterr()
    model = OrvaneModel(bundle, device="cpu")
    image = np.random.default_rng(3).integers(0, 256, (48, 64, 3), dtype=np.uint8)
    results = model.predict(image, yolo_conf=0.0)
    err = capfd.readouterr().err
    assert err.count("WARNING: the bbox head's network gave ") == 1
    assert [dets for dets in results] == [[]]
    out = tmp_path / "out"
    results.save(str(out))
    assert len(os.listdir(out / "annotated")) == 1
    coco = (out / "predictions_coco.json").read_text()
    assert "NaN" not in coco and "Infinity" not in coco
    json.loads(coco)
    ET.parse(out / "predictions_cvat.xml")
    assert "nan" not in (out / "predictions_cvat.xml").read_text()
