"""Detections whose score or coordinates are not finite numbers (a network
gone wrong, or a caller's edit) are left out of both exports, which never
write a NaN or Infinity token, and save() writes both files all the same."""
import json
import math
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from orvane_infer import OrvaneModel, export
from infer_fixture_util import make_run

NAN, INF = float("nan"), float("inf")

BAD = [
    {"type": "bbox", "box": [NAN, NAN, NAN, NAN], "score": 0.9, "label": "car"},
    {"type": "bbox", "box": [-1e300, -1e300, 1e300, 1e300], "score": 0.9, "label": "huge"},  # area overflows
    {"type": "polygon", "points": [(0, 0), (INF, 1), (2, 2)], "score": 0.8, "label": "leaf"},
    {"type": "polyline", "points": [(0, -INF), (1, 1)], "score": 0.8, "label": "wire"},
    {"type": "keypoint", "x": 1.0, "y": 2.0, "score": NAN, "label": "bolt"},
    {"type": "tag", "score": -INF, "label": "day"},
]
GOOD = {"type": "keypoint", "x": 3.0, "y": 4.0, "score": 0.7, "label": "bolt"}


def test_exports_leave_out_what_is_not_finite(capsys):
    preds = {"a.png": BAD + [GOOD]}
    coco = export.to_coco(preds, {}, ["car"])
    text = json.dumps(coco, allow_nan=False)  # would raise on a NaN or an infinity
    assert [a["id"] for a in coco["annotations"]] == [1]
    assert coco["annotations"][0]["keypoints"] == [3.0, 4.0, 2]
    assert coco["categories"] == [{"id": 1, "name": "car"}, {"id": 2, "name": "bolt"}]
    assert "NaN" not in text and "Infinity" not in text
    root = ET.fromstring(export.to_cvat(preds, {}))
    shapes = [e for e in root.find("image")]
    assert [(e.tag, e.get("label")) for e in shapes] == [("box", "huge"), ("points", "bolt")]
    for e in root.iter():
        for v in e.attrib.values():
            assert all(math.isfinite(float(x)) for x in v.replace(";", ",").split(",") if x[:1] in "-0123456789")
    err = capsys.readouterr().err
    assert "WARNING: 5 detection(s) of image 'a.png' with a score or coordinate that is not a finite number " \
           "are left out of the CVAT XML" in err
    assert "WARNING: 6 detection(s) of image 'a.png' with a score or coordinate that is not a finite number " \
           "are left out of the COCO JSON" in err


def test_save_writes_both_files(tmp_path):
    root = tmp_path / "run"
    make_run(root, "--fixed", "--only", "tag")
    m = OrvaneModel(str(root), device="cpu")
    r = m.predict(np.zeros((10, 12, 3), np.uint8))
    r[0][:] = [d for d in BAD if d["type"] in ("tag", "keypoint")] + [GOOD]
    r.save(str(tmp_path / "out"))
    with open(tmp_path / "out" / "predictions_coco.json", encoding="utf-8") as f:
        text = f.read()
    assert "NaN" not in text and "Infinity" not in text
    assert len(json.loads(text)["annotations"]) == 1
    ET.parse(tmp_path / "out" / "predictions_cvat.xml")
