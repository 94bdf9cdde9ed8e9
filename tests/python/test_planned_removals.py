"""What a training run empties is judged with what it writes, before anything is written: a folder of the box or
polygon head's YOLO export (`data/yolo_bbox/train/images` and the like) that holds or reaches an input of the run
(its images folder, its dataset file, the lists and label files of a data.yaml, a hard link to an image) is refused
in one line with status 1, and every file stays as it was, from the command line in both process modes and from
Python. A run folder another run holds is refused naming the holder and the way to choose another folder on each
channel."""
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys

import pytest

import orvane_engine
from infer_fixture_util import build_dir, make_run, program, write_flat_bmps

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")
TAIL = "; choose another output folder"
# The smallest YOLO run, should a case not be refused.
TINY = ["--epochs", "1", "--imgsz", "32", "--set", "NUM_WORKERS=0"]
MODES = [("in one process", {}, {}), ("in a child per head", {"ORVANE_TASK_SUBPROCESS": "1"}, {"task_subprocess": True})]


def tree(folder):
    """Every entry below `folder` (links not followed): a file's digest, a link's text, None for a folder."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                out[os.path.relpath(path, folder)] = "-> " + os.readlink(path)
            elif name in files:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[os.path.relpath(path, folder)] = None
    return out


def earlier_export(run, head="yolo_bbox"):
    """What an earlier run's export left: a file in each folder the next export empties."""
    for part in ("train", "val"):
        for kind in ("images", "labels"):
            folder = run / "data" / head / part / kind
            folder.mkdir(parents=True, exist_ok=True)
            (folder / ("old." + ("png" if kind == "images" else "txt"))).write_bytes(b"an earlier export")


def yolo_layout(root, images):
    """A YOLO dataset of the sample images under `root`: images/, labels/ (one box each)."""
    (root / "images").mkdir(parents=True, exist_ok=True)
    (root / "labels").mkdir(parents=True, exist_ok=True)
    for name in sorted(os.listdir(images)):
        shutil.copy(os.path.join(images, name), root / "images" / name)
        (root / "labels" / (os.path.splitext(name)[0] + ".txt")).write_text("0 0.5 0.5 0.25 0.25\n")


# Each case: (the run's argv pieces and Python keywords made in tmp_path, the folder refused, relative to the run
# folder, and the parts the refusal may name: each input it holds is one of these).
def images_in_the_export(tmp_path, run):
    earlier_export(run)
    images = run / "data" / "yolo_bbox" / "train" / "images"
    for name in os.listdir(os.path.join(SAMPLE, "images")):
        shutil.copy(os.path.join(SAMPLE, "images", name), images / name)
    return (os.path.join(SAMPLE, "annotations.xml"), str(images), "bbox", "data/yolo_bbox/train/images",
            {"a file of the images folder of this run", "an image of the dataset of this run"})


def dataset_in_the_export(tmp_path, run):
    earlier_export(run)
    dataset = run / "data" / "yolo_bbox" / "val" / "labels" / "my_annotations.xml"
    shutil.copy(os.path.join(SAMPLE, "annotations.xml"), dataset)
    return (str(dataset), os.path.join(SAMPLE, "images"), "bbox", "data/yolo_bbox/val/labels",
            {"the dataset of this run", "a file of the dataset of this run"})


def a_hard_link_to_an_image(tmp_path, run):
    earlier_export(run)
    data = tmp_path / "data"
    shutil.copytree(SAMPLE, data)
    os.link(data / "images" / "img_03.png", run / "data" / "yolo_bbox" / "val" / "images" / "kept.png")
    return (str(data / "annotations.xml"), str(data / "images"), "bbox", "data/yolo_bbox/val/images",
            {"a file of the images folder of this run", "an image of the dataset of this run"})


def polygon_images_in_the_export(tmp_path, run):
    earlier_export(run, "yolo_polygon")
    images = run / "data" / "yolo_polygon" / "val" / "images"
    for name in os.listdir(os.path.join(SAMPLE, "images")):
        shutil.copy(os.path.join(SAMPLE, "images", name), images / name)
    return (os.path.join(SAMPLE, "annotations.xml"), str(images), "polygon", "data/yolo_polygon/val/images",
            {"a file of the images folder of this run", "an image of the dataset of this run"})


