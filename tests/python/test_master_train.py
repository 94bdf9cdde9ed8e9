"""orvane_engine.master_train and _task_runner as Python sees them."""
import json
import math
import os
import signal
import time

import pytest

from orvane_engine import config, master_train
from orvane_engine import _task_runner
from infer_fixture_util import temp_item

CVAT_ALL = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
<image id="0" name="a.jpg" width="64" height="48">
  <box label="car" xtl="1" ytl="2" xbr="20" ybr="30"/>
  <tag label="sunny"/>
</image>
<image id="1" name="b.jpg" width="64" height="48">
  <box label="car" xtl="3" ytl="4" xbr="22" ybr="33"/>
</image>
</annotations>
"""

CVAT_EMPTY = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
<image id="0" name="a.jpg" width="64" height="48"></image>
</annotations>
"""


# The store is process-wide: every test starts from the defaults.
pytestmark = pytest.mark.usefixtures("fresh_config")


@pytest.fixture
def dataset(tmp_path):
    (tmp_path / "images").mkdir()
    (tmp_path / "all.xml").write_text(CVAT_ALL)
    (tmp_path / "empty.xml").write_text(CVAT_EMPTY)
    return tmp_path


def test_constants_and_sentinel():
    assert master_train.DEFAULT_BUNDLE_NAME == "orvane_model.pt"
    assert master_train.RESULT_SENTINEL == _task_runner.RESULT_SENTINEL == "__ORVANE_RESULT__"
    assert len(master_train._DIAG_KEYS) == 17


@pytest.mark.parametrize("name,mid,want", [
    ("run1", None, "run1.pt"),
    (None, " lettuce_3 ", "orvane_lettuce_3.pt"),
    ("run1", "x/y", "run1.pt"),
])
def test_resolve_bundle_name(monkeypatch, name, mid, want):
    monkeypatch.delenv("ORVANE_MODEL_NAME", raising=False)
    monkeypatch.delenv("ORVANE_MODEL_ID", raising=False)
    assert master_train._resolve_bundle_name(name, mid) == want


def test_invalid_id_is_value_error():
    with pytest.raises(ValueError, match=r"^invalid model id \"it's\": use only"):
        master_train._resolve_bundle_name(model_id="it's")


def test_split_check_reports_a_text_seed():
    config.RANDOM_SEED = 42
    config.VAL_RATIO = 0.2
    r = master_train._split_check({"split": {"scheme": "name-sha1-v1", "seed": "42", "val_ratio": 0.2}})
    assert r["clean_val"] is False
    assert "seed '42' vs 42 now" in r["note"]
    assert list(r) == ["clean_val", "base", "this_run", "note"]


def test_fp32_retry_with_python_trainer():
    config.YOLO_AMP = True
    seen, lines = [], []

    def train_fn(images, log_fn):
        seen.append(config.YOLO_AMP)
        if config.YOLO_AMP:
            raise RuntimeError("nan")
        return "ok.pt"

    assert master_train._train_yolo_with_fp32_fallback(train_fn, [], lines.append) == "ok.pt"
    assert seen == [True, False]
    assert lines[0] == "  AMP (fp16) training failed: nan"
    assert config.YOLO_AMP is True


def test_log_callable_error_passes_unchanged():
    class Closed(Exception):
        pass

    err = Closed("log closed")

    def train_fn(images, log_fn):
        raise RuntimeError("nan")

    def log(line):
        raise err

    config.YOLO_AMP = True
    with pytest.raises(Closed) as e:
        master_train._train_yolo_with_fp32_fallback(train_fn, [], log)
    assert e.value is err


def test_keyboard_interrupt_is_not_retried():
    config.YOLO_AMP = True
    calls = []

    def train_fn(images, log_fn):
        calls.append(1)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        master_train._train_yolo_with_fp32_fallback(train_fn, [], print)
    assert calls == [1]


def test_run_without_annotations_returns_none(dataset):
    lines = []
    out = master_train.run(dataset=str(dataset / "empty.xml"), images=dataset / "images",
                           save_dir=str(dataset / "out"), log_fn=lines.append, yolo_epochs=None)
    assert out is None
    assert "\n  ERROR: No annotations found in the dataset." in lines
    assert not (dataset / "out" / "training_summary.json").exists()
    assert not (dataset / "out" / "master_train_log.txt").exists()


def test_run_with_every_head_disabled_writes_summary(dataset):
    lines = []
    out = master_train.run(dataset=str(dataset / "all.xml"), images=str(dataset / "images"),
                           save_dir=str(dataset / "out"), log_fn=lines.append,
                           train_bbox=False, TRAIN_TAG=False)
    assert out is None
    assert "ORVANE_PLAN heads=" in lines
    summary = json.loads((dataset / "out" / "training_summary.json").read_text())
    assert summary["disabled_types"] == ["bbox", "tag"]
    assert summary["results"] == {} and summary["partial"] is False
    assert summary["bundle"] is None and summary["bundle_error"] is None


