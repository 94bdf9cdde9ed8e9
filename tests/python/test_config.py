import math
import os
import subprocess
import sys

import pytest

from orvane_engine import config

ENV_NAMES = [
    "CVAT_XML", "DATASET_PATH", "DATASET_FORMAT", "IMG_DIR", "SAVE_DIR", "TRAIN_BBOX", "TRAIN_POLYGON",
    "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG", "DEVICE", "INPUT_SIZE", "NUM_WORKERS",
    "ORVANE_TASK_SUBPROCESS", "ORVANE_PROGRESS", "YOLO_EPOCHS", "YOLO_BATCH_SIZE", "YOLO_AMP",
    "POLYGON_USE_SEG", "POLYGON_SEG_INPUT_SIZE", "POLYGON_SEG_EPOCHS", "POLYGON_SEG_BATCH_SIZE", "TAG_EPOCHS",
    "TAG_BATCH_SIZE", "TAG_CHECKPOINT_EVERY", "TAG_NEG_RATIO", "TAG_POS_WEIGHT_MAX", "TAG_PER_CLASS_THRESH",
    "POLY_SEG_INPUT_SIZE", "POLY_SEG_EPOCHS", "POLY_SEG_BATCH_SIZE", "KP_SEG_INPUT_SIZE", "KP_SEG_EPOCHS",
    "KP_SEG_BATCH_SIZE", "ORVANE_BASE_BUNDLE_STRICT", "TASK_SUBPROCESS", "PROGRESS_EVENTS", "BASE_BUNDLE_STRICT",
]


@pytest.fixture
def fresh(monkeypatch, tmp_path, fresh_config):
    """A clean environment, tmp_path as working directory and no store yet."""
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    return monkeypatch


def test_knobs_read_as_attributes(fresh, tmp_path):
    names = [name for name, _ in config.listing()]
    assert len(names) == 99 and names == sorted(names)
    assert config.YOLO_EPOCHS == 50 and type(config.YOLO_EPOCHS) is int
    assert config.TAG_NEG_RATIO == 0.3 and config.TAG_POS_WEIGHT_MAX == 10.0
    assert config.PIXEL_MEAN == [0.485, 0.456, 0.406]
    assert config.POLYGON_SEG_CLASSES == [] and config._BASE_BUNDLE_DIR == ""
    assert config.SAVE_DIR == str(tmp_path / "mp_output")
    assert config.YOLO_BBOX_DIR == str(tmp_path / "mp_output" / "data" / "yolo_bbox")
    assert "YOLO_EPOCHS" in dir(config)
    from orvane_engine.config import DEVICE
    assert DEVICE == "cuda"
    with pytest.raises(AttributeError, match="has no attribute 'yolo_epochs'"):
        config.yolo_epochs
    assert not list(tmp_path.iterdir())


def test_direct_writes_store_unconverted(fresh):
    config.YOLO_AMP = False
    assert config.YOLO_AMP is False
    config.YOLO_EPOCHS = "7"
    assert config.YOLO_EPOCHS == "7"
    config.POLY_SEG_CLASSES = ["a", "b"]
    assert config.POLY_SEG_CLASSES == ["a", "b"] and config.KP_SEG_CLASSES == []
    config.IMG_DIR = __import__("pathlib").Path("/x/y")
    assert config.IMG_DIR == "/x/y"
    with pytest.raises(TypeError):
        config.YOLO_LR = object()
    with pytest.raises(AttributeError):
        del config.YOLO_LR


# A variable is read by its knob's kind, with the words and forms of --set; one its knob does not take is refused
# by every read of the knob, naming the variable.
FLAG = "must be True or False (or true/false, yes/no, on/off, 1/0 in any letter case), got "
EPOCHS = "environment variable YOLO_EPOCHS: YOLO_EPOCHS must be a whole number from 1 to 1000000, got "


