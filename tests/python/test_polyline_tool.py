"""The polyline test tool as the native orvane-test-polyline and as
orvane_engine.test_polyline_seg.main(), over a polyline head of one class
"fence" with the seeded random weights of the C++ test (same goldens). Each run is its own
process: the tool fixes its settings once per process."""
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, write_bmp

GOLDEN = os.path.join(os.path.dirname(__file__), "..", "fixtures", "harness", "polyline", "run_console.txt")


def gradient(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * 4) % 256, (y * 5) % 256, ((x + y) * 3) % 256], axis=-1).astype(np.uint8)


@pytest.fixture(scope="module")
def head(tmp_path_factory):
    base = tmp_path_factory.mktemp("polyline_head")
    make_run(base / "run", "--seed", "1", "--only", "polyline")
    return base / "run" / "orvane_polyline" / "best_seg.pt"


@pytest.fixture
def world(head, tmp_path):
    """A run folder holding the head, and the image folder of the C++ test's scenario."""
    run = tmp_path / "run"
    (run / "orvane_polyline").mkdir(parents=True)
    shutil.copy(head, run / "orvane_polyline" / "best_seg.pt")
    imgs = run / "images"  # the layout of the C++ test, whose console golden this shares
    (imgs / "sub").mkdir(parents=True)
    write_bmp(imgs / "a.bmp", gradient(48, 64))
    write_bmp(imgs / "c.bmp", gradient(40, 80))
    (imgs / "b.jpg").write_text("not an image")
    for ignored in ["d.JPG", "e.tif", "f.webp", ".g.png", "sub/h.png"]:
        (imgs / ignored).write_text("")
    return dict(root=tmp_path, run=run, imgs=imgs, out=run / "polyline_seg_test")


def env_for(world, **extra):
    env = dict(os.environ, SAVE_DIR=str(world["run"]), IMG_DIR=str(world["imgs"]), DEVICE="cpu",
               OMP_NUM_THREADS="1", PYTHONPATH=os.path.join(build_dir(), "python"))
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def native(world, cwd=None, **extra):
    return subprocess.run([program("orvane-test-polyline")], capture_output=True, text=True,
                          env=env_for(world, **extra), cwd=cwd or str(world["root"]))


def python_main(world, cwd=None, **extra):
    code = "from orvane_engine import test_polyline_seg as t\nt.main()\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env_for(world, **extra), cwd=cwd or str(world["root"]))


def python_m(world, cwd=None, **extra):
    return subprocess.run([sys.executable, "-m", "orvane_engine.test_polyline_seg"], capture_output=True, text=True,
                          env=env_for(world, **extra), cwd=cwd or str(world["root"]))


def normalised(text, root):
    text = text.replace(str(root), "<ROOT>")
    text = re.sub(r"(  Total time       : )\d+:\d\d:\d\d\n", r"\1<TIME>\n", text)
    return re.sub(r"(  Avg / image      : )\d+\.\d\ds\n", r"\1<AVG>s\n", text)


def golden():
    with open(GOLDEN, encoding="utf-8") as f:
        return f.read()


def test_native_and_python_runs_match_the_golden_and_each_other(world):
    r = native(world)
    assert r.returncode == 0, r.stderr
    assert normalised(r.stdout, world["run"]) == golden()
    assert sorted(os.listdir(world["out"])) == ["a.bmp", "c.bmp"]
    first = {n: (world["out"] / n).read_bytes() for n in ["a.bmp", "c.bmp"]}
    shutil.rmtree(world["out"])

    p = python_main(world)
    assert p.returncode == 0, p.stderr
    assert normalised(p.stdout, world["root"]) == normalised(r.stdout, world["root"])
    assert {n: (world["out"] / n).read_bytes() for n in ["a.bmp", "c.bmp"]} == first


def test_an_image_decoded_in_one_channel_is_tested_in_colour(world):
    # OpenCV's PFM reader gives this grey image one channel even for a colour read.
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "fixtures", "image_headers", "decoded", "cv_grey.pfm"),
                world["imgs"] / "0.png")
    r = native(world)
    assert r.returncode == 0, r.stderr
    assert re.search(r"\n  \[  1/4\] 0\.png +chains=", r.stdout), r.stdout
    assert sorted(os.listdir(world["out"])) == ["0.png", "a.bmp", "c.bmp"]