def yaml_lists_in_the_export(tmp_path, run):
    earlier_export(run)
    data = tmp_path / "yolo"
    yolo_layout(data, os.path.join(SAMPLE, "images"))
    lists = run / "data" / "yolo_bbox" / "train" / "labels"
    names = sorted(os.listdir(data / "images"))
    (lists / "train.txt").write_text("".join(str(data / "images" / n) + "\n" for n in names[:-1]))
    (lists / "val.txt").write_text(str(data / "images" / names[-1]) + "\n")
    (data / "data.yaml").write_text("path: %s\ntrain: %s\nval: %s\nnames: ['thing']\n" % (
        data, lists / "train.txt", lists / "val.txt"))
    return (str(data / "data.yaml"), str(data / "images"), "bbox", "data/yolo_bbox/train/labels",
            {"a file of the dataset of this run"})


def an_earlier_export_as_the_dataset(tmp_path, run):
    export = run / "data" / "yolo_bbox"
    for part, names in (("train", ["img_00.png", "img_01.png", "img_02.png"]), ("val", ["img_03.png"])):
        yolo_layout(export / part, tmp_path / "none")
        for name in names:
            shutil.copy(os.path.join(SAMPLE, "images", name), export / part / "images" / name)
            (export / part / "labels" / (name[:-4] + ".txt")).write_text("0 0.5 0.5 0.25 0.25\n")
    (export / "dataset.yaml").write_text(
        "path : \"%s\"\ntrain: train/images\nval  : val/images\n\nnc   : 1\nnames: ['thing']\n" % export)
    return (str(export / "dataset.yaml"), str(export), "bbox", None,
            {"a file of the dataset of this run", "a file of the images folder of this run",
             "an image of the dataset of this run", "the dataset of this run"})


CASES = [images_in_the_export, dataset_in_the_export, a_hard_link_to_an_image, polygon_images_in_the_export,
         yaml_lists_in_the_export, an_earlier_export_as_the_dataset]

REFUSED = re.compile(r"refusing to empty '(?P<folder>[^']*)': it holds '(?P<input>[^']*)', (?P<role>[^;]*)" + TAIL)


def check_refusal(text, run, folder, roles):
    m = REFUSED.fullmatch(text)
    assert m, text
    if folder is not None:
        assert m["folder"] == str(run / folder), text
    else:
        assert m["folder"].startswith(str(run / "data" / "yolo_bbox") + "/"), text
    assert m["role"] in roles, text


@pytest.mark.parametrize("mode,env,kwargs", MODES, ids=[m[0] for m in MODES])
@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_a_run_refuses_to_empty_a_folder_that_holds_an_input(tmp_path, case, mode, env, kwargs):
    (tmp_path / "none").mkdir()
    run = tmp_path / "run"
    run.mkdir()
    dataset, images, task, folder, roles = case(tmp_path, run)
    watched = {"run": run, "data": tmp_path / "data", "yolo": tmp_path / "yolo"}
    before = {k: tree(v) for k, v in watched.items()}

    argv = [program("orvane"), "train", "--dataset", dataset, "--images", images, "--output", str(run), "--device",
            "cpu", "--tasks", task, *TINY]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=600, env=dict(os.environ, **env))
    assert (r.returncode, r.stdout) == (1, ""), r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stderr.endswith("\n") and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("ValueError: "), r.stderr
    check_refusal(r.stderr[len("ValueError: "):-1], run, folder, roles)
    assert {k: tree(v) for k, v in watched.items()} == before

    with pytest.raises(ValueError) as e:
        orvane_engine.Orvane().train(dataset, images, output=str(run), tasks=[task], device="cpu", epochs=1,
                                     imgsz=32, NUM_WORKERS=0, **kwargs)
    check_refusal(str(e.value), run, folder, roles)
    assert {k: tree(v) for k, v in watched.items()} == before


