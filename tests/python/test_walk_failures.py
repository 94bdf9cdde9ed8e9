"""What a new user walking the README meets when a step goes wrong: the
command ends with status 1 and one line saying why (help with status 0),
and what it found stays as it was."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from infer_fixture_util import make_run, program, write_bmp
from orvane_engine import Orvane, api
from orvane_infer import OrvaneModel, signing

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")
KNOWN = " (the tasks are bbox, polygon, keypoint, polyline, tag)"


def snapshot(folder):
    """Every file under `folder` (relative name -> bytes); links by their target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[rel] = f.read()
            else:
                out[rel] = "folder"
    return out


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = tmp_path_factory.mktemp("walk")
    signing.generate_keypair(str(w / "me"))
    bundle = make_run(w / "run", "--fixed", "--only", "tag")
    (w / "ann.json").write_text('{"images": [], "annotations": []}')
    (w / "empty.xml").write_text("")
    (w / "empty").mkdir()
    (w / "large").mkdir()
    write_bmp(w / "large" / "a.bmp", np.full((20, 30, 3), 50, np.uint8))
    # An earlier prediction's exports, which a prediction that reads no image leaves alone.
    (w / "pred" / "annotated").mkdir(parents=True)
    (w / "pred" / "predictions_cvat.xml").write_text("earlier cvat")
    (w / "pred" / "predictions_coco.json").write_text("earlier coco")
    (w / "pred" / "annotated" / "a.jpg").write_text("earlier drawing")
    (w / "demo").mkdir()
    (w / "demo" / "notes.txt").write_text("the user's notes")
    return w


def train(*more):
    return ["orvane", "train", "--dataset", os.path.join(SAMPLE, "annotations.xml"), "--images",
            os.path.join(SAMPLE, "images"), "--output", "{w}/out", "--device", "cpu", *more]


def predict(source):
    return ["orvane", "predict", "--model", "{w}/run/orvane_model.pt", "--source", source, "--output", "{w}/pred",
            "--allow-unsigned", "--device", "cpu"]


ANN = os.path.join(SAMPLE, "annotations.xml")
OFF = ["--set", "TRAIN_BBOX=false", "--set", "TRAIN_POLYGON=false", "--set", "TRAIN_KEYPOINT=false", "--set",
       "TRAIN_POLYLINE=false", "--set", "TRAIN_TAG=false"]
PUB_REFUSAL = ("ValueError: refusing to sign with '{w}/me.pub': its name ends in .pub, as orvane keys generate "
               "names a public key; sign with the private key '{w}/me'")

