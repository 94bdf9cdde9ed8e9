"""The batch tester as a program: orvane_engine.master_test.main() and the
native orvane-test, each in a fresh process (its settings are fixed once per
process), on a tiny fixed-weight run folder and on its bundle."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, write_bmp

PY_MAIN = "import sys; from orvane_engine import master_test; master_test.main(sys.argv[1:])"


@pytest.fixture(scope="module")
def fixed(tmp_path_factory):
    root = tmp_path_factory.mktemp("fixed")
    bundle = make_run(root / "made", "--fixed", "--only", "polygon_seg,keypoint,tag")
    images = root / "images"
    images.mkdir()
    write_bmp(str(images / "b.bmp"), np.full((24, 40, 3), 120, np.uint8))
    write_bmp(str(images / "B.bmp"), np.full((24, 40, 3), 60, np.uint8))
    (images / "bad.bmp").write_bytes(b"not an image")
    (images / "A.BMP").write_bytes(b"ignored: capital extension")
    return root, bundle


def env_for(save_dir, **extra):
    env = dict(os.environ)
    for k in ("TEST_IMG_DIR", "TEST_OUTPUT_DIR", "ORVANE_BUNDLE", "IMG_DIR"):
        env.pop(k, None)
    env.update(SAVE_DIR=str(save_dir), INPUT_SIZE="32", DEVICE="cpu", OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.join(build_dir(), "python"))
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_py(args, env):
    return subprocess.run([sys.executable, "-c", PY_MAIN, *args], env=env, capture_output=True, text=True,
                          encoding="utf-8")


def run_native(args, env):
    return subprocess.run([program("orvane-test"), *args], env=env, capture_output=True, text=True,
                          encoding="utf-8")


def masked(text, root):
    text = text.replace(str(root), "<TMP>")
    return re.sub(r"Total time       : \d+:\d\d:\d\d", "Total time       : <T>", text)


def test_run_folder_same_from_python_and_native(fixed, tmp_path):
    root, _ = fixed
    outs = []
    for runner, name in ((run_py, "py"), (run_native, "native")):
        out = tmp_path / name
        r = runner(["--images", str(root / "images"), "--output", str(out)], env_for(root / "made"))
        assert r.returncode == 0, r.stderr
        outs.append(masked(r.stdout, tmp_path).replace("<TMP>/" + name, "<OUT>"))
        stats = (out / "per_image_stats.csv").read_bytes()
        assert stats.split(b"\r\n") == [b"image,total,bbox,polygon,keypoint,polyline,tag",
                                        b"B.bmp,3,0,1,1,0,1", b"b.bmp,3,0,1,1,0,1", b""]
        assert sorted(os.listdir(out / "annotated")) == ["B.bmp", "b.bmp"]
    assert outs[0] == outs[1]
    lines = outs[0].splitlines()
    # Processing order by path text; the unreadable file gets its line only.
    order = [ln.split()[0] for ln in lines if ln.startswith("  ") and " bbox:" in ln]
    assert order == ["B.bmp", "b.bmp"]
    assert "  Skipping unreadable: bad.bmp" in lines
    assert "  Images : 3 found" in lines


def test_bundle_needs_a_verification_choice(fixed, tmp_path):
    root, bundle = fixed
    env = env_for(tmp_path / "empty_save", ORVANE_BUNDLE=bundle)
    args = ["--images", str(root / "images"), "--output", str(tmp_path / "out")]
    r = run_py(args, env)
    assert r.returncode == 1
    assert r.stderr.startswith("refusing to load an unverified bundle")
    assert not (tmp_path / "out").exists()
    r = run_native(args + ["--allow-unsigned"], env)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("! --allow-unsigned: loading with NO verification.")
    model_root = str(tmp_path / "out" / "_model")
    assert "  Model bundle : %s \u2192 %s\n" % (bundle, model_root) in r.stdout
    assert "  \u2713 Tag model       : %s/orvane_tag/best.pt (2 tags)\n" % model_root in r.stdout


def test_no_models_and_option_errors(fixed, tmp_path):
    root, _ = fixed
    env = env_for(tmp_path / "nothing", TEST_IMG_DIR=root / "images", TEST_OUTPUT_DIR=tmp_path / "out")
    r = run_py([], env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\n  ERROR: No models found. Check paths in USER SETTINGS.\n")
    assert r.stdout.count("not found \u2014 skipped") == 5
    assert not (tmp_path / "out" / "summary_report.txt").exists()
    assert run_py(["--bogus"], env).returncode == 2
    r = run_py(["--images", str(tmp_path / "missing")], env)
    assert r.returncode == 1
    assert r.stderr.rstrip("\n").endswith("  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR.")


def stdout_lines(code, env):
    """The lines `code` prints in a fresh interpreter, which must succeed."""
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_settings_read_as_module_attributes(tmp_path):
    code = ("from orvane_engine import master_test as m; "
            "print(repr(m.IMAGES_DIR)); print(m.OUTPUT_DIR); print(m.BBOX_SCORE_THRESH); "
            "print(m.POLYGON_HUGE_AREA_PCT); print(sorted(m.IMAGE_EXTS)); "
            "print([m.DRAW_MASKS, m.DRAW_BOXES, m.DRAW_POLYLINES, m.DRAW_KEYPOINTS, m.DRAW_TAGS])")
    assert stdout_lines(code, env_for(tmp_path / "s", TEST_IMG_DIR=" pics ")) == [
        "' pics '", str(tmp_path / "s" / "test_output"), "0.25", "30.0",
        "['.bmp', '.jpeg', '.jpg', '.png', '.tiff']", "[True, True, True, True, True]"]


def test_only_setting_names_fix_the_settings(tmp_path):
    code = ("import os; from orvane_engine import master_test as m\n"
            "try:\n    m.IMAGES\nexcept AttributeError as e:\n    print(e)\n"
            "print(hasattr(m, '__wrapped__'))\n"
            "os.environ['TEST_IMG_DIR'] = 'later'\n"
            "print(m.IMAGES_DIR); s = m.settings(); print(list(s))\n"
            "print(all(s[k] == getattr(m, k) and type(s[k]) is type(getattr(m, k)) for k in s))\n"
            "print(type(m.TAG_THRESH).__name__, type(m.TAG_NAMES_PATH).__name__)")
    assert stdout_lines(code, env_for(tmp_path / "s", TEST_IMG_DIR="first")) == [
        "module 'orvane_engine.master_test' has no attribute 'IMAGES'", "False", "later",
        str(["IMAGES_DIR", "OUTPUT_DIR", "BBOX_MODEL_PATH", "POLYGON_MODEL_PATH", "POLYGON_SEG_PATH",
             "KEYPOINT_SEG_PATH", "POLYLINE_SEG_PATH", "TAG_MODEL_PATH", "TAG_NAMES_PATH", "BBOX_SCORE_THRESH",
             "POLY_SCORE_THRESH", "KP_SEG_THRESH", "KP_SEG_NMS_MIN_DIST", "POLY_SEG_THRESH", "TAG_THRESH"]),
        "True", "float str"]
