"""Every channel that sets a knob (--set, the keywords and shortcuts of Orvane.train, the environment) hands its
value to one conversion: a value some head can train with becomes the knob's kind (a whole number from 64, 64.0,
"64" or a NumPy integer; a flag from a word; a list from a list, a tuple or a JSON array), and that value is what
every head reads, in this process and in a per-task child alike. Anything else is refused in one line naming the
knob and where the value came from, with status 1 (Python: ValueError), before anything is written."""
import csv
import os
import shutil
import subprocess

import numpy as np
import pytest

from infer_fixture_util import program
from orvane_engine import Orvane, config

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")
FLAG = "True or False (or true/false, yes/no, on/off, 1/0 in any letter case)"
SIZE = "a whole number of pixels from 1 to 8192"
DEVICE = "a device: 'cpu', 'cuda', 'cuda:<index>' or CUDA indices such as '0' or '0,1'"
# Variables of the environment a test sets, kept out of every other run.
KNOB_VARIABLES = ["INPUT_SIZE", "KP_SEG_INPUT_SIZE", "TAG_EPOCHS", "TAG_NEG_RATIO", "TRAIN_TAG", "YOLO_EPOCHS",
                  "NUM_WORKERS", "ORVANE_TASK_SUBPROCESS"]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in KNOB_VARIABLES}
    return dict(env, OMP_NUM_THREADS="1", **extra)


def orvane(args, cwd, **env):
    return subprocess.run([program("orvane"), *args], capture_output=True, text=True, encoding="utf-8",
                          cwd=str(cwd), env=clean_env(**env), timeout=600)


TRAIN = ["train", "--dataset", "ann.xml", "--images", "imgs", "--output", "out", "--device", "cpu"]

# (case, arguments after TRAIN, environment, the one line on standard error)
CLI_REFUSALS = [
    ("a size variable that is no number", [], {"KP_SEG_INPUT_SIZE": "64x"},
     "environment variable KP_SEG_INPUT_SIZE: KP_SEG_INPUT_SIZE must be %s, got '64x'" % SIZE),
    ("an empty epochs variable", [], {"YOLO_EPOCHS": ""},
     "environment variable YOLO_EPOCHS: YOLO_EPOCHS must be a whole number from 1 to 1000000, got ''"),
    ("a flag variable that is no flag word", [], {"TRAIN_TAG": "enable"},
     "environment variable TRAIN_TAG: TRAIN_TAG must be %s, got 'enable'" % FLAG),
    ("a share variable that is no number, the tag head left out", ["--tasks", "bbox"], {"TAG_NEG_RATIO": "abc"},
     "environment variable TAG_NEG_RATIO: TAG_NEG_RATIO must be a finite number, got 'abc'"),
    ("a rate that is no number", ["--set", "TAG_LR=nan"], {},
     "--set TAG_LR: TAG_LR must be a finite number above 0, got nan"),
    ("a negative worker count", ["--set", "NUM_WORKERS=-1"], {},
     "--set NUM_WORKERS: NUM_WORKERS must be a whole number from 0 to 1024, got -1"),
    ("epochs past any head's limit", ["--set", "KP_SEG_EPOCHS=1e300"], {},
     "--set KP_SEG_EPOCHS: KP_SEG_EPOCHS must be a whole number from 1 to 1000000, got 1e+300"),
    ("no epoch", ["--set", "yolo_epochs=0"], {},
     "--set yolo_epochs: YOLO_EPOCHS must be a whole number from 1 to 1000000, got 0"),
    ("a size that is not whole", ["--set", "INPUT_SIZE=64.5"], {},
     "--set INPUT_SIZE: INPUT_SIZE must be %s, got 64.5" % SIZE),
    ("a list in another form", ["--set", "PIXEL_MEAN=0.5,0.5,0.5"], {},
     "--set PIXEL_MEAN: PIXEL_MEAN must be a list of 3 finite numbers, such as [0.5,0.5,0.5], got '0.5,0.5,0.5'"),
    ("a list of the wrong length", ["--set", "PIXEL_STD=[0.2,0.2]"], {},
     "--set PIXEL_STD: PIXEL_STD must be a list of 3 numbers above 0, such as [0.5,0.5,0.5], got '[0.2,0.2]'"),
    ("a misspelt device", ["--device", "cpuu"], {}, "--device must be %s, got 'cpuu'" % DEVICE),
    ("a device that is none", ["--set", "DEVICE=gpu"], {}, "--set DEVICE: DEVICE must be %s, got 'gpu'" % DEVICE),
]