# argv ("{w}" is the world folder), extra environment, the last line of
# standard error, and how the command ended: "alone" (refused before it
# did anything: that line is all it wrote), "quiet" (nothing on standard
# output; warnings before the line), "loud" (its lines on standard output)
# or "run" (the training run's log on standard output, its run folder
# written).
CASES = {
    "demo into a folder it did not make": (
        ["bash", os.path.join(ROOT, "scripts", "demo")], {"ORVANE_DEMO_OUT": "{w}/demo"},
        "demo: refusing to use {w}/demo: it is not empty and the demo did not make it (no .orvane-demo in it); "
        "name a new or empty folder with ORVANE_DEMO_OUT", "alone"),
    "unknown task": (train("--tasks", "tga"), {}, "--tasks: unknown task 'tga'" + KNOWN, "alone"),
    "no annotations in the format given": (
        ["orvane", "train", "--dataset", "{w}/ann.json", "--images", "{w}/empty", "--output", "{w}/out",
         "--format", "COCO"], {},
        "No model produced: no annotations found in {w}/ann.json read as COCO (the format given; leave it out to "
        "have it detected)", "run"),
    # A format the dataset is not: refused before anything is written, naming what it is detected as.
    "no annotations in a format the dataset is not": (
        train("--format", "voc"), {},
        "ValueError: --format: no annotations found in %s read as voc; %s is detected as cvat: leave the format out "
        "to have it detected" % (ANN, ANN), "alone"),
    "every head switched off": (
        train(*OFF), {},
        "No model produced: no head to train: the dataset's annotations are bbox, polygon, keypoint, polyline, tag, "
        "and every head is switched off (the TRAIN_* settings, which --tasks sets)", "run"),
    "XML read as COCO": (
        train("--format", "coco"), {},
        "ValueError: --format: COCO: cannot read %s as COCO JSON: Expecting value: line 1 column 1 (char 0); %s is "
        "detected as cvat: leave the format out to have it detected" % (ANN, ANN), "alone"),
    "JSON read as CVAT": (
        ["orvane", "train", "--dataset", "{w}/ann.json", "--images", "{w}/empty", "--output", "{w}/out",
         "--format", "cvat"], {},
        "ValueError: --format: CVAT: cannot read {w}/ann.json as CVAT XML: syntax error: line 1, column 0; "
        "{w}/ann.json is detected as coco: leave the format out to have it detected", "alone"),
    "no format": (
        train("--format", "pascal"), {},
        "ValueError: --format: Unknown dataset format 'pascal' \u2014 expected one of ['cvat', 'coco', 'yolo', "
        "'voc', 'labelme']; %s is detected as cvat: leave the format out to have it detected" % ANN, "alone"),
    "sign with the public key": (
        ["orvane", "sign", "{w}/run/orvane_model.pt", "--key", "{w}/me.pub", "--out", "{w}/signed.pt"], {},
        PUB_REFUSAL, "alone"),
    "train signing with the public key": (train("--sign-key", "{w}/me.pub"), {}, PUB_REFUSAL, "alone"),
    "predict on an empty folder": (
        predict("{w}/empty"), {}, "nothing to predict: {w}/empty holds no image file; nothing was written to {w}/pred",
        "quiet"),
    "predict on images above the pixel limit": (
        predict("{w}/large"), {"ORVANE_MAX_IMAGE_PIXELS": "100"},
        "nothing to predict: none of the 1 image file(s) of {w}/large could be read (each is named above); nothing "
        "was written to {w}/pred", "quiet"),
    # The neighbours: the batch tester on images it cannot read, the merge
    # tool on empty files.
    "test on images above the pixel limit": (
        ["orvane-test", "--images", "{w}/large", "--output", "{w}/pred"],
        {"ORVANE_MAX_IMAGE_PIXELS": "100", "SAVE_DIR": "{w}/run"},
        "  ERROR: none of the 1 image(s) in {w}/large could be read; the files in {w}/pred are left as they were",
        "loud"),
    "merge empty files": (
        ["orvane-merge-xml", "{w}/empty.xml", "{w}/empty.xml", "--out", "{w}/merged.xml"], {},
        "ValueError: cannot read {w}/empty.xml as CVAT XML: no element found: line 1, column 0", "loud"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_failed_step_ends_with_status_1_and_changes_nothing(world, case):
    argv, env, last, ended = CASES[case]
    w = str(world)
    last = last.format(w=w)
    argv = [a.format(w=w) for a in argv]
    if argv[0].startswith("orvane"):
        argv[0] = program(argv[0])
    env = dict(os.environ, OMP_NUM_THREADS="1", ORVANE_DEMO_NO_BUILD="1", **{k: v.format(w=w) for k, v in env.items()})
    before = snapshot(world)
    try:
        r = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=w, timeout=600)
        assert r.returncode == 1, (r.stdout[-2000:], r.stderr[-2000:])
        assert r.stderr.splitlines()[-1] == last, r.stderr
        if ended == "alone":
            assert (r.stdout, r.stderr) == ("", last + "\n")
        if ended == "quiet":
            assert r.stdout == ""
        # What the command found stays as it was; a run that read its dataset
        # leaves its run folder (log, summary) beside it.
        after = snapshot(world)
        assert {k: v for k, v in after.items() if not k.startswith("out")} == before
        assert (ended == "run") == ("out" in after)
    finally:
        shutil.rmtree(world / "out", ignore_errors=True)


def test_the_python_calls(world, tmp_path, monkeypatch, fresh_config):
    monkeypatch.chdir(tmp_path)
    # tasks= reads the command line's text as it does: one reader for both.
    shortcuts = dict(epochs=None, batch=None, imgsz=None, amp=None, device=None, fmt=None, overrides={})
    assert api._build_overrides(tasks=" Tag,bbox", **shortcuts) == api._build_overrides(tasks=["tag", "BBOX"],
                                                                                       **shortcuts)
    assert api._build_overrides(tasks=("tag", "bbox"), **shortcuts) == {
        "TRAIN_BBOX": True, "TRAIN_POLYGON": False, "TRAIN_KEYPOINT": False, "TRAIN_POLYLINE": False,
        "TRAIN_TAG": True}
    for tasks, message in (("bbox,tga", "unknown task 'tga'" + KNOWN),
                           (["Tag", "boxes"], "unknown task 'boxes'" + KNOWN)):
        with pytest.raises(ValueError) as e:
            Orvane().train(ANN, os.path.join(SAMPLE, "images"), output="out", tasks=tasks)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="^a task name must be a str, not 'int'$"):
        Orvane().train(ANN, os.path.join(SAMPLE, "images"), output="out", tasks=["tag", 1])
    # Signing with the public half refuses before anything is written.
    pub = str(world / "me.pub")
    message = PUB_REFUSAL.format(w=world)[len("ValueError: "):]
    with pytest.raises(ValueError) as e:
        Orvane().train(ANN, os.path.join(SAMPLE, "images"), output="out", sign_key=pub)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        signing.sign_payload({"format": "orvane-bundle/v1", "files": {}}, pub)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []
    # From Python a prediction that reads no image is an empty result, which
    # saves as asked; the command line refuses it (above).
    assert len(OrvaneModel(str(world / "run"), device="cpu").predict(str(world / "empty"))) == 0
    # A run that plans no head returns None, its log saying why.
    assert Orvane().train(str(world / "ann.json"), str(world / "empty"), output="out", format="coco",
                          log=lambda _: None) is None
    assert not (tmp_path / "out" / "orvane_model.pt").exists()
    # A format the dataset is not is refused before anything is written.
    shutil.rmtree(tmp_path / "out")
    with pytest.raises(ValueError) as e:
        Orvane().train(ANN, os.path.join(SAMPLE, "images"), output="out", format="voc", log=lambda _: None)
    assert str(e.value) == ("format: no annotations found in %s read as voc; %s is detected as cvat: leave the "
                            "format out to have it detected" % (ANN, ANN))
    assert list(tmp_path.iterdir()) == []


def program_names():
    return sorted(n[:-4] for layer in ("engine", "infer") for n in os.listdir(os.path.join(ROOT, "apps", layer))
                  if n.endswith(".cpp"))


@pytest.mark.parametrize("name", program_names())
@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_every_program_takes_help_and_touches_nothing(name, flag, tmp_path):
    env = dict(os.environ, OMP_NUM_THREADS="1", DATASET_PATH=str(tmp_path / "none"), IMG_DIR=str(tmp_path / "none"),
               SAVE_DIR="save", TEST_OUTPUT_DIR="tested")
    r = subprocess.run([program(name), flag], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("usage: " + name + " "), r.stdout[:300]
    assert list(tmp_path.iterdir()) == []