def test_a_link_to_the_images_in_the_export_is_refused_and_stays(tmp_path):
    # A link of the user's inside the export that leads to one of the run's images: the run would remove the
    # user's link; it is refused, the link and the image stay.
    run = tmp_path / "run"
    earlier_export(run)
    data = tmp_path / "data"
    shutil.copytree(SAMPLE, data)
    link = run / "data" / "yolo_bbox" / "train" / "labels" / "see.png"
    os.symlink(data / "images" / "img_01.png", link)
    before = tree(run), tree(data)
    r = subprocess.run([program("orvane"), "train", "--dataset", str(data / "annotations.xml"), "--images",
                        str(data / "images"), "--output", str(run), "--device", "cpu", "--tasks", "bbox", *TINY],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 1, r.stdout[-3000:] + r.stderr[-3000:]
    check_refusal(r.stderr.splitlines()[-1][len("ValueError: "):], run, "data/yolo_bbox/train/labels",
                  {"a file of the images folder of this run", "an image of the dataset of this run"})
    assert (tree(run), tree(data)) == before


@pytest.mark.parametrize("mode,env,kwargs", MODES, ids=[m[0] for m in MODES])
def test_an_export_that_holds_no_input_is_emptied_and_written_again(tmp_path, mode, env, kwargs):
    # The honest neighbour: the images folder is the run folder, which holds the earlier export (copies of the
    # images, not the images): the run empties and writes it again, and the images stay.
    here = tmp_path / "here"
    shutil.copytree(os.path.join(SAMPLE, "images"), here)
    shutil.copy(os.path.join(SAMPLE, "annotations.xml"), here / "annotations.xml")
    images = {n: tree(here)[n] for n in os.listdir(here)}
    argv = [program("orvane"), "train", "--dataset", "annotations.xml", "--images", ".", "--output", ".",
            "--device", "cpu", "--tasks", "bbox", *TINY]
    for attempt in (1, 2):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=900, cwd=here, env=dict(os.environ, **env))
        assert r.returncode == 0, "run %d: %s" % (attempt, r.stdout[-3000:] + r.stderr[-3000:])
        assert os.listdir(here / "data" / "yolo_bbox" / "train" / "images")
    assert {n: tree(here)[n] for n in images} == images


# ---- a run folder another run holds ----

def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


PIPELINE_TEXT = "set SAVE_DIR to another folder"

CHILD_TRAIN = r"""
import sys
from orvane_engine import Orvane
try:
    Orvane().train(sys.argv[1], sys.argv[2], output=sys.argv[3], tasks=["tag"], device="cpu")
except RuntimeError as e:
    print(e)
"""


def test_each_channel_is_told_what_holds_the_folder_and_how_to_choose_another(tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    (run / "kept.txt").write_text("mine")
    dataset, images = os.path.join(SAMPLE, "annotations.xml"), os.path.join(SAMPLE, "images")
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir(), "python"))
    for k in ("SAVE_DIR", "DATASET_PATH", "IMG_DIR"):
        env.pop(k, None)
    held = os.open(run, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        holder = "another run (process %d, %s)" % (os.getpid(), comm(os.getpid()))
        before = tree(run)
        said = "%s is writing into %s; wait for it to end, or " % (holder, run)

        cli = subprocess.run([program("orvane"), "train", "--dataset", dataset, "--images", images, "--output",
                              str(run), "--tasks", "tag", "--device", "cpu"], capture_output=True, text=True,
                             env=env, timeout=300)
        assert (cli.returncode, cli.stderr) == (1, "RuntimeError: " + said + "pass another --output\n"), cli.stderr

        pipeline = subprocess.run([program("orvane-train-pipeline")], capture_output=True, text=True, timeout=300,
                                  env=dict(env, DATASET_PATH=dataset, IMG_DIR=images, SAVE_DIR=str(run),
                                           TRAIN_BBOX="false", TRAIN_POLYGON="false", TRAIN_KEYPOINT="false",
                                           TRAIN_POLYLINE="false"))
        assert pipeline.returncode == 1, pipeline.stdout[-2000:] + pipeline.stderr[-2000:]
        assert pipeline.stderr.splitlines()[-1] == "RuntimeError: " + said + PIPELINE_TEXT

        python = subprocess.run([sys.executable, "-c", CHILD_TRAIN, dataset, images, str(run)], capture_output=True,
                                text=True, env=env, timeout=300)
        assert python.stdout.splitlines()[-1] == said + "pass another output=", python.stdout + python.stderr

        # In this very process (a run on another thread, say).
        with pytest.raises(RuntimeError) as e:
            orvane_engine.Orvane().train(dataset, images, output=str(run), tasks=["tag"], device="cpu")
        assert str(e.value) == "another run in this process is writing into %s; wait for it to end, or pass " \
                               "another output=" % run

        bundle = make_run(tmp_path / "bundle_run", "--fixed", "--only", "tag")
        tester = subprocess.run([program("orvane-test"), "--images", images, "--output", str(run),
                                 "--allow-unsigned"], capture_output=True, text=True, timeout=300,
                                env=dict(env, ORVANE_BUNDLE=bundle, SAVE_DIR=str(tmp_path / "save")))
        assert tester.returncode == 1, tester.stderr
        assert tester.stderr.splitlines()[-1] == "  ERROR: " + said + "pass another --output."
        assert tree(run) == before
    finally:
        os.close(held)
