"""Mistakes a new user makes on the command lines and in the API: an existing
key is never replaced, no command writes over its own input, and a size,
share or device nothing can use is refused in one line naming it, before
any work starts."""
import os
import subprocess

import pytest

from infer_fixture_util import program
from orvane_engine import Orvane
from orvane_infer import signing


def run(args, cwd):
    return subprocess.run([program("orvane"), *args], capture_output=True, text=True, encoding="utf-8",
                          cwd=str(cwd), env=dict(os.environ, OMP_NUM_THREADS="1"))


def snapshot(folder):
    return {p.name: (os.readlink(p) if p.is_symlink() else p.read_bytes()) for p in folder.iterdir()}


def exists_message(path):
    return ("refusing to replace the existing key file '%s': a key pair is never written over an existing "
            "file. Choose another path, or move the old key pair away first." % path)


def test_key_generation_never_replaces_a_key(tmp_path):
    assert run(["keys", "generate", "--out", "k"], tmp_path).returncode == 0
    (tmp_path / "lone.pub").write_bytes(b"a public key without its private key")
    before = snapshot(tmp_path)
    for out, named in (("k", "k"), ("k.pub", "k.pub"), ("lone", "lone.pub")):
        r = run(["keys", "generate", "--out", out], tmp_path)
        assert r.returncode == 1
        assert r.stdout == ""
        assert r.stderr == "FileExistsError: " + exists_message(named) + "\n"
        with pytest.raises(FileExistsError) as e:
            signing.generate_keypair(str(tmp_path / out))
        assert str(e.value) == exists_message(tmp_path / named)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("args, line", [
    (["--imgsz", "0"], "ValueError: --imgsz must be a whole number of pixels from 1 to 8192, got 0"),
    (["--imgsz", "100000"], "ValueError: --imgsz must be a whole number of pixels from 1 to 8192, got 100000"),
    (["--epochs", "0"], "ValueError: --epochs must be a whole number from 1 to 1000000, got 0"),
    (["--batch", "0"], "ValueError: --batch must be a whole number of at least 1, got 0"),
    (["--set", "KP_SEG_INPUT_SIZE=100000"],
     "ValueError: --set KP_SEG_INPUT_SIZE: KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, got "
     "100000"),
    (["--set", "KP_SEG_DISK_RADIUS=-5"],
     "ValueError: --set KP_SEG_DISK_RADIUS: KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got -5"),
    (["--set", "POLY_SEG_MASK_THICKNESS=-1"],
     "ValueError: --set POLY_SEG_MASK_THICKNESS: POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to "
     "8192, got -1"),
    (["--set", "val_ratio=1"],
     "ValueError: --set val_ratio: VAL_RATIO must be a number from 0 up to, not including, 1, got 1"),
])
def test_training_sizes_and_shares_are_refused_before_any_work(tmp_path, args, line):
    r = run(["train", "--dataset", "ann.xml", "--images", "imgs", "--output", "out", *args], tmp_path)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == line + "\n"
    assert list(tmp_path.iterdir()) == []


def test_api_names_the_image_size_argument(tmp_path, monkeypatch, fresh_config):
    monkeypatch.chdir(tmp_path)
    for imgsz in (0, 100000):
        with pytest.raises(ValueError) as e:
            Orvane().train("ann.xml", "imgs", output="out", imgsz=imgsz)
        assert str(e.value) == "imgsz must be a whole number of pixels from 1 to 8192, got %d" % imgsz
    fresh_config.VAL_RATIO = 1
    with pytest.raises(ValueError, match="^VAL_RATIO must be a number from 0 up to, not including, 1, got 1$"):
        Orvane().train("ann.xml", "imgs", output="out")
    assert list(tmp_path.iterdir()) == []


PIXELS = "a whole number of pixels from %d to 8192"
FLAG = "True or False (or true/false, yes/no, on/off, 1/0 in any letter case)"

# A knob of each rule with a value of the wrong kind: the --set text and how the refusal shows it once
# --set has read it, the value as Python passes it, and what the knob accepts.
WRONG_KINDS = [
    ("INPUT_SIZE", "64x", "'64x'", "64x", PIXELS % 1),
    ("KP_SEG_DISK_RADIUS", "six", "'six'", "6px", PIXELS % 0),
    ("VAL_RATIO", "20%", "'20%'", "20%", "a number from 0 up to, not including, 1"),
    ("YOLO_EPOCHS", "2.5", "2.5", "two", "a whole number from 1 to 1000000"),
    ("TAG_BATCH_SIZE", "8x", "'8x'", [8, "x"], "a whole number of at least 1"),
    ("YOLO_LR", "0,01", "'0,01'", "0,01", "a finite number above 0"),
    ("TRAIN_TAG", "enable", "'enable'", "nope", FLAG),
    ("YOLO_AMP", "2", "2", 2.0, FLAG),
    ("YOLO_OPTIMIZER", "adamw", "'adamw'", "adamw", "one of ['auto', 'SGD', 'AdamW', 'Adam']"),
    ("POLYGON_USE_SEG", "ture", "'ture'", "ture",
     "one of ['auto', 'true', 'false', '1', '0', 'yes', 'no', 'on', 'off']"),
]
IDS = [c[0] for c in WRONG_KINDS]


def train_args(output):
    return ["train", "--dataset", "ann.xml", "--images", "imgs", "--output", output, "--device", "cpu"]


@pytest.mark.parametrize("knob, text, shown, value, accepts", WRONG_KINDS, ids=IDS)
def test_a_knob_of_the_wrong_kind_is_refused_before_anything_trains(tmp_path, knob, text, shown, value, accepts):
    r = run([*train_args("out"), "--set", "%s=%s" % (knob, text)], tmp_path)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "ValueError: --set %s: %s must be %s, got %s\n" % (knob, knob, accepts, shown)
    assert list(tmp_path.iterdir()) == []  # no run folder, no log, no head, no bundle


@pytest.mark.parametrize("knob, text, shown, value, accepts", WRONG_KINDS, ids=IDS)
def test_a_train_keyword_of_the_wrong_kind_is_refused_before_anything_trains(tmp_path, monkeypatch, fresh_config,
                                                                           knob, text, shown, value, accepts):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        Orvane().train("ann.xml", "imgs", output="out", device="cpu", **{knob.lower(): value})
    assert str(e.value) == "keyword %s: %s must be %s, got %r" % (knob.lower(), knob, accepts, value)
    assert list(tmp_path.iterdir()) == []


def test_an_unusable_device_is_one_line(tmp_path):
    if os.path.exists("/dev/nvidia0"):
        pytest.skip("a CUDA device may be usable")
    for device in ("cuda", "cuda:0"):
        r = run(["predict", "--model", "absent.pt", "--source", "imgs", "--allow-unsigned", "--device", device],
                tmp_path)
        assert r.returncode == 1
        assert r.stderr.splitlines()[1:] == [
            "RuntimeError: device '%s' cannot be used: CUDA is not available on this machine; use 'cpu'" % device]
