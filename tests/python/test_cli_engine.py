import json
import os
import subprocess
import sys

import numpy as np
import pytest

from orvane_engine import cli
from orvane_infer import bundle as bundle_mod
from infer_fixture_util import build_dir, make_run, write_bmp

REFUSAL_HEAD = "refusing to load an unverified bundle: only a signature proves who made an orvane_model.pt"
BASE_ALONE = "--base-verify-key / --base-require-signature / --base-allow-unsigned only apply with --base-bundle"


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    base = tmp_path_factory.mktemp("ecli")
    run = base / "run"
    bundle = make_run(run, "--fixed", "--only", "polygon_seg,tag")
    (base / "imgs").mkdir()
    write_bmp(base / "imgs" / "a.bmp", np.full((20, 30, 3), 50, np.uint8))
    write_bmp(base / "imgs" / "b.bmp", np.full((10, 12, 3), 80, np.uint8))
    return dict(base=base, bundle=bundle, run=str(run), imgs=str(base / "imgs"))


def test_main_parses_the_given_list_only(monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["orvane", "keys", "generate", "--out", "/nonexistent/never"])
    with pytest.raises(SystemExit) as e:
        cli.main([])
    assert e.value.code == 2
    assert "orvane: error: the following arguments are required: command" in capsys.readouterr().err


@pytest.mark.parametrize("argv, code", [
    (["train", "--dataset", "d", "--images", "i", "--base-require-signature"], BASE_ALONE),
    (["train", "--dataset", "d", "--images", "i", "--set", "YOLO_LR"], "--set expects KEY=VALUE, got: 'YOLO_LR'"),
    (["train", "--dataset", "d", "--images", "i", "--base", "b.pt"], 2),
    (["train", "--dataset", "d", "--images", "i", "--set", "epochs=3"],
     "--set epochs: epochs is no configuration key but train's option --epochs; give --epochs instead"),
    (["predict", "--model", "/nonexistent.pt", "--source", "x"], None),
])
def test_refusals_are_system_exits(argv, code):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    if code is None:
        assert e.value.code.startswith(REFUSAL_HEAD)
    else:
        assert e.value.code == code


def failure_exit(argv, kind):
    """The SystemExit that cli.main(argv) ends on, with the error of `kind` as its cause."""
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert isinstance(e.value.__cause__, kind)
    assert e.value.code == "%s: %s" % (kind.__name__, e.value.__cause__)
    return e.value


def test_failures_end_as_the_program_does():
    # One way to end: a failure is a SystemExit with the error's one line,
    # the error itself chained, as a refusal is.
    e = failure_exit(["train", "--dataset", "d", "--images", "i", "--set", "TAG_LR=nan"], ValueError)
    assert e.code == "ValueError: --set TAG_LR: TAG_LR must be a finite number above 0, got nan"
    e = failure_exit(["verify", "/nonexistent.pt", "--key", "/nonexistent.pub"], FileNotFoundError)
    assert e.__cause__.filename == "/nonexistent.pt"


def test_predict_bundle_and_folder(world, tmp_path, capsys):
    out = tmp_path / "pred"
    assert cli.main(["predict", "--model", world["bundle"], "--source", world["imgs"], "--output", str(out),
                     "--allow-unsigned", "--dev", "cpu"]) == 0
    captured = capsys.readouterr()
    assert captured.err.startswith("! --allow-unsigned: loading with NO verification.")
    assert captured.out.startswith("\n2 image(s), ") and captured.out.endswith(" detection(s) -> " + str(out) + "\n")
    assert sorted(os.listdir(out / "annotated")) == ["a.jpg", "b.jpg"]
    coco = json.loads((out / "predictions_coco.json").read_text())
    assert [im["file_name"] for im in coco["images"]] == ["a.bmp", "b.bmp"]

    # An unpacked run folder predicts unverified only.
    assert cli.main(["predict", "--model", world["run"], "--source", world["imgs"], "--output", str(out),
                     "--allow-unsigned", "--device", "cpu"]) == 0
    e = failure_exit(["predict", "--model", world["run"], "--source", world["imgs"], "--require-signature"],
                     RuntimeError)
    assert "only apply to a bundle file" in e.code


