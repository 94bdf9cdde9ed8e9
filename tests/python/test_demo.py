import json
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from orvane_infer import bundle
from infer_fixture_util import build_dir

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_reduced_demo_trains_verifies_and_predicts(tmp_path):
    build = build_dir()
    if not os.path.exists(os.path.join(build, "bin", "orvane")):
        pytest.skip("orvane is not built")
    # A folder an earlier run made and marked: the run replaces what that one
    # wrote, and what the user put beside it stays.
    out = tmp_path / "demo"
    (out / "run").mkdir(parents=True)
    (out / ".orvane-demo").write_text("made by scripts/demo\n")
    (out / "run" / "stale.txt").write_text("written by an earlier run")
    (out / "notes.txt").write_text("the user's notes")
    env = dict(os.environ, ORVANE_DEMO_QUICK="1", ORVANE_DEMO_NO_BUILD="1", ORVANE_DEMO_OUT=str(out),
               ORVANE_BUILD_DIR=build, OMP_NUM_THREADS="2")
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo")], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    assert sorted(os.listdir(out)) == [".orvane-demo", "keys", "notes.txt", "predictions", "run",
                                       "train_annotations.xml", "unseen"]
    assert (out / "notes.txt").read_text() == "the user's notes"
    assert not (out / "run" / "stale.txt").exists()

    model = out / "run" / "orvane_model.pt"
    payload = bundle.load_bundle(str(model), verify_key=str(out / "keys" / "demo.pub"))
    assert payload["present_types"] == ["bbox", "polygon", "keypoint", "polyline", "tag"]
    pred = out / "predictions"
    assert sorted(os.listdir(pred / "annotated")) == ["img_06.jpg", "img_07.jpg"]
    coco = json.loads((pred / "predictions_coco.json").read_text())
    assert [im["file_name"] for im in coco["images"]] == ["img_06.png", "img_07.png"]
    root = ET.parse(pred / "predictions_cvat.xml").getroot()
    assert [im.get("name") for im in root.findall("image")] == ["img_06.png", "img_07.png"]
    assert "Bundle (signed):  " + str(model) in r.stdout

    # However little the networks learned, no polyline runs along the image
    # edge (within 3 px of one side over its whole length).
    for im in root.findall("image"):
        w, h = float(im.get("width")), float(im.get("height"))
        for line in im.findall("polyline"):
            pts = [tuple(map(float, p.split(","))) for p in line.get("points").split(";")]
            xs, ys = [p[0] for p in pts], [p[1] for p in pts]
            along = (max(xs) <= 3 or min(xs) >= w - 4 or max(ys) <= 3 or min(ys) >= h - 4)
            assert not along, (im.get("name"), line.get("points"))


@pytest.mark.parametrize("made", ["new", "empty", "link", "file", "unmarked", "marked by a link"])
def test_the_demo_writes_only_into_a_folder_of_its_own(tmp_path, made):
    out = tmp_path / "out"
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "keep.txt").write_text("keep")
    if made == "empty":
        out.mkdir()
    elif made == "link":
        out.symlink_to(tmp_path / "elsewhere")
    elif made == "file":
        out.write_text("a file")
    elif made == "unmarked":
        out.mkdir()
        (out / "run").mkdir()
    elif made == "marked by a link":
        out.mkdir()
        (out / ".orvane-demo").symlink_to(tmp_path / "elsewhere" / "keep.txt")
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    # No build there: a folder it takes is made and marked, then the first
    # command it runs is missing.
    env = dict(os.environ, ORVANE_DEMO_NO_BUILD="1", ORVANE_DEMO_OUT=str(out), ORVANE_BUILD_DIR=str(tmp_path / "none"))
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo")], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=60)
    assert r.returncode != 0
    if made in ("new", "empty"):
        assert (out / ".orvane-demo").is_file()
        assert sorted(os.listdir(out)) == [".orvane-demo", "keys", "train_annotations.xml", "unseen"]
    else:
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr.startswith("demo: refusing to use %s: " % out) and r.stderr.count("\n") == 1, r.stderr
        assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    assert (tmp_path / "elsewhere" / "keep.txt").read_text() == "keep"


def test_a_second_demo_into_a_folder_a_demo_is_writing_is_refused(tmp_path):
    # The first demo holds its folder (a lock on the folder itself) while it runs; a second one would remove what
    # the first is writing, so it is refused in one line, the folder as it was.
    import fcntl
    out = tmp_path / "out"
    (out / "run").mkdir(parents=True)
    (out / ".orvane-demo").write_text("made by scripts/demo\n")
    (out / "run" / "master_train_log.txt").write_text("the first demo's run")
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    env = dict(os.environ, ORVANE_DEMO_NO_BUILD="1", ORVANE_DEMO_OUT=str(out), ORVANE_BUILD_DIR=str(tmp_path / "none"))
    held = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo")], capture_output=True, text=True, env=env,
                           cwd=tmp_path, timeout=60)
    finally:
        os.close(held)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("demo: another demo is writing into %s; wait for it to end, or name another folder with "
                        "ORVANE_DEMO_OUT\n" % out)
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    assert (out / "run" / "master_train_log.txt").read_text() == "the first demo's run"