@pytest.mark.parametrize("var,text,knob,expected", [
    ("TRAIN_TAG", " Yes ", "TRAIN_TAG", True),
    ("TRAIN_TAG", "off", "TRAIN_TAG", False),
    ("TRAIN_TAG", "", "TRAIN_TAG", ValueError("environment variable TRAIN_TAG: TRAIN_TAG " + FLAG + "''")),
    ("TRAIN_TAG", "enable", "TRAIN_TAG", ValueError("environment variable TRAIN_TAG: TRAIN_TAG " + FLAG + "'enable'")),
    ("YOLO_EPOCHS", " 12 ", "YOLO_EPOCHS", 12),
    ("YOLO_EPOCHS", "12.0", "YOLO_EPOCHS", 12),
    ("YOLO_EPOCHS", "12.5", "YOLO_EPOCHS", ValueError(EPOCHS + "'12.5'")),
    ("YOLO_EPOCHS", "", "YOLO_EPOCHS", ValueError(EPOCHS + "''")),
    ("YOLO_EPOCHS", "-3", "YOLO_EPOCHS", ValueError(EPOCHS + "'-3'")),
    ("KP_SEG_INPUT_SIZE", "64x", "KP_SEG_INPUT_SIZE", ValueError(
        "environment variable KP_SEG_INPUT_SIZE: KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, "
        "got '64x'")),
    ("TAG_NEG_RATIO", " 0.5 ", "TAG_NEG_RATIO", 0.5),
    ("TAG_NEG_RATIO", "abc", "TAG_NEG_RATIO", ValueError(
        "environment variable TAG_NEG_RATIO: TAG_NEG_RATIO must be a finite number, got 'abc'")),
    ("TAG_NEG_RATIO", "", "TAG_NEG_RATIO", ValueError(
        "environment variable TAG_NEG_RATIO: TAG_NEG_RATIO must be a finite number, got ''")),
    ("TAG_NEG_RATIO", "1e-1", "TAG_NEG_RATIO", 0.1),
    ("DEVICE", "", "DEVICE", ""),
    ("ORVANE_PROGRESS", "0", "PROGRESS_EVENTS", False),
    ("PROGRESS_EVENTS", "0", "PROGRESS_EVENTS", True),
    ("ORVANE_TASK_SUBPROCESS", "on", "TASK_SUBPROCESS", True),
    ("ORVANE_BASE_BUNDLE_STRICT", "1", "BASE_BUNDLE_STRICT", True),
    ("ORVANE_BASE_BUNDLE_STRICT", "2", "BASE_BUNDLE_STRICT", ValueError(
        "environment variable ORVANE_BASE_BUNDLE_STRICT: BASE_BUNDLE_STRICT " + FLAG + "'2'")),
    ("CVAT_XML", "a.xml", "DATASET_PATH", "a.xml"),
])
def test_environment(fresh, var, text, knob, expected):
    fresh.setenv(var, text)
    if isinstance(expected, ValueError):
        for _ in range(2):
            with pytest.raises(ValueError) as e:
                getattr(config, knob)
            assert str(e.value) == str(expected)
        assert config.RANDOM_SEED == 42  # the other knobs read as ever
        setattr(config, knob, False if "TRAIN" in knob or "STRICT" in knob else 7)  # a write replaces the refusal
        getattr(config, knob)
        return
    value = getattr(config, knob)
    assert value == expected and type(value) is type(expected)


def test_environment_paths(fresh, tmp_path):
    fresh.setenv("SAVE_DIR", "runs//a/./b/../c/")
    assert config.SAVE_DIR == str(tmp_path / "runs" / "a" / "c")
    assert config.MASTER_LOG == str(tmp_path / "runs" / "a" / "c" / "master_train_log.txt")
    os.chdir("/")
    assert config.SAVE_DIR == str(tmp_path / "runs" / "a" / "c")