def test_refused_base_bundle_before_anything(dataset):
    (dataset / "bad.pt").write_bytes(b"nope")
    with pytest.raises(RuntimeError):
        master_train.run(dataset=str(dataset / "all.xml"), images=str(dataset / "images"),
                         save_dir=str(dataset / "out2"), log_fn=print, base_bundle=str(dataset / "bad.pt"))
    assert not (dataset / "out2").exists()


def test_task_runner_unknown_task(dataset, tmp_path):
    snap = tmp_path / "snap.json"
    # The snapshot as the host's writer gives it, non-finite floats included.
    snap.write_text(json.dumps({"DATASET_PATH": str(dataset / "all.xml"), "IMG_DIR": str(dataset / "images"),
                                "YOLO_SCORE_THRESH": float("nan"), "TAG_POS_WEIGHT_MAX": float("inf")}))
    assert "NaN" in snap.read_text() and "Infinity" in snap.read_text()
    with pytest.raises(ValueError, match=r"^unknown task: 'Polygon'$"):
        _task_runner.main(["Polygon", str(snap)])
    assert config.NUM_WORKERS == 0
    assert math.isnan(config.YOLO_SCORE_THRESH) and config.TAG_POS_WEIGHT_MAX == math.inf


# ---- the native training program under signals, with a real per-task child ----

@pytest.fixture(scope="module")
def signal_run(tmp_path_factory):
    """A tiny keypoint dataset and a signed base bundle (one stand-in tag head): what `orvane train
    --base-bundle ... --base-verify-key ...` with a per-task child needs."""
    from infer_fixture_util import write_warm_start_world

    root = tmp_path_factory.mktemp("signal_run")
    path, pub = write_warm_start_world(root)
    return root, path, pub


def start_signal_run(root, base, pub, tmpdir, out):
    import subprocess
    from infer_fixture_util import program

    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir), OMP_NUM_THREADS="1", ORVANE_PROGRESS="1")
    sets = ["KP_SEG_INPUT_SIZE=64", "KP_SEG_BATCH_SIZE=2", "KP_SEG_PRETRAINED=false", "KP_SEG_EPOCHS=1000",
            "NUM_WORKERS=0", "TASK_SUBPROCESS=true", "PIXEL_MEAN=[0.5,0.5,0.5]"]
    argv = [program("orvane"), "train", "--dataset", str(root / "ann.xml"), "--images", str(root / "images"),
            "--output", str(out), "--tasks", "keypoint", "--device", "cpu",
            "--base-bundle", base, "--base-verify-key", pub]
    for s in sets:
        argv += ["--set", s]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True, text=True, errors="replace")
    seen = []
    for line in proc.stdout:  # until the child has trained an epoch: the head is under way
        seen.append(line)
        if line.startswith("ORVANE_EPOCH head=keypoint"):
            break
    else:
        proc.wait()
        pytest.fail("the head never started:\n" + "".join(seen[-30:]))
    with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
        children = [int(x) for x in f.read().split()]
    assert len(children) == 1, children
    return proc, children[0], seen


def gone(pid):
    """True when the process has ended (a zombie left to a parent that does not reap counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if gone(pid):
            return True
        time.sleep(0.05)
    return gone(pid)


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_stops_the_run_cleans_up_and_sets_the_status(signal_run, tmp_path, sig, status):
    root, base, pub = signal_run
    proc, child, seen = start_signal_run(root, base, pub, tmp_path / "tmp", tmp_path / "out")
    try:
        assert any(temp_item(n, "orvane_base") for n in os.listdir(tmp_path / "tmp"))
        assert any(temp_item(n, "orvane_cfg.json") for n in os.listdir(tmp_path / "tmp"))
        os.killpg(proc.pid, sig)  # as a terminal's Ctrl-C reaches the whole group
        rest = proc.stdout.read()
        assert proc.wait(timeout=60) == status, "".join(seen[-10:]) + rest
        assert wait_gone(child, 5)
        assert os.listdir(tmp_path / "tmp") == []
        assert not (tmp_path / "out" / "orvane_model.pt").exists()
    finally:
        for pid in (proc.pid, child):
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
        proc.wait()


def test_child_never_outlives_its_parent(signal_run, tmp_path):
    root, base, pub = signal_run
    proc, child, _ = start_signal_run(root, base, pub, tmp_path / "tmp", tmp_path / "out")
    try:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        assert wait_gone(child, 3), "the child trains on without its parent"
    finally:
        if not gone(child):
            os.kill(child, signal.SIGKILL)