@pytest.mark.parametrize("runner", [native, python_main, python_m])
def test_missing_checkpoint_ends_with_status_1_after_making_the_output_folder(world, runner):
    os.remove(world["run"] / "orvane_polyline" / "best_seg.pt")
    r = runner(world)
    assert r.returncode == 1
    model = str(world["run"] / "orvane_polyline" / "best_seg.pt")
    assert r.stderr.rstrip("\n").splitlines()[-1] == "FileNotFoundError: Model not found: " + model
    assert "  Model        : %s\n" % model in r.stdout and "Loaded model" not in r.stdout
    assert os.path.isdir(world["out"]) and os.listdir(world["out"]) == []


PROGRAMS = {  # how each runs the tool: its command and the name its usage shows
    "native": (lambda: [program("orvane-test-polyline")], "orvane-test-polyline"),
    "python -m": (lambda: [sys.executable, "-m", "orvane_engine.test_polyline_seg"], "test_polyline_seg"),
}


@pytest.mark.parametrize("how", sorted(PROGRAMS))
@pytest.mark.parametrize("args, status", [(["--help"], 0), (["-h"], 0), (["--images", "x"], 2), (["x"], 2)])
def test_help_and_arguments_touch_nothing(world, how, args, status):
    command, prog = PROGRAMS[how]
    shutil.rmtree(world["run"])
    cwd = world["root"] / "cwd"
    cwd.mkdir()
    r = subprocess.run([*command(), *args], capture_output=True, text=True, env=env_for(world), cwd=str(cwd))
    assert r.returncode == status
    assert "Model" not in r.stdout  # the run never started
    if status == 0:
        assert r.stdout.startswith("usage: %s [-h]\n" % prog) and r.stderr == ""
        for word in ["best_seg.pt", "polyline_seg_test", "SAVE_DIR", "IMG_DIR", "DEVICE", "POLY_SEG_THRESH"]:
            assert word in r.stdout
    else:
        assert r.stdout == ""
        assert r.stderr.splitlines() == ["usage: %s [-h]" % prog,
                                         "%s: error: unrecognized arguments: %s" % (prog, " ".join(args))]
    assert list(cwd.iterdir()) == [] and not world["run"].exists()


def test_help_is_the_same_from_python_and_the_native_program(world):
    native_help = subprocess.run([program("orvane-test-polyline"), "-h"], capture_output=True, text=True,
                                 env=env_for(world)).stdout
    code = "from orvane_engine import test_polyline_seg as t\nt.main(['--help'])\n"
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env_for(world))
    assert p.returncode == 0 and p.stderr == ""
    assert p.stdout == native_help.replace("orvane-test-polyline", "test_polyline_seg", 1)


def test_empty_img_dir_searches_the_working_directory(world):
    r = native(world, cwd=str(world["imgs"]), IMG_DIR=None)
    assert r.returncode == 0, r.stderr
    assert "  Images dir   : \n" in r.stdout
    assert "  [  1/3] a.bmp " in r.stdout and "  [  2/3] b.jpg " in r.stdout
    assert sorted(os.listdir(world["out"])) == ["a.bmp", "c.bmp"]

    empty = world["root"] / "empty"
    empty.mkdir()
    r = native(world, cwd=str(empty), IMG_DIR="")
    assert r.returncode == 1
    assert r.stderr.rstrip("\n").splitlines()[-1] == "RuntimeError: No images found in "
    assert "\n  Loaded model:\n" in r.stdout and "Done" not in r.stdout


def test_device_other_than_exactly_cuda_runs_on_the_cpu(world):
    for device in ["cuda:0", "CUDA"]:
        r = native(world, DEVICE=device)
        assert r.returncode == 0 and "  Device       : cpu\n" in r.stdout, (device, r.stderr)


