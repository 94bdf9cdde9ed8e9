"""Training again into the same run folder replaces every output as an
overwrite would: a folder whose files the user made owner-only stays so (the
bundle and every checkpoint included), and a bundle or checkpoint that is a
symbolic link stays a link whose target gets the new model.

Where a written output lands is the kernel's decision, as for the host's
open(path, "w"): each link form is written by a command and by the host's
open side by side, and both succeed or fail alike and leave the same
folders. A set-user-ID file of another owner is replaced with its
permission bits only, and every name the file system takes is writable."""
import os
import re
import stat
import subprocess

import numpy as np
import pytest

from orvane_infer import bundle
from infer_fixture_util import make_run, program, write_bmp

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


def entries(folder, with_bytes=False):
    """Every entry under the folder, links not followed: path -> ("link", text), ("folder",) or ("file", mode),
    and the file's bytes after its mode where with_bytes."""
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
            elif with_bytes:
                with open(path, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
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


# ---- where a written output lands: the kernel decides, as for open(path, "w") ----
XML_A = ("<annotations><version>1.1</version><image id='0' name='x.jpg' width='4' height='4'>"
         "<box label='car' xtl='0' ytl='0' xbr='1' ybr='1'/></image></annotations>")
XML_B = ("<annotations><version>1.1</version><image id='0' name='y.jpg' width='4' height='4'>"
         "<tag label='night'/></image></annotations>")


def _file(top, rel, mode=0o640):
    p = top / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(b"old")
    os.chmod(p, mode)


# What stands at run/out before the write (run/ and elsewhere/ exist); the output's path.
LINK_FORMS = {
    "a relative link to a file": lambda t: (_file(t, "elsewhere/victim"), os.symlink("../elsewhere/victim",
                                                                                    t / "run/out")),
    "a link through a missing folder before '..'": lambda t: (_file(t, "run/victim"),
                                                              os.symlink("nope/../victim", t / "run/out")),
    "a link through a file before '..'": lambda t: (_file(t, "run/victim"), _file(t, "run/plain.txt"),
                                                    os.symlink("plain.txt/../victim", t / "run/out")),
    "a link through a folder before '..'": lambda t: (_file(t, "run/victim"), (t / "run/sub").mkdir(),
                                                      os.symlink("sub/../victim", t / "run/out")),
    "a link to a link to a file": lambda t: (_file(t, "elsewhere/victim"), os.symlink("victim", t / "elsewhere/mid"),
                                             os.symlink("../elsewhere/mid", t / "run/out")),
    "a dangling link": lambda t: os.symlink("../elsewhere/new", t / "run/out"),
    "a dangling link into a missing folder": lambda t: os.symlink("../missing/new", t / "run/out"),
    "a dangling link ending in '/'": lambda t: os.symlink("../elsewhere/new/", t / "run/out"),
    "a link to itself": lambda t: os.symlink("out", t / "run/out"),
    "a link to a folder": lambda t: os.symlink("../elsewhere", t / "run/out"),
    "a hard link's other name": lambda t: (_file(t, "elsewhere/victim"),
                                           os.link(t / "elsewhere/victim", t / "run/out")),
}


def _twin(base, form):
    top = base / form.replace(" ", "_").replace("'", "").replace("/", "slash")
    (top / "run").mkdir(parents=True)
    (top / "elsewhere").mkdir()
    LINK_FORMS[form](top)
    return top


def _host_open(top, data, other_top):
    """The host's overwrite of top/run/out: "ok", or its refusal's text naming other_top/run/out instead."""
    try:
        with open(top / "run/out", "wb") as f:
            f.write(data)
        return "ok"
    except OSError as e:
        return str(e).replace(str(top), str(other_top))


@pytest.fixture(scope="module")
def predicted(tmp_path_factory):
    from orvane_infer import OrvaneModel
    base = tmp_path_factory.mktemp("links")
    make_run(base / "run", "--fixed", "--only", "polygon_seg,tag")
    (base / "imgs").mkdir()
    write_bmp(base / "imgs" / "a.bmp", np.full((20, 30, 3), 50, np.uint8))
    results = OrvaneModel(str(base / "run"), device="cpu").predict(str(base / "imgs"))
    return results


def _merge_xml(tmp_path, out):
    (tmp_path / "a.xml").write_text(XML_A)
    (tmp_path / "b.xml").write_text(XML_B)
    r = subprocess.run([program("orvane-merge-xml"), str(tmp_path / "a.xml"), str(tmp_path / "b.xml"), "--out",
                        str(out)], capture_output=True, text=True)
    return r


@pytest.mark.parametrize("form", sorted(LINK_FORMS))
def test_merge_xml_out_lands_where_the_hosts_open_lands(tmp_path, form):
    host, ours = _twin(tmp_path / "host", form), _twin(tmp_path / "ours", form)
    r = _merge_xml(tmp_path, ours / "run/out")
    written = (ours / "run/out").read_bytes() if r.returncode == 0 else b""
    expected = _host_open(host, written, ours)
    if expected == "ok":
        assert r.returncode == 0, r.stderr
        assert written.startswith(b"<annotations>")
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert r.stderr.splitlines()[-1].endswith(": " + expected)
    tree, host_tree = entries(ours, with_bytes=True), entries(host, with_bytes=True)
    if form == "a hard link's other name":
        # Replaced whole, the output's name is a file of its own: its other name keeps the earlier bytes.
        assert tree.pop("elsewhere/victim") == ("file", 0o640, b"old")
        assert host_tree.pop("elsewhere/victim") == ("file", 0o640, written)
    assert tree == host_tree


@pytest.mark.parametrize("form", ["a relative link to a file", "a link through a missing folder before '..'",
                                  "a link through a file before '..'", "a dangling link",
                                  "a dangling link into a missing folder"])
def test_results_to_cvat_lands_where_the_hosts_open_lands(predicted, tmp_path, form):
    host, ours = _twin(tmp_path / "host", form), _twin(tmp_path / "ours", form)
    try:
        predicted.to_cvat(str(ours / "run/out"))
        outcome = "ok"
    except OSError as e:
        outcome = str(e)
    written = (ours / "run/out").read_bytes() if outcome == "ok" else b""
    assert outcome == _host_open(host, written, ours)
    assert entries(ours, with_bytes=True) == entries(host, with_bytes=True)


def test_a_set_user_id_file_of_another_owner_is_replaced_with_its_permission_bits_only(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file to another owner")
    out = tmp_path / "merged.xml"
    out.write_bytes(b"<earlier/>")
    os.chown(out, 65534, 65534)
    os.chmod(out, 0o6755)
    r = _merge_xml(tmp_path, out)
    assert r.returncode == 0, r.stderr
    st = os.stat(out)
    assert (oct(st.st_mode & 0o7777), st.st_uid, st.st_gid) == (oct(0o755), 0, 0)


CJK = "\u6f22"  # 3 bytes in UTF-8


LONG_NAMES = ["a" * n for n in range(250, 256)] + [CJK * 84, CJK * 85, "a" + CJK * 84, "ab" + CJK * 84]


@pytest.mark.parametrize("name", LONG_NAMES, ids=["%d bytes, %d characters" % (len(n.encode()), len(n))
                                                  for n in LONG_NAMES])
def test_merge_xml_writes_every_name_the_file_system_takes(tmp_path, name):
    out = tmp_path / "out" / name
    out.parent.mkdir()
    with open(out, "w"):  # the host's open takes it
        pass
    for earlier in (False, True):
        if not earlier:
            os.unlink(out)
        r = _merge_xml(tmp_path, out)
        assert r.returncode == 0, r.stderr
        assert out.read_bytes().startswith(b"<annotations>")
        assert os.listdir(out.parent) == [name]


def test_predict_writes_the_drawing_of_an_image_named_by_250_bytes(tmp_path):
    """82 three-byte characters and ".bmp": the drawing's name, 250 bytes, is one the file system takes."""
    model = make_run(tmp_path / "run", "--fixed", "--only", "polygon_seg,tag")
    imgs = tmp_path / "imgs"
    imgs.mkdir()
    long_stem = CJK * 82
    for stem in (long_stem, "short"):
        write_bmp(imgs / (stem + ".bmp"), np.full((20, 30, 3), 50, np.uint8))
    out = tmp_path / "out"
    r = subprocess.run([program("orvane-infer"), "predict", "--model", model, "--source", str(imgs), "--output",
                        str(out), "--allow-unsigned", "--device", "cpu"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(out)) == ["annotated", "predictions_coco.json", "predictions_cvat.xml"]
    assert sorted(os.listdir(out / "annotated")) == sorted([long_stem + ".jpg", "short.jpg"])
