"""Everything a training run needs is judged before its first write, by the same reading whatever the channel:
the signing key, the dataset in the format given, the folder of each head it will train, every knob value and
the counts a head derives from one. A refusal is one line naming where the value came from, status 1 (Python:
the error), and nothing is written. A run that wrote no bundle ends with status 1 naming each failed head's
cause, in one process and with a child per head alike. None from Python is "not set"; SAVE_DIR names the run
folder."""
import decimal
import fractions
import json
import os
import resource
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

from infer_fixture_util import build_dir, program
from orvane_engine import Orvane, config

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")
ANN = os.path.join(SAMPLE, "annotations.xml")
IMAGES = os.path.join(SAMPLE, "images")
FORMATS = "['cvat', 'coco', 'yolo', 'voc', 'labelme']"
DETECTED = "; %s is detected as cvat: leave the format out to have it detected" % ANN
# Variables a test sets, kept out of every other run.
VARIABLES = ["SAVE_DIR", "TAG_NEG_RATIO", "TAG_POS_WEIGHT_MAX", "ORVANE_TASK_SUBPROCESS", "DATASET_PATH", "IMG_DIR",
             "INPUT_SIZE", "TAG_EPOCHS", "NUM_WORKERS", "TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT",
             "TRAIN_POLYLINE", "TRAIN_TAG", "DEVICE"]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    return dict(env, OMP_NUM_THREADS="1", PYTHONPATH=os.path.join(build_dir(), "python"), **extra)


def run(args, cwd, **env):
    return subprocess.run(args, capture_output=True, text=True, encoding="utf-8", cwd=str(cwd),
                          env=clean_env(**env), timeout=900)


def orvane(args, cwd, **env):
    return run([program("orvane"), *args], cwd, **env)


TRAIN = ["train", "--dataset", ANN, "--images", IMAGES, "--output", "out", "--device", "cpu"]