def test_keys_sign_verify(world, tmp_path, capsys):
    key = str(tmp_path / "k")
    assert cli.main(["keys", "generate", "--out", key]) == 0
    signed = str(tmp_path / "signed.pt")
    assert cli.main(["sign", world["bundle"], "--key", key, "--out", signed]) == 0
    assert cli.main(["verify", signed, "--key", key + ".pub"]) == 0
    assert capsys.readouterr().out.endswith("signed -> %s\nOK: %s is signed by %s.pub\n" % (signed, signed, key))
    bundle_mod.load_bundle(signed, verify_key=key + ".pub")
    assert "not signed" in failure_exit(["verify", world["bundle"], "--key", key + ".pub"], RuntimeError).code


def native():
    path = os.path.join(build_dir(), "bin", "orvane")
    if not os.path.exists(path):
        pytest.skip("orvane is not built")
    return path


@pytest.mark.parametrize("args, status, err_tail", [
    ([], 2, "orvane: error: the following arguments are required: command"),
    (["train", "--dataset", "d", "--images", "i", "--base-allow-unsigned"], 1, BASE_ALONE),
    (["train", "--dataset", "d", "--images", "i", "--set", "epochs=3"], 1,
     "--set epochs: epochs is no configuration key but train's option --epochs; give --epochs instead"),
    (["verify", "/nonexistent.pt", "--key", "/nonexistent.pub"], 1, None),
])
def test_native_program_statuses(args, status, err_tail):
    r = subprocess.run([native(), *args], capture_output=True, text=True)
    assert r.returncode == status
    assert r.stdout == ""
    if err_tail is not None:
        assert r.stderr.rstrip("\n").splitlines()[-1] == err_tail


@pytest.mark.parametrize("args", [
    ["train", "--dataset", "d", "--images", "i", "--set", "epochs=3"],
    ["train", "--dataset", "/nonexistent/ann.xml", "--images", "/nonexistent/imgs"],
    ["verify", "/nonexistent.pt", "--key", "/nonexistent.pub"],
    ["sign", "/nonexistent.pt", "--key", "/nonexistent"],
    ["train", "--dataset", "d", "--images", "i", "--base-allow-unsigned"],
])
def test_run_as_a_program_ends_on_a_failure_as_orvane_does(args, tmp_path):
    # The same one line on standard error, and status 1: no traceback.
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir(), "python"))
    py = subprocess.run([sys.executable, "-m", "orvane_engine.cli", *args], capture_output=True, text=True,
                        env=env, cwd=str(tmp_path))
    nat = subprocess.run([native(), *args], capture_output=True, text=True, cwd=str(tmp_path))
    assert (py.returncode, nat.returncode) == (1, 1), (py.stderr, nat.stderr)
    assert "Traceback" not in py.stderr
    assert py.stderr.splitlines()[-1] == nat.stderr.splitlines()[-1]
    assert len(py.stderr.splitlines()) == len(nat.stderr.splitlines())


@pytest.mark.parametrize("args, status, stream_start", [
    (["--help"], 0, ("out", "usage: orvane [-h]")),
    ([], 2, ("err", "usage: orvane [-h]")),
    (["keys", "generate", "--help"], 0, ("out", "usage: orvane keys generate [-h] --out PATH")),
])
def test_run_as_a_program(args, status, stream_start, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir(), "python"))
    r = subprocess.run([sys.executable, "-m", "orvane_engine.cli", *args], capture_output=True, text=True,
                       env=env, cwd=str(tmp_path))
    assert r.returncode == status, r.stderr
    stream, start = stream_start
    assert getattr(r, "std" + stream).startswith(start)
    assert list(tmp_path.iterdir()) == []
