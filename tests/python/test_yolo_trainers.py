import os
import threading

import numpy as np
import pytest

from orvane_engine.orvane_bb import train_bbox
from infer_fixture_util import write_bmp


@pytest.fixture
def run(training_run, make_record):
    tmp_path, images = training_run(YOLO_EPOCHS=1, INPUT_SIZE=64, YOLO_BATCH_SIZE=2, DEVICE="cpu",
                                    YOLO_BBOX_MODEL_SIZE="yolov8n.pt")
    records = []
    for i in range(4):
        img = np.full((48, 48, 3), 120, np.uint8)
        x = 8 + 5 * i
        img[10:30, x:x + 16] = (40, 200, 60)
        name = "im%d.bmp" % i
        write_bmp(images / name, img[..., ::-1])  # RGB drawn, BGR written
        records.append(make_record(str(i), name, 48, 48,
                                   bboxes=[{"label": "car", "xtl": x, "ytl": 10, "xbr": x + 16, "ybr": 30}]))
    return tmp_path, records


def test_bbox_trainer_logs_events_and_returns_the_layout_path(run):
    tmp_path, records = run
    lines = []
    threads = set()

    def log(line):
        threads.add(threading.get_ident())
        lines.append(line)

    path = train_bbox.train(records, log_fn=log)
    assert path == str(tmp_path / "run" / "orvane_bb" / "train" / "weights" / "best.pt")
    assert os.path.isfile(path)
    assert lines[1] == "  BBOX MODEL \u2014 yolov8n.pt"
    assert "  Classes (1): ['car']" in lines
    assert "ORVANE_EPOCH head=bbox epoch=1 total=1" in lines
    assert lines[-1] == "  Best model \u2192 " + path
    # A log callable that raises stops the training with its error.
    with pytest.raises(ZeroDivisionError):
        train_bbox.train(records, log_fn=lambda line: 1 / 0)
