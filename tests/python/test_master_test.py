"""The batch tester as a program: orvane_engine.master_test.main() and the
native orvane-test, each in a fresh process (its settings are fixed once per
process), on a tiny fixed-weight run folder and on its bundle."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from infer_fixture_util import build_dir, make_run, program, write_flat_bmps

PY_MAIN = "import sys; from orvane_engine import master_test; master_test.main(sys.argv[1:])"


@pytest.fixture(scope="module")
def fixed(tmp_path_factory):
    root = tmp_path_factory.mktemp("fixed")
    bundle = make_run(root / "made", "--fixed", "--only", "polygon_seg,keypoint,tag")
    images = write_flat_bmps(root / "images", (24, 40), {"b.bmp": 120, "B.bmp": 60})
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


def test_an_image_decoded_in_one_channel_is_tested_in_colour(fixed, tmp_path):
    # OpenCV's PFM reader gives this grey image one channel even for a colour read.
    root, _ = fixed
    images = tmp_path / "images"
    images.mkdir()
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "fixtures", "image_headers", "decoded", "cv_grey.pfm"),
                images / "a.png")
    write_flat_bmps(images, (24, 40), {"b.bmp": 120})
    r = run_native(["--images", str(images), "--output", str(tmp_path / "out")], env_for(root / "made"))
    assert r.returncode == 0, r.stderr
    assert "Skipping" not in r.stdout
    assert sorted(os.listdir(tmp_path / "out" / "annotated")) == ["a.png", "b.bmp"]
    assert (tmp_path / "out" / "per_image_stats.csv").read_bytes().split(b"\r\n")[1:] == [
        b"a.png,3,0,1,1,0,1", b"b.bmp,3,0,1,1,0,1", b""]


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


def test_images_in_a_head_folder_of_the_output_are_refused_and_kept(fixed, tmp_path):
    root, bundle = fixed
    out = tmp_path / "out"
    images = out / "_model" / "orvane_tag"
    images.mkdir(parents=True)
    for name in ("b.bmp", "B.bmp"):
        (images / name).write_bytes((root / "images" / name).read_bytes())
    r = run_native(["--images", str(images), "--output", str(out), "--allow-unsigned"],
                   env_for(tmp_path / "empty_save", ORVANE_BUNDLE=bundle))
    assert r.returncode == 1
    assert ("  ERROR: the --images folder %s is the head folder %s, which the run replaces with the bundle's files.\n"
            "  Move it elsewhere, or pass another --output.\n" % (images, images)) in r.stderr
    assert sorted(os.listdir(images)) == ["B.bmp", "b.bmp"]
    assert sorted(os.listdir(out)) == ["_model"]


def test_no_models_and_option_errors(fixed, tmp_path):
    root, _ = fixed
    env = env_for(tmp_path / "nothing", TEST_IMG_DIR=root / "images", TEST_OUTPUT_DIR=tmp_path / "out")
    # Nothing tested is a failure: status 1, the message alone on standard error.
    for r in (run_py([], env), run_native([], env)):
        assert r.returncode == 1, r.stderr
        assert r.stderr == "  ERROR: No models found. Check paths in USER SETTINGS.\n"
        assert r.stdout.endswith("  \u2717 Tag model       : not found \u2014 skipped\n\n")
        assert r.stdout.count("not found \u2014 skipped") == 5
        # A run with nothing to test makes nothing: no output folder, no annotated/.
        assert not (tmp_path / "out").exists()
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


def run_code(code, env, *args):
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True,
                          encoding="utf-8")


def test_settings_assigned_by_the_host_reach_the_run(fixed, tmp_path):
    root, _ = fixed
    out = tmp_path / "assigned"
    code = ("import sys; from orvane_engine import master_test as m\n"
            "m.IMAGES_DIR = sys.argv[1]; m.OUTPUT_DIR = sys.argv[2]; m.TAG_THRESH = 2; m.DRAW_TAGS = 0\n"
            "print(m.IMAGES_DIR == m.settings()['IMAGES_DIR'] == sys.argv[1], m.TAG_THRESH, m.DRAW_TAGS)\n"
            "m.main([])\n")
    r = run_code(code, env_for(root / "made"), str(root / "images"), str(out))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("True 2.0 False\n")
    # Without a per-tag list in the checkpoint the raised threshold drops every tag.
    assert (out / "per_image_stats.csv").read_bytes().split(b"\r\n")[1:] == [
        b"B.bmp,2,0,1,1,0,0", b"b.bmp,2,0,1,1,0,0", b""]


def test_assignments_that_are_refused():
    code = ("from orvane_engine import master_test as m\n"
            "for stmt in ['m.TAG_THRESH = \"high\"', 'm.IMAGES_DIR = None', 'm.MASK_ALPHA = 0.9',\n"
            "             'del m.IMAGES_DIR', 'm.CLASS_COLOR_MAP = {\"a\": (1, 2)}']:\n"
            "    try:\n        exec(stmt)\n        print('accepted', stmt)\n"
            "    except Exception as e:\n        print(type(e).__name__ + ': ' + str(e))\n"
            "print(m.MASK_ALPHA, m.IMAGES_DIR is not None)\n")
    r = run_code(code, env_for("/nonexistent-save"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "TypeError: TAG_THRESH must be a number, not str",
        "TypeError: IMAGES_DIR must be a str or a path, not NoneType",
        "AttributeError: MASK_ALPHA of module 'orvane_engine.master_test' is a fixed constant and cannot be changed",
        "AttributeError: 'IMAGES_DIR' of module 'orvane_engine.master_test' cannot be deleted",
        "ValueError: a colour is a (blue, green, red) triple",
        "0.4 True"]


API_SCRIPT = r"""
import json, sys
import numpy as np
from orvane_engine import master_test as m
run, det, img, bad = sys.argv[1:5]
out = {}
out["exists"] = [m.model_exists(None), m.model_exists(run), m.model_exists(run + "/nothing")]
loaded = {}
for name, rel in [("load_polygon_seg", "orvane_polygon/best_polygon_seg.pt"),
                  ("load_keypoint_seg", "orvane_keypoint/best_seg.pt")]:
    model, classes, size = getattr(m, name)(run + "/" + rel, "cpu")
    loaded[name] = (model, classes, size)
    out[name] = [type(model).__name__, model.training, classes, size]
