import json
import math
import os

import numpy as np
import pytest

from orvane_engine import config
from orvane_engine.orvane_tag import train_tag
from infer_fixture_util import write_ppm


@pytest.fixture
def run(training_run, make_record):
    tmp_path, images = training_run(INPUT_SIZE=64, TAG_BATCH_SIZE=2, TAG_EPOCHS=1, TAG_PRETRAINED=False)
    rng = np.random.default_rng(0)
    records = []
    for i in range(10):
        tags = ["sunny"] if i < 4 else (["r\u00e4in", "sunny"] if i < 6 else [])
        img = np.clip(rng.normal(60 + 40 * (i % 3), 25, (64, 64, 3)), 0, 255)
        name = "im%d.ppm" % i
        write_ppm(images / name, img)
        records.append(make_record(name, name, 64, 64, tags=[{"label": t} for t in tags]))
    return tmp_path, records


def test_train_writes_checkpoint_torch_reads(run):
    torch = pytest.importorskip("torch")
    tmp_path, records = run
    config.TAG_PER_CLASS_THRESH = True
    config.TAG_CHECKPOINT_EVERY = 1
    lines = []
    path = train_tag.train(records, log_fn=lines.append)
    folder = tmp_path / "run" / "orvane_tag"
    assert path == str(folder / "best.pt")
    ckpt = torch.load(path, map_location="cpu", weights_only=False)
    assert list(ckpt) == ["epoch", "model_state_dict", "tag_names", "input_size", "val_loss", "val_f1",
                          "thresholds"]
    assert ckpt["epoch"] == 1 and ckpt["input_size"] == 64
    assert ckpt["tag_names"] == ["r\u00e4in", "sunny"]
    assert isinstance(ckpt["val_loss"], float) and 0.0 <= ckpt["val_f1"] <= 1.0
    assert len(ckpt["thresholds"]) == 2
    sd = ckpt["model_state_dict"]
    assert all(k.split(".")[0] in ("backbone", "head") for k in sd)
    assert sd["head.4.weight"].shape == (2, 256) and sd["head.4.weight"].dtype == torch.float32
    periodic = torch.load(str(folder / "checkpoint_ep1.pt"), map_location="cpu", weights_only=False)
    assert list(periodic) == ["epoch", "model_state_dict", "tag_names", "input_size"]
    assert list(periodic["model_state_dict"]) == list(sd)

    # The sidecar is pure ASCII and reads back to the same names.
    raw = (folder / "tag_names.json").read_bytes()
    assert raw == b'["r\\u00e4in", "sunny"]'
    assert json.loads(raw) == ckpt["tag_names"]
    with open(folder / "train_log.csv", "rb") as f:
        rows = f.read().split(b"\r\n")
    assert rows[0] == b"epoch,train_loss,val_loss,val_f1,epoch_time"
    assert rows[1].startswith(b"1,") and len(rows[1].split(b",")) == 5 and rows[2] == b""
    assert "  Samples       : 6 tagged + 2 background (negatives)" in lines
    assert lines[-1] == "  Tag names  \u2192 " + str(folder / "tag_names.json")


def test_no_tags_returns_none(run):
    tmp_path, records = run
    for r in records:
        r["tags"] = []
    lines = []
    assert train_tag.train(records, log_fn=lines.append) is None
    assert lines[-2:] == ["  Tags found  : []", "  No tags found \u2014 skipping tag model."]


def test_epochs_below_one_refused(run):
    _, records = run
    config.TAG_EPOCHS = 0
    with pytest.raises(ValueError, match="^TAG_EPOCHS must be a whole number from 1 to 1000000, got 0$"):
        train_tag.train(records, log_fn=lambda line: None)


def test_samples_and_thresholds(run):
    _, records = run
    names = train_tag.get_tag_names_from_xml(records)
    assert names == ["r\u00e4in", "sunny"]
    pos, neg = train_tag.build_tag_samples(records, names, 0.3, 42)
    assert [p[0] for p in pos] == ["im%d.ppm" % i for i in range(6)]
    assert pos[4][1].dtype == np.float32 and pos[4][1].tolist() == [1.0, 1.0]
    assert len(neg) == 2 and all(n[1].tolist() == [0.0, 0.0] for n in neg)
    assert [n[0] for n in neg] == [n[0] for n in train_tag.build_tag_samples(records, names, 0.3, 42)[1]]

    logits = np.array([[3.5, -4.0], [3.5, 2.0], [-4.0, 2.0]], np.float32)
    labels = np.array([[1, 0], [1, 1], [0, 1]], np.float32)
    assert train_tag._per_class_thresholds(logits, labels) == [0.05, 0.05]
    with pytest.raises(ValueError):
        train_tag._per_class_thresholds(logits, labels[:2])


def test_dataset_items(run):
    tmp_path, records = run
    pos, _ = train_tag.build_tag_samples(records, ["sunny"], 0.0, 1)
    ds = train_tag.TagDataset(pos, str(tmp_path / "images"), 16, ["sunny"], augment=False)
    assert len(ds) == 6  # images 0 to 5 carry "sunny"
    img, label = ds[0]
    assert img.shape == (3, 16, 16) and img.dtype == np.float32
    assert label.tolist() == [1.0]
    assert np.array_equal(ds[0][0], ds[-6][0])
    ds.augment = True
    assert ds.augment is True
    with pytest.raises(IndexError):
        ds[6]
    missing = train_tag.TagDataset([("nope.png", np.ones(1, np.float32))], str(tmp_path), 16, ["sunny"])
    with pytest.raises(FileNotFoundError):
        missing[0]
