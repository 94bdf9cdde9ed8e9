"""Training again into the same run folder replaces every output as an
overwrite would: a folder whose files the user made owner-only stays so (the
bundle and every checkpoint included), and a bundle or checkpoint that is a
symbolic link stays a link whose target gets the new model."""
import os
import re
import stat
import subprocess

from orvane_infer import bundle
from infer_fixture_util import program

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")

# Every head, one epoch, at the smallest sizes: the sample's 16 images of 128 x 96.
KNOBS = ["NUM_WORKERS=0", "VAL_RATIO=0.15", "YOLO_BBOX_MODEL_SIZE=yolov8n.pt",
         "YOLO_POLYGON_MODEL_SIZE=yolov8n-seg.pt", "INPUT_SIZE=32", "YOLO_EPOCHS=1", "YOLO_PATIENCE=1",
         "YOLO_BATCH_SIZE=16", "TAG_EPOCHS=1", "POLYGON_SEG_INPUT_SIZE=32", "KP_SEG_INPUT_SIZE=32",
         "POLY_SEG_INPUT_SIZE=32"]
for head in ("POLYGON_SEG", "POLY_SEG", "KP_SEG"):
    KNOBS += [head + "_EPOCHS=1", head + "_BATCH_SIZE=2"]

REMADE = re.compile(r"run/data/yolo_\w+/(train|val)/")

CHECKPOINTS = ["orvane_bb/train/weights/best.pt", "orvane_bb/train/weights/last.pt",
               "orvane_polygon/train/weights/best.pt", "orvane_polygon/train/weights/last.pt",
               "orvane_keypoint/best_seg.pt", "orvane_polyline/best_seg.pt", "orvane_tag/best.pt"]


def train(out, tmpdir):
    argv = [program("orvane"), "train", "--dataset", os.path.join(SAMPLE, "annotations.xml"), "--images",
            os.path.join(SAMPLE, "images"), "--output", str(out), "--device", "cpu", "--batch", "2"]
    for knob in KNOBS:
        argv += ["--set", knob]
    env = dict(os.environ, OMP_NUM_THREADS="2", TMPDIR=str(tmpdir))
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]


def entries(folder):
    """Every entry under the folder, links not followed: path -> ("link", text), ("folder",) or ("file", mode)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, folder)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("folder",)
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode))
    return out


def test_a_second_run_keeps_every_mode_and_every_link(tmp_path):
    run, elsewhere, tmpdir = tmp_path / "run", tmp_path / "elsewhere", tmp_path / "tmp"
    elsewhere.mkdir()
    tmpdir.mkdir()
    train(run, tmpdir)
    for rel in ["orvane_model.pt"] + CHECKPOINTS:
        assert (run / rel).is_file(), rel

    # The bundle kept elsewhere and a checkpoint in another folder of the run (a
    # checkpoint is packed only from inside it), reached through relative links.
    os.rename(run / "orvane_model.pt", elsewhere / "model.pt")
    os.symlink("../elsewhere/model.pt", run / "orvane_model.pt")
    (run / "kept").mkdir()
    os.rename(run / "orvane_tag" / "best.pt", run / "kept" / "tag_best.pt")
    os.symlink("../kept/tag_best.pt", run / "orvane_tag" / "best.pt")
    for folder in (run, elsewhere):
        for dirpath, _, filenames in os.walk(folder):
            for name in filenames:
                path = os.path.join(dirpath, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o600)
    before = entries(tmp_path)
    targets = [elsewhere / "model.pt", run / "kept" / "tag_best.pt"]
    first = [t.read_bytes() for t in targets]

    train(run, tmpdir)
    after = entries(tmp_path)
    # The same files, modes and links: nothing widened, no link replaced, no temporary file left. The YOLO
    # datasets' split folders are made afresh by every run (their images keep their source's mode).
    kept = [p for p in after if not REMADE.match(p)]
    assert {p: after[p] for p in kept if after[p] != before.get(p)} == {}
    assert set(after) == set(before)
    files = [p for p in kept if after[p][0] == "file"]
    assert set(["elsewhere/model.pt", "run/kept/tag_best.pt"] + ["run/" + c for c in CHECKPOINTS[:-1]]) <= set(files)
    assert {p: after[p] for p in files if after[p] != ("file", 0o600)} == {}
    # The files the links name hold the second run's models.
    assert [t.read_bytes() != earlier for t, earlier in zip(targets, first)] == [True, True]
    payload = bundle.load_bundle(str(run / "orvane_model.pt"))
    assert payload["files"]["orvane_tag/best.pt"] == (run / "kept" / "tag_best.pt").read_bytes()