model, classes, size = loaded["load_polygon_seg"]
polys = m.run_polygon_seg(model, classes, size, img, 24, 40, "cpu")
out["run_polygon_seg"] = [[p["type"], p["label"], sorted(p)] for p in polys]
model, classes, size = loaded["load_keypoint_seg"]
out["run_keypoints_seg"] = [[k["type"], k["label"]] for k in m.run_keypoints_seg(model, classes, size, img, 24, 40, "cpu")]
out["unreadable"] = [m.run_keypoints_seg(model, classes, size, bad, 24, 40, "cpu"), m.preprocess(bad, 16)]
tag_model, thresholds = m.load_tag_model(run + "/orvane_tag/best.pt", 2, "cpu")
out["tags"] = [type(tag_model).__name__, thresholds,
               [[t["label"], round(t["score"], 3)] for t in m.run_tags(tag_model, img, ["night", "rain"], "cpu")],
               m.run_tags(tag_model, img, ["night", "rain"], "cpu", thresholds=[0.95, 0.0])[0]["label"]]
x, image, h, w = m.preprocess(img, 16)
out["preprocess"] = [list(x.shape), str(x.dtype), list(image.shape), h, w]
for kind, rel in [("bbox", "orvane_bb/train/weights/best.pt"), ("polygon", "orvane_polygon/train/weights/best.pt")]:
    y = m.load_yolo(det + "/" + rel)
    names = [y.names[i] for i in sorted(y.names)]
    dets = getattr(m, "run_" + kind)(y, img, 24, 40, names, "cpu")
    out["run_" + kind] = [type(y).__name__, y.task, all(d["type"] == kind for d in dets)]
try:
    m.load_polygon_seg(run + "/orvane_tag/best.pt", "cpu")
except RuntimeError as e:
    out["wrong_checkpoint"] = str(e)
m.build_color_map(["field", "tree", "field"])
out["colors"] = [list(m.get_color("field")), list(m.get_color("tree")), list(m.get_color("ghost")),
                 {k: list(v) for k, v in m.CLASS_COLOR_MAP.items()}, len(m._PALETTE)]
