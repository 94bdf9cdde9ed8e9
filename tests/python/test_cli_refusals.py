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
    (["--set", "KP_SEG_INPUT_SIZE=100000"],
     "ValueError: KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 100000"),
    (["--set", "KP_SEG_DISK_RADIUS=-5"],
     "ValueError: KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got -5"),
    (["--set", "POLY_SEG_MASK_THICKNESS=-1"],
     "ValueError: POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1"),
    (["--set", "VAL_RATIO=1"], "ValueError: VAL_RATIO must be a number from 0 up to, not including, 1, got 1"),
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


def test_an_unusable_device_is_one_line(tmp_path):
    if os.path.exists("/dev/nvidia0"):
        pytest.skip("a CUDA device may be usable")
    for device in ("cuda", "cuda:0"):
        r = run(["predict", "--model", "absent.pt", "--source", "imgs", "--allow-unsigned", "--device", device],
                tmp_path)
        assert r.returncode == 1
        assert r.stderr.splitlines()[1:] == [
            "RuntimeError: device '%s' cannot be used: CUDA is not available on this machine; use 'cpu'" % device]