@pytest.mark.parametrize("case,args,env,line", CLI_REFUSALS, ids=[c[0] for c in CLI_REFUSALS])
def test_the_command_line_refuses_in_one_line_before_anything(tmp_path, case, args, env, line):
    r = orvane([*TRAIN, *args], tmp_path, **env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ValueError: " + line + "\n")
    assert list(tmp_path.iterdir()) == []


def test_a_device_variable_naming_no_device_is_refused_unless_the_run_names_one(tmp_path):
    without_device = TRAIN[:TRAIN.index("--device")]
    r = orvane(without_device, tmp_path, DEVICE="cuda:x")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "ValueError: environment variable DEVICE: DEVICE must be %s, got 'cuda:x'\n" % DEVICE
    assert list(tmp_path.iterdir()) == []
    r = orvane([*without_device, "--device", "CPU"], tmp_path, DEVICE="cuda:x")
    assert "environment variable DEVICE" not in r.stderr, r.stderr


# (case, keywords of Orvane.train, environment, the ValueError's message)
API_REFUSALS = [
    ("a list for the image size", {"imgsz": [64, 64]}, {}, "imgsz must be %s, got [64, 64]" % SIZE),
    ("no epoch", {"epochs": np.int64(0)}, {}, "epochs must be a whole number from 1 to 1000000, got 0"),
    ("a NumPy float that is not whole", {"batch": np.float32(2.5)}, {},
     "batch must be a whole number of at least 1, got 2.5"),
    ("a share that is no number", {"tag_neg_ratio": float("nan")}, {},
     "keyword tag_neg_ratio: TAG_NEG_RATIO must be a finite number, got nan"),
    ("a list of the wrong length", {"pixel_mean": (0.5, 0.5)}, {},
     "keyword pixel_mean: PIXEL_MEAN must be a list of 3 finite numbers, such as [0.5,0.5,0.5], got (0.5, 0.5)"),
    ("a word that is no flag", {"train_tag": "nope"}, {}, "keyword train_tag: TRAIN_TAG must be %s, got 'nope'" % FLAG),
    ("a device number", {"device": 0}, {}, "device must be %s, got 0" % DEVICE),
    ("a device that is none", {"device": "gpu"}, {}, "device must be %s, got 'gpu'" % DEVICE),
    ("a variable of the wrong kind", {}, {"KP_SEG_INPUT_SIZE": "64.5"},
     "environment variable KP_SEG_INPUT_SIZE: KP_SEG_INPUT_SIZE must be %s, got '64.5'" % SIZE),
]


@pytest.mark.parametrize("case,kwargs,env,message", API_REFUSALS, ids=[c[0] for c in API_REFUSALS])
def test_train_refuses_with_one_value_error_before_anything(tmp_path, monkeypatch, fresh_config, case, kwargs, env,
                                                            message):
    monkeypatch.chdir(tmp_path)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as e:
        Orvane().train("ann.xml", "imgs", output="out", **dict({"device": "cpu"}, **kwargs))
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


def test_a_variable_the_call_sets_is_never_read(tmp_path, monkeypatch, fresh_config):
    # The run goes on to its next check (the dataset is missing) without a word about the variable; --tasks
    # sets every head's flag.
    r = orvane([*TRAIN, "--set", "TAG_NEG_RATIO=0.3", "--tasks", "bbox"], tmp_path, TAG_NEG_RATIO="abc",
               TRAIN_TAG="enable")
    assert r.returncode == 1
    assert r.stderr == "FileNotFoundError: Fix the above path errors before running.\n"
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TAG_NEG_RATIO", "abc")
    with pytest.raises(FileNotFoundError):
        Orvane().train("ann.xml", "imgs", output="out2", tag_neg_ratio=np.float32(0.25))
    assert config.TAG_NEG_RATIO == 0.25


EMPTY = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
<image id="0" name="a.jpg" width="64" height="48"></image>
</annotations>
"""

# (case, keywords of Orvane.train, the knobs they leave in the store, in their kinds)
ACCEPTED = [
    ("whole numbers as text and NumPy integers", {"epochs": "3", "batch": np.int32(8), "imgsz": np.uint16(64)},
     {"YOLO_EPOCHS": 3, "TAG_EPOCHS": 3, "KP_SEG_EPOCHS": 3, "YOLO_BATCH_SIZE": 8, "TAG_BATCH_SIZE": 8,
      "INPUT_SIZE": 64, "KP_SEG_INPUT_SIZE": 64}),
    ("a whole float and a whole number in float notation", {"input_size": 64.0, "random_seed": "1e2"},
     {"INPUT_SIZE": 64, "RANDOM_SEED": 100}),
    ("numbers from text and NumPy floats", {"tag_lr": "1e-3", "val_ratio": np.float32(0.25), "yolo_lr": np.float16(0.5)},
     {"TAG_LR": 0.001, "VAL_RATIO": 0.25, "YOLO_LR": 0.5}),
    ("flags from words and NumPy bools", {"amp": np.bool_(False), "train_tag": "off", "tag_pretrained": 1},
     {"YOLO_AMP": False, "TRAIN_TAG": False, "TAG_PRETRAINED": True}),
    ("lists from tuples, NumPy items and JSON text",
     {"pixel_mean": (np.float32(0.5), 0.5, np.int16(1)), "pixel_std": "[0.25, 0.25, 0.25]", "kp_seg_classes": ("tip",)},
     {"PIXEL_MEAN": [0.5, 0.5, 1.0], "PIXEL_STD": [0.25, 0.25, 0.25], "KP_SEG_CLASSES": ["tip"]}),
    ("a routing word in any case", {"polygon_use_seg": " AUTO "}, {"POLYGON_USE_SEG": "auto"}),
]


@pytest.mark.parametrize("case,kwargs,knobs", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_what_is_taken_is_stored_in_the_knobs_kind(tmp_path, monkeypatch, fresh_config, case, kwargs, knobs):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "imgs").mkdir()
    (tmp_path / "ann.xml").write_text(EMPTY)
    assert Orvane().train("ann.xml", "imgs", output="out", device="cpu", log=lambda line: None, **kwargs) is None
    for knob, value in knobs.items():
        got = getattr(config, knob)
        assert (got, type(got)) == (value, type(value)), knob


def test_numpy_scalars_are_plain_values_everywhere_a_knob_is_set(fresh_config):
    config.YOLO_EPOCHS = np.int64(3)
    config.VAL_RATIO = np.float32(0.5)
    config.YOLO_AMP = np.bool_(True)
    config.PIXEL_MEAN = [np.float64(0.5), np.int8(1), np.float32(0.25)]
    assert [(v, type(v)) for v in (config.YOLO_EPOCHS, config.VAL_RATIO, config.YOLO_AMP)] == [
        (3, int), (0.5, float), (True, bool)]
    assert config.PIXEL_MEAN == [0.5, 1, 0.25] and [type(v) for v in config.PIXEL_MEAN] == [float, int, float]
    with pytest.raises(OverflowError, match="^YOLO_EPOCHS takes integers from"):
        config.YOLO_EPOCHS = np.uint64(2 ** 64 - 1)
    with pytest.raises(TypeError, match="not complex128$"):
        config.YOLO_LR = np.complex128(1)


# A run trains the tag head at 32 pixels for one epoch with a mean of 0.5: given through every channel, in one
# process and in a child per head, it trains the same head with the same numbers (the loss depends on the mean).
SET_ARGS = ["--set", "INPUT_SIZE=32.0", "--set", "PIXEL_MEAN=[0.5,0.5,0.5]", "--set", "TAG_EPOCHS=1",
            "--set", "NUM_WORKERS=0"]
TRAININGS = [
    ("--set, in one process", SET_ARGS, {}, None),
    ("--set, a child per head", SET_ARGS, {"ORVANE_TASK_SUBPROCESS": "1"}, None),
    ("the environment, a child per head", ["--set", "PIXEL_MEAN=[0.5,0.5,0.5]"],
     {"INPUT_SIZE": " 32 ", "TAG_EPOCHS": "1.0", "NUM_WORKERS": "0", "ORVANE_TASK_SUBPROCESS": "yes"}, None),
    ("keywords, in one process", None, {},
     {"imgsz": "32", "pixel_mean": (0.5, 0.5, 0.5), "tag_epochs": np.int64(1), "num_workers": 0}),
    ("keywords, a child per head", None, {},
     {"input_size": "32", "pixel_mean": (np.float32(0.5),) * 3, "tag_epochs": "1", "num_workers": "0",
      "task_subprocess": "on"}),
]


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """Each training of TRAININGS: its bundle's head folders, its tag checkpoint's input size and its loss rows."""
    torch = pytest.importorskip("torch")
    from orvane_engine import config as store
    root = tmp_path_factory.mktemp("trainings")
    data = root / "data"
    shutil.copytree(SAMPLE, data)
    out = {}
    for case, args, env, kwargs in TRAININGS:
        run = root / ("run%d" % len(out))
        if args is not None:
            r = orvane(["train", "--dataset", str(data / "annotations.xml"), "--images", str(data / "images"),
                        "--output", str(run), "--device", "cpu", "--tasks", "tag", *args], root, **env)
            assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
        else:
            store._reset_for_testing()
            try:
                Orvane().train(str(data / "annotations.xml"), str(data / "images"), output=str(run), device="cpu",
                               tasks=["tag"], log=lambda line: None, **kwargs)
            finally:
                store._reset_for_testing()
        ckpt = torch.load(str(run / "orvane_tag" / "best.pt"), map_location="cpu", weights_only=False)
        with open(run / "orvane_tag" / "train_log.csv", newline="") as f:
            losses = [row[:-1] for row in csv.reader(f)]  # the epoch's time differs
        heads = sorted(p.name for p in run.iterdir() if p.is_dir() and p.name.startswith("orvane_"))
        out[case] = (heads, ckpt["input_size"], losses)
    return out


@pytest.mark.parametrize("case", [t[0] for t in TRAININGS])
def test_every_channel_trains_the_same_head_in_either_process_mode(trained, case):
    heads, input_size, losses = trained[case]
    assert heads == ["orvane_tag"] and input_size == 32
    assert losses == trained[TRAININGS[0][0]][2]
    assert len(losses) == 2


def test_the_readme_table_is_the_table_the_check_reads():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### Knob values"):text.index("## Building and checking")]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    listed = []
    for row in rows:
        knobs, takes = row.strip("| ").split(" | ")
        names = [name.strip(" `") for name in knobs.split(",")]
        assert [config._accepts(name) for name in names] == [takes] * len(names), row
        listed += names
    assert sorted(listed) == sorted(config._knob_names())