m.CLASS_COLOR_MAP = {"ghost": (1, 2, 3)}
out["assigned_map"] = list(m.get_color("ghost"))
frame = np.full((24, 40, 3), 100, np.uint8)
poly = [{"type": "polygon", "points": [[0, 0], [39, 0], [39, 23], [0, 23]], "score": 0.5, "label": "ghost"}]
on = m.draw_predictions(frame, poly)
m.DRAW_MASKS = False
off = m.draw_predictions(frame, poly)
out["draw"] = [on[20, 2].tolist(), off[20, 2].tolist(), int(frame.sum()) == 100 * frame.size]
out["constants"] = [m.MASK_ALPHA, m.BOX_THICKNESS, m.POLY_THICKNESS, m.KP_RADIUS, m.FONT_SCALE, m.LABEL_THICKNESS]
print(json.dumps(out))
"""


def test_steps_reachable_from_python(fixed, tmp_path):
    root, _ = fixed
    det = tmp_path / "det"
    make_run(det, "--fixed", "--only", "bbox,polygon_yolo")
    r = run_code(API_SCRIPT, env_for(tmp_path / "save"), str(root / "made"), str(det),
                 str(root / "images" / "b.bmp"), str(root / "images" / "bad.bmp"))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    run = str(root / "made")
    assert out["exists"] == [False, True, False]
    assert out["load_polygon_seg"] == ["HRNetSegModel", False, ["field", "road"], 32]
    assert out["load_keypoint_seg"] == ["HRNetSegModel", False, ["tree"], 32]
    assert out["run_polygon_seg"] == [["polygon", "field", ["_diag_area_pct", "_diag_n_vertices", "label", "points",
                                                             "score", "type"]]]
    assert out["run_keypoints_seg"] == [["keypoint", "tree"]]
    assert out["unreadable"] == [[], [None, None, None, None]]
    assert out["tags"] == ["TagClassifier", None, [["night", 0.881]], "rain"]
    assert out["preprocess"] == [[1, 3, 16, 16], "float32", [24, 40, 3], 24, 40]
    assert out["run_bbox"] == ["YOLO", "detect", True]
    assert out["run_polygon"] == ["YOLO", "segment", True]
    assert out["wrong_checkpoint"] == ("Polygon-seg checkpoint at %s/orvane_tag/best.pt is missing 'config' or "
                                       "'state_dict' \u2014 was it saved by train_polygon_seg?" % run)
    # A repeated name keeps the colour of its last position.
    assert out["colors"] == [[255, 107, 53], [0, 153, 255], [200, 200, 200],
                             {"field": [255, 107, 53], "tree": [0, 153, 255]}, 15]
    assert out["assigned_map"] == [1, 2, 3]
    # The fill blends 0.4 of the class colour; with DRAW_MASKS off the pixel stays as it was.
    assert out["draw"] == [[60, 61, 61], [100, 100, 100], True]
    assert out["constants"] == [0.4, 2, 2, 5, 0.5, 1]


def test_run_as_a_program(fixed, tmp_path):
    root, _ = fixed
    out = tmp_path / "m"
    r = subprocess.run([sys.executable, "-m", "orvane_engine.master_test", "--images", str(root / "images"),
                        "--output", str(out)], env=env_for(root / "made"), capture_output=True, text=True,
                       encoding="utf-8")
    assert r.returncode == 0, r.stderr
    assert "  Inference Complete\n" in r.stdout
    assert (out / "summary_report.txt").exists()
    r = subprocess.run([sys.executable, "-m", "orvane_engine.master_test", "--images", str(tmp_path / "none")],
                       env=env_for(root / "made"), capture_output=True, text=True, encoding="utf-8")
    assert r.returncode == 1
    assert r.stderr.endswith("  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR.\n")


BANNER = "\n" + "\u2550" * 55 + "\n  orvane \u2014 Inference Pipeline\n" + "\u2550" * 55 + "\n"


def heads_loaded(stdout):
    """What a run says it loaded and found: its model lines and its total."""
    lines = stdout.splitlines()
    start, end = lines.index("--- Loading models ---"), lines.index("--- Running inference ---")
    return lines[start:end] + [line for line in lines if line.startswith("  Total detections :")]


def test_two_runs_into_one_output_folder_each_test_their_own_heads(tmp_path):
    # A bundle of five heads and one of the tag head alone, into one output folder, the second started at several
    # delays after the first: one run at a time holds the folder, the other is refused in one line after the banner
    # (as the program's other refusals), and each run that goes through loads exactly its own bundle's heads, as
    # alone.
    five = make_run(tmp_path / "five", "--seed", "4")
    tag = make_run(tmp_path / "tag", "--seed", "5", "--only", "tag")
    images = write_flat_bmps(tmp_path / "images", (64, 64), {"a%d.bmp" % i: 40 * i for i in range(4)})
    out = tmp_path / "out"
    argv = [program("orvane-test"), "--images", str(images), "--output", str(out), "--allow-unsigned"]
    alone = {}
    for bundle in (five, tag):
        shutil.rmtree(out, ignore_errors=True)
        r = subprocess.run(argv, env=env_for(tmp_path / "save", ORVANE_BUNDLE=bundle), capture_output=True,
                           text=True)
        assert r.returncode == 0, r.stderr
        alone[bundle] = heads_loaded(r.stdout)
    assert alone[five] != alone[tag]
    refused = "  ERROR: another run (process %d, orvane-test) is writing into %s; wait for it to end, or pass another " \
              "--output."
    outcomes = set()
    for delay in (0.0, 0.2, 1.0, 2.5):
        shutil.rmtree(out, ignore_errors=True)
        procs = []
        for bundle in (five, tag):
            procs.append((bundle, subprocess.Popen(argv, env=env_for(tmp_path / "save", ORVANE_BUNDLE=bundle),
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
            time.sleep(delay)
        statuses = []
        for bundle, p in procs:
            stdout, stderr = p.communicate(timeout=600)
            statuses.append(p.returncode)
            if p.returncode == 0:
                assert heads_loaded(stdout) == alone[bundle], (delay, stdout)
            else:
                assert p.returncode == 1, (delay, stderr)
                other = [q.pid for _, q in procs if q is not p][0]
                assert stderr.splitlines()[-1] == refused % (other, out), (delay, stderr)
                assert stdout == BANNER, (delay, stdout)
        assert 0 in statuses, delay
        outcomes.add(tuple(statuses))
        assert [n for n in os.listdir(out) if n.startswith(".orvane-")] == []
    assert (0, 1) in outcomes or (1, 0) in outcomes  # at least one delay met a run under way