def test_env_helpers(fresh):
    sentinel = object()
    assert config._env_bool("ORVANE_TEST_UNSET_VAR", sentinel) is sentinel
    assert config._env_int("ORVANE_TEST_UNSET_VAR", sentinel) is sentinel
    fresh.setenv("ORVANE_TEST_VAR", " ON ")
    assert config._env_bool("ORVANE_TEST_VAR", False) is True
    with pytest.raises(ValueError, match="^environment variable ORVANE_TEST_VAR: ORVANE_TEST_VAR must be a whole "
                                         "number, got ' ON '$"):
        config._env_int("ORVANE_TEST_VAR", 5)
    fresh.setenv("ORVANE_TEST_VAR", "1_0")
    assert config._env_int("ORVANE_TEST_VAR", 5) == 10


def test_apply_overrides(fresh, tmp_path, capsys):
    config.apply_overrides(save_dir="out")
    assert config.SAVE_DIR == str(tmp_path / "out")
    assert config.POLYLINE_SAVE_DIR == str(tmp_path / "out" / "orvane_polyline")
    assert config.DATASET_PATH == "" and config.IMG_DIR == ""
    config.apply_overrides(save_dir="")
    assert config.SAVE_DIR == str(tmp_path)

    config.apply_overrides("", "imgs", None, yolo_epochs=10, YOLO_BATCH_SIZE="16", yolo_epoch=10,
                           nothing=None, SAVE_DIR="rel/x", dataset_path="b")
    assert config.DATASET_PATH == "b"
    assert config.IMG_DIR == "imgs"
    assert config.YOLO_EPOCHS == 10 and config.YOLO_BATCH_SIZE == "16"
    assert config.SAVE_DIR == "rel/x" and config.DATA_DIR == str(tmp_path / "data")
    out, err = capsys.readouterr()
    assert out == ""
    assert err == ("WARNING: unknown config key 'yolo_epoch' (from --set / override) - ignored; "
                   "it matches no orvane setting. Check for a typo.\n")
    config.apply_overrides(dataset="")
    assert config.DATASET_PATH == ""
    # Only the run sets the warm-start folder: a user's entry is refused.
    config.apply_overrides(_base_bundle_dir="/tmp/u")
    assert config._BASE_BUNDLE_DIR == ""
    assert capsys.readouterr().err == (
        "WARNING: unknown config key '_base_bundle_dir' (from --set / override) - ignored; "
        "it matches no orvane setting. Check for a typo.\n")
    with pytest.raises(TypeError, match="multiple values for argument 'dataset'"):
        config.apply_overrides("a", dataset="b")
    with pytest.raises(TypeError):
        config.apply_overrides(1, 2, 3, 4)


@pytest.mark.parametrize("setting,device,expected", [
    (True, "cpu", True), ("OFF", "cuda", False), (1, "cpu", True), (0, "cuda", False),
    ("auto", "cpu", False), (" yes ", "cpu", True), ("no", "cuda", False),
])
def test_use_polygon_seg(fresh, setting, device, expected):
    config.POLYGON_USE_SEG = setting
    config.DEVICE = device
    assert config.use_polygon_seg() is expected


def test_store_initialises_on_first_use_not_on_import(tmp_path):
    code = (
        "import orvane_engine, orvane_infer\n"
        "from orvane_engine import config, progress\n"
        "import orvane_engine.config\n"
        "dir(config)\n"
        "import os\n"
        "os.environ['TAG_NEG_RATIO'] = '0.5'\n"  # read at first use, not at import
        "print('first use:', config.TAG_NEG_RATIO)\n"
        "os.environ['TAG_NEG_RATIO'] = 'bad'\n"  # and only then
        "print('later:', config.TAG_NEG_RATIO)\n"
    )
    env = dict(os.environ, TAG_NEG_RATIO="bad", PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "first use: 0.5\nlater: 0.5\n"
    assert list(tmp_path.iterdir()) == []