def test_settings_assigned_by_the_host_reach_the_run(world):
    code = ("import sys; from orvane_engine import test_polyline_seg as t\n"
            "t.IMAGES_DIR = sys.argv[1]; t.OUTPUT_DIR = sys.argv[2]; t.SCORE_THRESH = 2\n"
            "print(t.IMAGES_DIR == sys.argv[1], t.SCORE_THRESH)\n"
            "t.main()\n")
    out = world["root"] / "assigned"
    r = subprocess.run([sys.executable, "-c", code, str(world["imgs"]), str(out)], capture_output=True, text=True,
                       env=env_for(world, IMG_DIR=""), cwd=str(world["root"]))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("True 2.0\n")
    # No probability reaches 2 (1 can be passed by a hair after the bilinear resize): no chain at all.
    assert "  Score thresh : 2\n" in r.stdout and "  Total polylines  : 0\n" in r.stdout
    assert sorted(os.listdir(out)) == ["a.bmp", "c.bmp"] and not world["out"].exists()


API_SCRIPT = r"""
import json, os, sys
import numpy as np
from orvane_engine import test_polyline_seg as t
out = dict(model_path=t.MODEL_PATH, output_dir=t.OUTPUT_DIR, images_dir=t.IMAGES_DIR,
           thresh=t.SCORE_THRESH, device=t.DEVICE, palette=t._PALETTE, exts=t.IMAGE_EXTS,
           consts=[t.LINE_THICKNESS, t.VERTEX_RADIUS, t.FONT_SCALE, list(t.LEGEND_BG), list(t.LEGEND_FG)])
os.environ["SAVE_DIR"] = "/elsewhere"         # read once: no effect any more
out["model_path_later"] = t.MODEL_PATH
model, classes, input_size, mask_thick = t.load_seg_model(t.MODEL_PATH, "cpu")
out["loaded"] = [type(model).__name__, classes, input_size, mask_thick]
img = np.zeros((50, 70, 3), np.uint8)
chains = t._infer_image(model, img, input_size, classes, "cpu")
out["chain_classes"] = list(chains)
out["chains_ok"] = all(len(c) >= 2 and all(isinstance(v, int) for p in c for v in p) for c in chains["fence"])
drawn = t._draw_annotations(img, {"fence": [[(5, 47), (65.9, 47)]]}, classes)
out["drawn"] = [list(drawn.shape), drawn[47, 5].tolist(), drawn[47, 65].tolist(), int(img.sum()), drawn[5, 5].tolist()]
try:
    t._draw_annotations(img, {"ghost": []}, classes)
except KeyError as e:
    out["key_error"] = str(e)
try:
    t.nothing_here
except AttributeError as e:
    out["attr_error"] = str(e)
print(json.dumps(out))
"""


def test_python_api_settings_and_steps(world):
    r = subprocess.run([sys.executable, "-c", API_SCRIPT], capture_output=True, text=True,
                       env=env_for(world, IMG_DIR=""))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    run = str(world["run"])
    assert out["model_path"] == out["model_path_later"] == run + "/orvane_polyline/best_seg.pt"
    assert out["output_dir"] == run + "/polyline_seg_test"
    assert (out["images_dir"], out["thresh"], out["device"]) == ("", 0.5, "cpu")
    assert out["exts"] == [".jpg", ".jpeg", ".png", ".bmp", ".tiff"]
    assert len(out["palette"]) == 12 and out["palette"][0] == [0, 229, 160] and out["palette"][11] == [46, 204, 113]
    assert out["consts"] == [2, 3, 0.5, [30, 30, 30], [240, 240, 240]]
    assert out["loaded"] == ["HRNetSegModel", ["fence"], 32, 5]
    assert out["chain_classes"] == ["fence"] and out["chains_ok"]
    # Dots in the class colour (65.9 drawn at 65); the legend (44 rows) fits a 50-row image; the input
    # is unchanged.
    assert out["drawn"] == [[50, 70, 3], [0, 229, 160], [0, 229, 160], 0, [30, 30, 30]]
    assert out["key_error"] == "'ghost'"
    assert "nothing_here" in out["attr_error"]
