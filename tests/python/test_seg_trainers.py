import csv
import json
import math
import os

import numpy as np
import pytest

from orvane_engine import config
from orvane_engine import training_utils
from orvane_engine.orvane_keypoint import train_keypoint_seg
from orvane_engine.orvane_polygon_seg import train_polygon_seg
from orvane_engine.orvane_polyline import train_polyline_seg
from infer_fixture_util import write_ppm


@pytest.fixture
def run(training_run, make_record):
    knobs = {}
    for p in ("KP_SEG", "POLYGON_SEG", "POLY_SEG"):
        knobs.update({p + "_INPUT_SIZE": 64, p + "_BATCH_SIZE": 2, p + "_EPOCHS": 1, p + "_PRETRAINED": False})
    tmp_path, images_dir = training_run(**knobs)
    records = []
    for i in range(4):
        img = np.full((48, 64, 3), 30, np.uint8)
        img[8:30, 8 + i : 30 + i] = (200, 150, 100)
        name = "im%d.ppm" % i
        write_ppm(images_dir / name, img)
        label = "car" if i % 2 == 0 else "person"
        records.append(make_record(
            str(i), name, 64, 48,
            polygons=[{"label": label, "points": [(8.0 + i, 8.0), (30.0 + i, 8.0), (30.0 + i, 30.0)]}],
            polylines=[{"label": label, "points": [(2.0, 40.0), (60.0, 40.0)]}],
            keypoints=[{"label": label, "x": 40.0, "y": 20.0}],
        ))
    return tmp_path, records


def test_heads_train_and_write_checkpoints_torch_reads(run):
    torch = pytest.importorskip("torch")
    tmp_path, records = run
    heads = [
        (train_keypoint_seg, "orvane_keypoint", "best_seg.pt", "kp_classes.json", "train_log_kp_seg.csv",
         {"disk_radius": 6}),
        (train_polygon_seg, "orvane_polygon", "best_polygon_seg.pt", "polygon_classes.json",
         "train_log_polygon_seg.csv", {}),
        (train_polyline_seg, "orvane_polyline", "best_seg.pt", "polyline_classes.json", "train_log_seg.csv",
         {"mask_thickness": 5}),
    ]
    for module, folder, best, sidecar, csv_name, extra in heads:
        lines = []
        path = module.train(records, log_fn=lines.append, classes=("car", "person"))
        assert path == str(tmp_path / "run" / folder / best)
        ckpt = torch.load(path, map_location="cpu")
        assert list(ckpt) == ["state_dict", "config", "best_miou", "epoch"]
        assert ckpt["epoch"] == 1 and isinstance(ckpt["best_miou"], float)
        assert ckpt["config"] == dict({"backbone": "hrnet_w18", "num_classes": 2, "classes": ["car", "person"],
                                       "input_size": 64}, **extra)
        assert list(ckpt["config"]) == ["backbone", "num_classes", "classes", "input_size"] + list(extra)
        sd = ckpt["state_dict"]
        assert all(k.split(".")[0] in ("encoder", "fuse", "classifier") for k in sd)
        assert sd["classifier.weight"].shape[0] == 2 and sd["classifier.weight"].dtype == torch.float32
        with open(tmp_path / "run" / folder / sidecar, encoding="utf-8") as f:
            assert f.read() == json.dumps(["car", "person"], indent=2)
        with open(tmp_path / "run" / folder / csv_name, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        assert rows[0] == ["epoch", "train_loss", "train_bce", "train_dice", "val_loss", "val_mIoU",
                           "val_iou_car", "val_iou_person", "lr", "elapsed_s"]
        assert len(rows) == 2 and rows[1][0] == "1"
        assert any(l.startswith("ORVANE_EPOCH head=%s epoch=1 total=1" % folder[7:]) for l in lines)


def test_head_errors_reach_python_as_their_types(run):
    tmp_path, records = run
    with pytest.raises(RuntimeError, match=r"^No polyline classes — pass classes=\.\.\. or set cfg\.POLY_SEG_CLASSES\.$"):
        train_polyline_seg.train(records, log_fn=lambda s: None)
    assert not (tmp_path / "run" / "orvane_polyline").exists()
    with pytest.raises(RuntimeError, match=r"^Not enough images with target keypoints classes \(0\)\. Need >= 2\.$"):
        train_keypoint_seg.train(records, log_fn=lambda s: None, classes=["bike"])
    config.POLYGON_SEG_EPOCHS = 0
    with pytest.raises(ValueError, match="^POLYGON_SEG_EPOCHS must be a whole number from 1 to 1000000, got 0$"):
        train_polygon_seg.train(records, log_fn=lambda s: None, classes=["car"])


def test_schedule_and_tables():
    f = training_utils.make_warmup_cosine(10000, 500)
    assert f(0) == pytest.approx(1 / 300) and f(299) == 1.0 and f(5150) == pytest.approx(0.5)
    g = training_utils.make_warmup_cosine(100.9, 500)  # converted to integers
    assert [g(s) for s in range(4)] == pytest.approx([1 / 3, 2 / 3, 1.0, 1.0])
    assert g(50) == pytest.approx(0.524281, abs=1e-6)
    assert training_utils.AUG_POINTS == {"color_jitter": True, "rotate_deg": 5.0}
    assert training_utils.AUG_POLYGON == {"color_jitter": True, "hflip": True, "rotate_deg": 15.0,
                                          "scale_range": (0.8, 1.2)}
    training_utils.AUG_LINES["rotate_deg"] = 1.0
    try:
        assert training_utils.AUG_POINTS["rotate_deg"] == 5.0
    finally:
        training_utils.AUG_LINES["rotate_deg"] = 5.0
    assert training_utils._MEAN.dtype == np.float32 and list(training_utils._STD) == pytest.approx([0.229, 0.224, 0.225])
    assert training_utils._free_gpu() is None