@pytest.fixture
def keys(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    (folder / "323.key").write_bytes(b"k" * 323)
    return folder


def cli_refusals(keys):
    nokey = str(keys / "nokey")
    big = str(keys / "323.key")
    return [
        ("a signing key that is not there", ["--sign-key", nokey],
         "FileNotFoundError: --sign-key: refusing to sign with %r: it cannot be read: [Errno 2] No such file or "
         "directory: %r" % (nokey, nokey)),
        ("a signing key that is no key", ["--sign-key", big],
         "ValueError: --sign-key: refusing to sign with %r: an Ed25519 private key is 32 raw bytes, and it holds 323"
         % big),
        ("a head folder outside the run folder", ["--set", "TAG_SAVE_DIR=elsewhere/tag"],
         "ValueError: --set TAG_SAVE_DIR: the tag head would write its checkpoints into elsewhere/tag, outside the "
         "run folder {out}, and a bundle packs no file from outside its run folder: the head would train but could "
         "not be bundled. Name a folder inside the run folder, or leave TAG_SAVE_DIR unset."),
        ("a ratio whose count is no number", ["--set", "TAG_NEG_RATIO=1e308", "--tasks", "tag"],
         "ValueError: --set TAG_NEG_RATIO: the tag head would draw {tagged} tagged image(s) x TAG_NEG_RATIO 1e+308 "
         "background images, which is no count (cannot convert float infinity to integer); give a smaller "
         "TAG_NEG_RATIO"),
        ("no format", ["--format", "pascal"],
         "ValueError: --format: Unknown dataset format 'pascal' \u2014 expected one of %s%s" % (FORMATS, DETECTED)),
        ("a format the file is not", ["--format", "coco"],
         "ValueError: --format: COCO: cannot read %s as COCO JSON: Expecting value: line 1 column 1 (char 0)%s"
         % (ANN, DETECTED)),
        ("a format under which the file holds nothing", ["--format", "VOC"],
         "ValueError: --format: no annotations found in %s read as voc%s" % (ANN, DETECTED)),
        ("two run folders", ["--set", "SAVE_DIR=runB"],
         "ValueError: --set SAVE_DIR: SAVE_DIR names the run folder 'runB', and --output names another, 'out': give "
         "the run folder once"),
        ("an epoch count that is not whole", ["--epochs", "1.5"],
         "ValueError: --epochs must be a whole number from 1 to 1000000, got 1.5"),
        ("a size that is no number", ["--imgsz", "64px"],
         "ValueError: --imgsz must be a whole number of pixels from 1 to 8192, got '64px'"),
        ("a shortcut's name given to --set", ["--set", "imgsz=64"],
         "--set imgsz: imgsz is no configuration key but train's option --imgsz; give --imgsz instead"),
        ("an option's name given to --set", ["--set", "model_id=x"],
         "--set model_id: model_id is no configuration key but train's option --id; give --id instead"),
    ]


def tagged_images():
    with open(ANN, encoding="utf-8") as f:
        return f.read().count("<tag ")


@pytest.mark.parametrize("case", range(12))
def test_the_command_line_refuses_before_anything_is_written(tmp_path, keys, case):
    name, args, line = cli_refusals(keys)[case]
    line = line.format(out=str(tmp_path / "out"), tagged=tagged_images())
    r = orvane([*TRAIN, *args], tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", line + "\n"), name
    assert list(tmp_path.iterdir()) == [], name


def test_python_refuses_before_anything_is_written(tmp_path, keys, monkeypatch, fresh_config):
    monkeypatch.chdir(tmp_path)
    nokey = str(keys / "nokey")
    cases = [
        (dict(sign_key=nokey), FileNotFoundError,
         "sign_key: refusing to sign with %r: it cannot be read: [Errno 2] No such file or directory: %r"
         % (nokey, nokey)),
        (dict(sign_key=b"short"), ValueError,
         "sign_key: refusing to sign with the key bytes given: an Ed25519 private key is 32 raw bytes, and it holds 5"),
        (dict(tag_save_dir=str(tmp_path / "elsewhere")), ValueError,
         "keyword tag_save_dir: the tag head would write its checkpoints into %s, outside the run folder %s"
         % (tmp_path / "elsewhere", tmp_path / "out")),
        (dict(format="pascal"), ValueError, "format: Unknown dataset format 'pascal'"),
        (dict(dataset_format="coco"), ValueError, "keyword dataset_format: COCO: cannot read"),
        (dict(save_dir="runB"), ValueError,
         "keyword save_dir: SAVE_DIR names the run folder 'runB', and output names another, 'out'"),
        (dict(tag_lr=fractions.Fraction(1, 2)), ValueError,
         "keyword tag_lr: TAG_LR must be a finite number above 0, got Fraction(1, 2)"),
        (dict(epochs=decimal.Decimal("3")), ValueError,
         "epochs must be a whole number from 1 to 1000000, got Decimal('3')"),
        (dict(pixel_mean=np.array([0.5, 0.5, 0.5])), ValueError,
         "keyword pixel_mean: PIXEL_MEAN must be a list of 3 finite numbers, such as [0.5,0.5,0.5], got "
         "array([0.5, 0.5, 0.5])"),
        (dict(pixel_std=np.zeros((40, 40))), ValueError,
         "keyword pixel_std: PIXEL_STD must be a list of 3 numbers above 0, such as [0.5,0.5,0.5], got a ndarray"),
    ]
    for kwargs, kind, message in cases:
        with pytest.raises(kind) as e:
            Orvane().train(ANN, IMAGES, output="out", device="cpu", log=lambda line: None, **kwargs)
        assert str(e.value).startswith(message), (kwargs, str(e.value))
        assert "\n" not in str(e.value)
        assert list(tmp_path.iterdir()) == [], kwargs


def test_an_unknown_model_option_is_one_line_at_construction():
    with pytest.raises(TypeError) as e:
        Orvane("model.pt", allow_unsigned=True)
    assert str(e.value) == (
        "Orvane() got unexpected keyword argument(s) 'allow_unsigned': the model's options are poly_thresh, "
        "kp_thresh, polyline_thresh, tag_thresh, yolo_conf, yolo_iou, tag_input_size, poly_epsilon, poly_min_area, "
        "polyline_gap_bridge, verify_key, require_signature")
    assert Orvane("model.pt", poly_thresh=0.4, verify_key=None).model_source == "model.pt"


EMPTY = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
<image id="0" name="a.jpg" width="64" height="48"></image>
</annotations>
"""


def test_the_batch_note_reads_the_values_the_heads_will_train_with(tmp_path, monkeypatch, fresh_config, capfd):
    (tmp_path / "imgs").mkdir()
    (tmp_path / "ann.xml").write_text(EMPTY)
    r = orvane(["train", "--dataset", "ann.xml", "--images", "imgs", "--output", "out", "--device", "cpu",
                "--set", "KP_SEG_BATCH_SIZE=32", "--batch", "16.0"], tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == (
        "NOTE: batch=16 is applied to the YOLO + tag heads only; the HRNet seg heads keep their own batches "
        "(POLY_SEG_BATCH_SIZE 4, KP_SEG_BATCH_SIZE 32, POLYGON_SEG_BATCH_SIZE 4) to avoid OOM. Override per-head "
        "with --set POLYGON_SEG_BATCH_SIZE=N.")
    monkeypatch.chdir(tmp_path)
    config.KP_SEG_BATCH_SIZE = "7"
    config.POLY_SEG_BATCH_SIZE = np.int64(7)
    config.POLYGON_SEG_BATCH_SIZE = 7.0
    capfd.readouterr()
    assert Orvane().train("ann.xml", "imgs", output="out2", batch=16, log=lambda line: None) is None
    assert capfd.readouterr().err == (
        "NOTE: batch=16 is applied to the YOLO + tag heads only; the HRNet seg heads keep their batch (7) to avoid "
        "OOM. Override per-head with --set POLYGON_SEG_BATCH_SIZE=N.\n")


def test_none_is_not_set_for_every_keyword(tmp_path, monkeypatch, fresh_config, capfd):
    (tmp_path / "imgs").mkdir()
    (tmp_path / "ann.xml").write_text(EMPTY)
    monkeypatch.chdir(tmp_path)
    config.TAG_BATCH_SIZE = 3
    capfd.readouterr()
    assert Orvane().train("ann.xml", "imgs", output="out", epochs=2, imgsz=64, tag_epochs=None, input_size=None,
                          tag_batch_size=None, yolo_lr=None, save_dir=None, log=lambda line: None) is None
    assert capfd.readouterr().err == ""
    assert (config.TAG_EPOCHS, config.INPUT_SIZE, config.TAG_BATCH_SIZE) == (2, 64, 3)
    from orvane_engine import master_train
    assert master_train.run(dataset="ann.xml", images="imgs", save_dir="out", log_fn=lambda line: None,
                            tag_epochs=None, SAVE_DIR=None) is None
    assert config.TAG_EPOCHS == 2


# ---- trainings: the tag head alone, at 32 pixels, one epoch ----------------

def sample(tmp_path):
    data = tmp_path / "data"
    shutil.copytree(SAMPLE, data)
    return data


TAG = ["--tasks", "tag", "--set", "NUM_WORKERS=0"]


# The cap given as --set in one process, and from the environment to a run with a child per head.
UNCAPPED = [(["--set", "TAG_POS_WEIGHT_MAX=inf"], {}),
            ([], {"TAG_POS_WEIGHT_MAX": "inf", "ORVANE_TASK_SUBPROCESS": "1"})]


@pytest.mark.parametrize("cap,env", UNCAPPED, ids=["--set, in one process", "environment, a child per head"])
def test_shortcuts_read_as_set_and_save_dir_names_the_run_folder(tmp_path, cap, env):
    data = sample(tmp_path)
    r = orvane(["train", "--dataset", str(data / "annotations.xml"), "--images", str(data / "images"),
                "--device", "cpu", "--epochs", "1.0", "--imgsz", "32.0", "--batch", "4e0",
                "--set", "SAVE_DIR=007", *cap, *TAG], tmp_path, **env)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert r.stdout.splitlines()[-1] == "Model bundle -> " + str(tmp_path / "007" / "orvane_model.pt")
    assert (tmp_path / "007" / "master_train_log.txt").exists()
    assert not (tmp_path / "mp_output").exists()
    with open(tmp_path / "007" / "orvane_tag" / "train_log.csv") as f:
        assert len(f.read().splitlines()) == 2  # one epoch
    summary = json.loads((tmp_path / "007" / "training_summary.json").read_text())
    assert summary["heads"] == ["tag"] and summary["failures"] == {}


def test_python_save_dir_and_none_train_as_asked(tmp_path, monkeypatch, fresh_config):
    torch = pytest.importorskip("torch")
    data = sample(tmp_path)
    monkeypatch.chdir(tmp_path)
    bundle = Orvane().train(str(data / "annotations.xml"), str(data / "images"), device="cpu", tasks="tag",
                            epochs=1, imgsz=32, tag_epochs=None, input_size=None, num_workers=0, save_dir="007",
                            tag_pos_weight_max=float("inf"), log=lambda line: None)
    assert bundle == str(tmp_path / "007" / "orvane_model.pt")
    ckpt = torch.load(str(tmp_path / "007" / "orvane_tag" / "best.pt"), map_location="cpu", weights_only=False)
    assert ckpt["input_size"] == 32
    with open(tmp_path / "007" / "orvane_tag" / "train_log.csv") as f:
        assert len(f.read().splitlines()) == 2


# A tag head whose images are not there: the only planned head fails.
MISSING = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
%s
</annotations>
""" % "\n".join('<image id="%d" name="gone_%d.png" width="32" height="32"><tag label="%s"/></image>'
                % (i, i, "day" if i % 2 else "night") for i in range(6))


@pytest.fixture(scope="module")
def failed_runs(tmp_path_factory):
    """The same failing run by each program that trains, in one process and with a child per head: status,
    standard error and the summary's failures."""
    base = tmp_path_factory.mktemp("failed")
    (base / "imgs").mkdir()
    (base / "ann.xml").write_text(MISSING)
    knobs = dict(DATASET_PATH="ann.xml", IMG_DIR="imgs", INPUT_SIZE="32", TAG_EPOCHS="1",
                 NUM_WORKERS="0", TRAIN_BBOX="0", TRAIN_POLYGON="0", TRAIN_KEYPOINT="0", TRAIN_POLYLINE="0",
                 DEVICE="cpu")
    cli = ["train", "--dataset", "ann.xml", "--images", "imgs", "--tasks", "tag", "--device", "cpu",
           "--set", "INPUT_SIZE=32", "--set", "TAG_EPOCHS=1", "--set", "NUM_WORKERS=0"]
    train = ("from orvane_engine import Orvane\n"
             "try:\n"
             "    Orvane().train('ann.xml', 'imgs', output=%r, device='cpu', tasks='tag', imgsz=32, epochs=1,"
             " num_workers=0, log=lambda line: None)\n"
             "except RuntimeError as e:\n"
             "    raise SystemExit('RuntimeError: ' + str(e))\n")
    out = {}
    for child in ("0", "1"):
        env = dict(ORVANE_TASK_SUBPROCESS=child)
        for name, args, extra in (
                ("orvane train", [program("orvane"), *cli, "--output", "cli" + child], {}),
                ("python -m orvane_engine.cli", [sys.executable, "-m", "orvane_engine.cli", *cli, "--output",
                                                 "pycli" + child], {}),
                ("orvane-train-pipeline", [program("orvane-train-pipeline")], dict(knobs, SAVE_DIR="pipe" + child)),
                ("Orvane().train", [sys.executable, "-c", train % ("py" + child)], {})):
            r = run(args, base, **env, **extra)
            folder = base / (args[-1] if name.startswith(("orvane train", "python")) else
                             extra.get("SAVE_DIR", "py" + child))
            summary = json.loads((folder / "training_summary.json").read_text())
            out[(name, child)] = (r.returncode, r.stderr, summary["failures"], summary["bundle"])
    return out


PROGRAMS = ["orvane train", "python -m orvane_engine.cli", "orvane-train-pipeline", "Orvane().train"]


@pytest.mark.parametrize("child", ["0", "1"], ids=["in one process", "a child per head"])
@pytest.mark.parametrize("name", PROGRAMS)
def test_a_run_that_writes_no_bundle_ends_with_status_1_naming_the_cause(failed_runs, name, child):
    status, stderr, failures, bundle = failed_runs[(name, child)]
    cause = failed_runs[("orvane train", "0")][2]["tag"]
    assert "gone_" in cause and "subprocess" not in cause, cause
    assert (status, failures, bundle) == (1, {"tag": cause}, None)
    expected = "No model produced: the training run failed.\n  tag: " + cause + "\n"
    if name == "Orvane().train":
        expected = "RuntimeError: " + expected
    assert stderr.endswith(expected), stderr[-2000:]


def test_a_failed_write_in_training_names_the_output_not_its_temporary_item(tmp_path):
    """Under a file-size limit that the log and the small files pass and the tag head's checkpoint does not, the
    head fails naming its checkpoint, in one process and in its child."""
    data = sample(tmp_path)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    for child in ("0", "1"):
        out = tmp_path / ("out" + child)
        r = subprocess.run([program("orvane"), "train", "--dataset", str(data / "annotations.xml"), "--images",
                            str(data / "images"), "--output", str(out), "--device", "cpu", "--epochs", "1",
                            "--imgsz", "32", *TAG], capture_output=True, text=True, cwd=str(tmp_path),
                           env=clean_env(ORVANE_TASK_SUBPROCESS=child), preexec_fn=limited, restore_signals=False,
                           timeout=900)
        best = str(out / "orvane_tag" / "best.pt")
        assert r.returncode == 1
        assert r.stderr.endswith("No model produced: the training run failed.\n  tag: [Errno 27] File too large: "
                                 "%r\n" % best), r.stderr[-2000:]
        assert not [n for n in os.listdir(out / "orvane_tag") if n.startswith(".orvane-tmp-")]
