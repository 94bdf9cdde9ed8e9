import os
import subprocess

import numpy as np
import pytest

from orvane_infer import cli
from infer_fixture_util import make_run, program, write_bmp

REFUSAL = (
    "refusing to load an unverified bundle: only a signature proves who made an orvane_model.pt and that it is "
    "unchanged (loading never runs code from it, but its networks decide what gets annotated).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk")


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    from orvane_infer import signing
    base = tmp_path_factory.mktemp("cli")
    key, pub = signing.generate_keypair(str(base / "key"))
    other, other_pub = signing.generate_keypair(str(base / "other"))
    bundle = make_run(base / "run", "--fixed", "--only", "polygon_seg,tag", "--sign", key)
    (base / "imgs").mkdir()
    write_bmp(base / "imgs" / "a.bmp", np.full((20, 30, 3), 50, np.uint8))
    return dict(base=base, bundle=bundle, pub=pub, other_pub=other_pub, run=str(base / "run"))


def exe(*args, cwd=None):
    return subprocess.run([program("orvane-infer"), *args], capture_output=True, text=True, cwd=cwd)


def test_native_exit_codes_and_outputs(world, tmp_path):
    r = exe("predict", "--model", world["bundle"], "--source", "x")
    assert r.returncode == 1 and r.stderr == REFUSAL + "\n" and r.stdout == ""
    r = exe()
    assert r.returncode == 2 and "usage: orvane-infer" in r.stderr
    r = exe("predict", "--model", world["bundle"], "--source", str(world["base"] / "imgs"), "--verify-key",
            world["pub"], "--dev", "cpu", cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "\n1 image(s), 2 detection(s) -> orvane_predictions\n"
    assert sorted(os.listdir(tmp_path / "orvane_predictions")) == [
        "annotated", "predictions_coco.json", "predictions_cvat.xml"]
    r = exe("predict", "--model", world["bundle"], "--source", str(world["base"] / "imgs"), "--verify-key",
            world["other_pub"], "--output", str(tmp_path / "no"))
    assert r.returncode == 1 and not (tmp_path / "no").exists()
    r = exe("predict", "--model", world["run"], "--source", str(world["base"] / "imgs"), "--allow-unsigned",
            "--output", str(tmp_path / "u"))
    assert r.returncode == 0 and r.stderr.startswith("! --allow-unsigned: loading with NO verification.")
    r = exe("predict", "--model", world["run"], "--source", "x", "--require-signature")
    assert r.returncode == 1 and "only apply to a bundle file" in r.stderr
    r = exe("verify", world["bundle"], "--key", world["pub"])
    assert r.returncode == 0 and r.stdout == "OK: %s is signed by %s\n" % (world["bundle"], world["pub"])
    r = exe("verify", world["bundle"], "--key", world["other_pub"])
    assert r.returncode == 1


def test_python_main(world, tmp_path, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["predict", "--model", world["bundle"], "--source", "x"])
    assert str(e.value) == REFUSAL
    with pytest.raises(SystemExit) as e:
        cli.main([])
    assert e.value.code == 2
    capsys.readouterr()
    out = str(tmp_path / "o")
    assert cli.main(["predict", "--model", world["bundle"], "--source", str(world["base"] / "imgs"),
                     "--require-signature", "--device", "cpu", "--output", out]) == 0
    assert capsys.readouterr().out == "\n1 image(s), 2 detection(s) -> %s\n" % out


def test_python_main_takes_file_names_that_are_not_utf8(world, tmp_path, capsys):
    # Such a name reaches Python as lone surrogates and must reach the file system as its bytes.
    name = os.path.join(os.fsencode(str(tmp_path)), b"model\xff.pt")
    with open(world["bundle"], "rb") as f, open(name, "wb") as g:
        g.write(f.read())
    assert cli.main(["verify", os.fsdecode(name), "--key", world["pub"]]) == 0
    capsys.readouterr()


def test_native_tensor_library_errors_come_without_their_backtrace(world):
    r = exe("predict", "--model", world["run"], "--source", "x", "--allow-unsigned", "--device", "toaster")
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: ") and "frame #" not in r.stderr, r.stderr
