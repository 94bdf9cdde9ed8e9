"""No command writes over one of its own inputs: every output name is compared with the command's inputs as the
file it leads to (device and inode once the kernel followed every link), so a symbolic link, a hard link or a
linked folder at an output's name that reaches the model, the dataset, an image or a key is refused with status 1
(Python: ValueError) naming both, and nothing is written. Also: a checkpoint the bundle could not pack fails the run
before training instead of leaving its head out, and one drawing whose name the file system refuses never ends a
prediction run."""
import hashlib
import os
import shutil
import subprocess
import sys

import pytest

import orvane_engine
from orvane_infer import OrvaneModel, bundle
from infer_fixture_util import make_run, program, write_flat_bmps

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")
TAIL = "; choose another output folder"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A run folder of one tag head, its bundle, and a folder of two images."""
    root = tmp_path_factory.mktemp("world")
    bundle = make_run(root / "run", "--fixed", "--only", "tag")
    src = write_flat_bmps(root / "src", (8, 8), {"a.bmp": 1, "b.bmp": 2})
    return {"bundle": bundle, "run": str(root / "run"), "src": src}


def refusal(output, target, role):
    """The message refusing to write `output` over the input `target`, `role` its part in the command."""
    return "refusing to write %r: it would replace %r, %s%s" % (str(output), target, role, TAIL)


def assert_refused(r, message):
    """A native program's refusal: status 1, `message` the last line of its standard error, nothing written to its
    standard output."""
    assert r.returncode == 1, r.stdout[-2000:] + r.stderr[-2000:]
    assert r.stderr.splitlines()[-1] == message
    assert r.stdout == ""


def soft(target, at):
    os.symlink(target, at)


def hard(target, at):
    os.link(target, at)


# (case, output name under the output folder, the input it leads to, how, the input's part in the message)
PREDICT_CASES = [
    ("coco is a link to the bundle", "predictions_coco.json", "bundle", soft, "the model bundle of this prediction"),
    ("cvat is a hard link to the bundle", "predictions_cvat.xml", "bundle", hard,
     "the model bundle of this prediction"),
    ("a drawing is a link to another image", "annotated/a.jpg", "src/b.bmp", soft,
     "an input image of this prediction"),
    ("cvat is a hard link to an image", "predictions_cvat.xml", "src/a.bmp", hard,
     "an input image of this prediction"),
    ("coco is a link to a file of the model folder", "predictions_coco.json", "run/orvane_tag/tag_names.json", soft,
     "a file of the model folder of this prediction"),
]


def input_path(world, which):
    if which == "bundle":
        return world["bundle"]
    first, rest = which.split("/", 1)
    return os.path.join(str(world[first]), rest)


def model_for(world, which):
    return world["run"] if which.startswith("run/") else world["bundle"]


def prepare(world, tmp_path, name, which, how):
    out = tmp_path / "out"
    (out / "annotated").mkdir(parents=True)
    target = input_path(world, which)
    how(target, out / name)
    return out, target


@pytest.mark.parametrize("entry", [["orvane-infer", "predict"], ["orvane", "predict"]], ids=["orvane-infer", "orvane"])
@pytest.mark.parametrize("case,name,which,how,role", PREDICT_CASES, ids=[c[0] for c in PREDICT_CASES])
def test_native_predict_refuses_an_output_that_is_an_input(world, tmp_path, entry, case, name, which, how, role):
    out, target = prepare(world, tmp_path, name, which, how)
    before = digest(target)
    r = subprocess.run([program(entry[0]), entry[1], "--model", model_for(world, which), "--source",
                        str(world["src"]), "--output", str(out), "--allow-unsigned", "--device", "cpu"],
                       capture_output=True, text=True)
    assert_refused(r, refusal(out / name, target, role))
    assert digest(target) == before
    # Nothing written: only what the test made is there.
    assert sorted(os.listdir(out)) == sorted(["annotated"] + ([name] if "/" not in name else []))
    assert os.listdir(out / "annotated") == ([os.path.basename(name)] if name.startswith("annotated/") else [])


@pytest.mark.parametrize("case,name,which,how,role", PREDICT_CASES, ids=[c[0] for c in PREDICT_CASES])
def test_results_save_refuses_an_output_that_is_an_input(world, tmp_path, case, name, which, how, role):
    out, target = prepare(world, tmp_path, name, which, how)
    before = digest(target)
    m = OrvaneModel(model_for(world, which), device="cpu")
    r = m.predict(str(world["src"]))
    message = refusal(out / name, target, role)
    with pytest.raises(ValueError) as e:
        r.save(str(out))
    assert str(e.value) == message
    assert digest(target) == before
    assert not (out / "annotated" / "b.jpg").exists()
    # The exports named alone are refused the same way.
    if name == "predictions_cvat.xml":
        with pytest.raises(ValueError, match="it would replace"):
            r.to_cvat(str(out / name))
    if name == "predictions_coco.json":
        with pytest.raises(ValueError, match="it would replace"):
            r.to_coco(str(out / name))
    assert digest(target) == before


def test_links_that_reach_no_input_are_written_through(world, tmp_path):
    # A dangling link is no input, a link to a file elsewhere is an ordinary output: both written through.
    out = tmp_path / "out"
    out.mkdir()
    elsewhere = tmp_path / "elsewhere.json"
    elsewhere.write_text("old")
    os.symlink(str(elsewhere), out / "predictions_coco.json")
    os.symlink(str(tmp_path / "missing.xml"), out / "predictions_cvat.xml")
    r = subprocess.run([program("orvane-infer"), "predict", "--model", world["bundle"], "--source",
                        str(world["src"]), "--output", str(out), "--allow-unsigned", "--device", "cpu"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert os.path.islink(out / "predictions_coco.json") and elsewhere.read_text().startswith("{")
    assert (tmp_path / "missing.xml").read_text().startswith("<?xml")


def deep_folder(base, length):
    """A folder under `base` whose path is `length` bytes long, made of names the file system takes."""
    path = str(base)
    while len(path) < length - 251:
        path = os.path.join(path, "d" * 250)
    path = os.path.join(path, "e" * (length - len(path) - 1))
    os.makedirs(path)
    return path


def test_a_drawing_the_file_system_refuses_never_ends_the_run(world, tmp_path):
    # The drawing of a long-named image in a deep output folder has a path longer than the kernel takes
    # (ENAMETOOLONG), while the exports and the other drawings fit; a folder standing at a drawing's name
    # (EISDIR) is that drawing's own fault too. Both are named and counted, and the exports hold every image.
    long_name = "\u6f22" * 66 + ".bmp"  # 202 bytes of UTF-8
    src = write_flat_bmps(tmp_path / "src", (8, 8), {long_name: 1, "short.bmp": 3, "taken.bmp": 4})

    def expect(out, stderr):
        long_drawing = os.path.join(out, "annotated", "\u6f22" * 66 + ".jpg")
        warnings = sorted(line for line in stderr.splitlines() if line.startswith("WARNING: the drawing of"))
        assert warnings == sorted([
            "WARNING: the drawing of %r was not written to %r: [Errno 36] File name too long" % (
                long_name, long_drawing),
            "WARNING: the drawing of 'taken.bmp' was not written to %r: [Errno 21] Is a directory" % os.path.join(
                out, "annotated", "taken.jpg")])
        assert sorted(os.listdir(os.path.join(out, "annotated"))) == ["short.jpg", "taken.jpg"]
        assert os.path.isdir(os.path.join(out, "annotated", "taken.jpg"))
        with open(os.path.join(out, "predictions_coco.json"), encoding="utf-8") as f:
            assert f.read().count('"file_name"') == 3
        with open(os.path.join(out, "predictions_cvat.xml"), encoding="utf-8") as f:
            assert f.read().count("<image ") == 3

    for entry in (["orvane-infer", "predict"], ["orvane", "predict"], None):
        out = deep_folder(tmp_path / (entry[0] if entry else "python"), 3950)
        os.makedirs(os.path.join(out, "annotated", "taken.jpg"))
        if entry is None:
            r = subprocess.run([sys.executable, "-c", SAVE_IN_CHILD, world["bundle"], str(src), out],
                               capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            expect(out, r.stderr)
            continue
        r = subprocess.run([program(entry[0]), entry[1], "--model", world["bundle"], "--source", str(src),
                            "--output", out, "--allow-unsigned", "--device", "cpu"],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("\n3 image(s), ") and r.stdout.endswith(
            ", 2 drawing(s) not written -> %s\n" % out)
        expect(out, r.stderr)


# Results.save from Python, in a child so that its warnings on standard error are read whole.
SAVE_IN_CHILD = """
import sys
from orvane_infer import OrvaneModel
OrvaneModel(sys.argv[1], device="cpu").predict(sys.argv[2]).save(sys.argv[3])
"""


# ---- training ----

def dataset_copy(tmp_path):
    data = tmp_path / "data"
    shutil.copytree(SAMPLE, data)
    return data


def train_argv(data, run, *extra):
    return [program("orvane"), "train", "--dataset", str(data / "annotations.xml"), "--images",
            str(data / "images"), "--output", str(run), "--device", "cpu", *extra]


def first_image(data):
    return str(data / "images" / sorted(os.listdir(data / "images"))[0])


# (case, output under the run folder, the input it leads to, how, the input's part in the message)
TRAIN_CASES = [
    ("the log is a link to the dataset", "master_train_log.txt", "annotations.xml", soft, "the dataset of this run"),
    ("the summary is a hard link to the dataset", "training_summary.json", "annotations.xml", hard,
     "the dataset of this run"),
    ("the bundle is a link to an image", "orvane_model.pt", "image", soft,
     "a file of the images folder of this run"),
    ("a checkpoint is a link to the dataset", "orvane_tag/best.pt", "annotations.xml", soft,
     "the dataset of this run"),
]


# How a run trains its heads: here, or each in a child process of its own, which must refuse exactly what this
# process refuses (the environment for orvane train, the keywords for Orvane.train).
MODES = [("in one process", {}, {}), ("in a child per head", {"ORVANE_TASK_SUBPROCESS": "1"}, {"task_subprocess": True})]
# The tag head at its smallest, for runs that train.
TINY = {"TAG_EPOCHS": 1, "INPUT_SIZE": 32, "NUM_WORKERS": 0}
TINY_ARGS = [a for k, v in TINY.items() for a in ("--set", "%s=%s" % (k, v))]


@pytest.mark.parametrize("mode,env,kwargs", MODES, ids=[m[0] for m in MODES])
@pytest.mark.parametrize("case,name,which,how,role", TRAIN_CASES, ids=[c[0] for c in TRAIN_CASES])
def test_train_refuses_an_output_that_is_an_input(tmp_path, case, name, which, how, role, mode, env, kwargs):
    data = dataset_copy(tmp_path)
    target = first_image(data) if which == "image" else str(data / which)
    run = tmp_path / "run"
    (run / os.path.dirname(name)).mkdir(parents=True, exist_ok=True)
    how(target, run / name)
    before = digest(target)
    listing = sorted(os.listdir(run))
    message = refusal(run / name, target, role)

    r = subprocess.run(train_argv(data, run, "--tasks", "tag"), capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, **env))
    assert_refused(r, "ValueError: " + message)  # orvane train names the kind of error
    assert digest(target) == before
    assert sorted(os.listdir(run)) == listing

    with pytest.raises(ValueError) as e:
        orvane_engine.Orvane().train(str(data / "annotations.xml"), str(data / "images"), output=str(run),
                                     tasks=["tag"], device="cpu", **kwargs)
    assert str(e.value) == message
    assert digest(target) == before
    assert sorted(os.listdir(run)) == listing


def run_inputs(tmp_path, world):
    """A copy of the sample dataset whose first image is named by its absolute path, kept outside --images; a
    base bundle and a signing key: every kind of input a run has besides its images folder."""
    data = dataset_copy(tmp_path)
    outside = tmp_path / "elsewhere" / "img_00.png"
    outside.parent.mkdir()
    os.rename(data / "images" / "img_00.png", outside)
    xml = (data / "annotations.xml").read_text()
    (data / "annotations.xml").write_text(xml.replace('name="img_00.png"', 'name="%s"' % outside, 1))
    base = tmp_path / "base.pt"
    shutil.copy(world["bundle"], base)
    keys = subprocess.run([program("orvane"), "keys", "generate", "--out", str(tmp_path / "k")], capture_output=True,
                          text=True)
    assert keys.returncode == 0, keys.stderr
    return data, {"base": str(base), "key": str(tmp_path / "k"), "outside": str(outside)}


# Outputs written once the run is under way (the master log after the dataset was read, a trainer's own files):
# (case, output under the run folder, the input it leads to, the input's part in the message)
DURING_RUN_CASES = [
    ("a head's log is a link to the base bundle", "orvane_tag/train_log.csv", "base", "the base bundle of this run"),
    ("a head's log is a link to the signing key", "orvane_tag/train_log.csv", "key", "the signing key of this run"),
    ("the log is a link to an image named outside --images", "master_train_log.txt", "outside",
     "an image of the dataset of this run"),
]


@pytest.mark.parametrize("mode,env,kwargs", MODES, ids=[m[0] for m in MODES])
@pytest.mark.parametrize("case,name,which,role", DURING_RUN_CASES, ids=[c[0] for c in DURING_RUN_CASES])
def test_every_process_of_a_run_refuses_every_input(world, tmp_path, case, name, which, role, mode, env, kwargs):
    data, inputs = run_inputs(tmp_path, world)
    target = inputs[which]
    run = tmp_path / "run"
    (run / os.path.dirname(name)).mkdir(parents=True, exist_ok=True)
    soft(target, run / name)
    before = digest(target)
    message = refusal(run / name, target, role)

    r = subprocess.run(train_argv(data, run, "--tasks", "tag", "--base-bundle", inputs["base"], "--base-allow-unsigned",
                                  "--sign-key", inputs["key"], *TINY_ARGS), capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, **env))
    assert r.returncode == 1, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stderr.splitlines()[-1] == "ValueError: " + message
    assert digest(target) == before
    assert not os.path.exists(run / "orvane_model.pt")

    with pytest.raises(ValueError) as e:
        orvane_engine.Orvane().train(str(data / "annotations.xml"), str(data / "images"), output=str(run),
                                     tasks=["tag"], device="cpu", base_bundle=inputs["base"], sign_key=inputs["key"],
                                     **TINY, **kwargs)
    assert str(e.value) == message
    assert digest(target) == before
    assert not os.path.exists(run / "orvane_model.pt")


@pytest.mark.parametrize("mode,env,kwargs", MODES, ids=[m[0] for m in MODES])
def test_a_run_whose_images_folder_is_its_output_folder_runs_again(tmp_path, mode, env, kwargs):
    # The dataset, the images and the outputs in one folder: the earlier run's log, summary, bundle and head
    # folders are this run's outputs, replaced, never its inputs.
    here = dataset_copy(tmp_path) / "images"
    os.rename(here.parent / "annotations.xml", here / "annotations.xml")
    argv = [program("orvane"), "train", "--dataset", "annotations.xml", "--images", ".", "--output", ".", "--device",
            "cpu", "--tasks", "tag", *TINY_ARGS]
    for attempt in (1, 2):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=600, cwd=here, env=dict(os.environ, **env))
        assert r.returncode == 0, "run %d: %s" % (attempt, r.stdout[-3000:] + r.stderr[-3000:])
    image, dataset = digest(here / "img_01.png"), digest(here / "annotations.xml")
    cwd = os.getcwd()
    os.chdir(here)
    try:
        assert orvane_engine.Orvane().train("annotations.xml", ".", output=".", tasks=["tag"], device="cpu", **TINY,
                                            **kwargs) == str(here / "orvane_model.pt")
    finally:
        os.chdir(cwd)
    assert (digest(here / "img_01.png"), digest(here / "annotations.xml")) == (image, dataset)


def files_under(folder):
    """Every entry below `folder` (links not followed), with a file's digest."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            out[os.path.relpath(path, folder)] = digest(path) if name in files and not os.path.islink(path) else None
    return out


# The steps on the way from the run folder to a folder the box head's YOLO export empties.
YOLO_STEPS = ["data", "data/yolo_bbox", "data/yolo_bbox/train", "data/yolo_bbox/train/images"]


@pytest.mark.parametrize("mode,env,kwargs", MODES, ids=[m[0] for m in MODES])
@pytest.mark.parametrize("step", YOLO_STEPS)
def test_the_yolo_export_never_empties_a_folder_through_a_link(tmp_path, step, mode, env, kwargs):
    # A link at any step, to the user's dataset folder (its annotations and images): the run is refused before
    # anything is removed, and nothing is made in the folder the link leads to.
    data = dataset_copy(tmp_path)
    run = tmp_path / "run"
    (run / os.path.dirname(step)).mkdir(parents=True, exist_ok=True)
    os.symlink(data, run / step)
    before = files_under(data)
    r = subprocess.run(train_argv(data, run, "--tasks", "bbox", *TINY_ARGS), capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, **env))
    assert r.returncode == 1, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stderr.splitlines()[-1] == (
        "ValueError: refusing to empty %r: %r is a symbolic link, and a run empties only folders of its own, never "
        "through a link%s" % (str(run / "data/yolo_bbox/train/images"), str(run / step), TAIL))
    assert files_under(data) == before


@pytest.mark.parametrize("linked", [["orvane_tag/best.pt"],
                                    ["orvane_bb/train/weights/best.pt", "orvane_tag/best.pt"]],
                         ids=["one checkpoint", "every checkpoint"])
def test_a_checkpoint_linked_outside_the_run_folder_fails_the_run_before_training(tmp_path, linked):
    # The checkpoint would be written through the link and the bundle packs nothing from outside the run
    # folder: the run fails naming the head and the link, and the earlier bundle stays as it was.
    data = dataset_copy(tmp_path)
    run, elsewhere = tmp_path / "run", tmp_path / "elsewhere"
    elsewhere.mkdir()
    run.mkdir()
    (run / "orvane_model.pt").write_bytes(b"the earlier bundle")
    for i, rel in enumerate(linked):
        (run / os.path.dirname(rel)).mkdir(parents=True)
        (elsewhere / ("%d.pt" % i)).write_bytes(b"kept elsewhere")
        os.symlink(os.path.relpath(elsewhere / ("%d.pt" % i), run / os.path.dirname(rel)), run / rel)
    head = "bbox" if linked[0].startswith("orvane_bb") else "tag"
    r = subprocess.run(train_argv(data, run, "--tasks", "bbox,tag"), capture_output=True, text=True, timeout=300)
    assert r.returncode == 1, r.stdout[-2000:] + r.stderr[-2000:]
    assert r.stderr.splitlines()[-1].endswith(
        "the %s head would write %s through a symbolic link that leads outside %s (to %s), and a bundle packs no "
        "file from outside its run folder: the head would train but could not be bundled. Remove the link, or "
        "point it inside the run folder." % (head, run / linked[0], run, elsewhere / "0.pt"))
    # Refused before any head trained: no head is reported trained.
    assert "Step 4" not in r.stdout and "Trained successfully" not in r.stdout
    assert (run / "orvane_model.pt").read_bytes() == b"the earlier bundle"
    assert all((elsewhere / ("%d.pt" % i)).read_bytes() == b"kept elsewhere" for i in range(len(linked)))


# ---- the other writers ----

def test_merge_refuses_an_out_that_is_one_of_its_inputs(tmp_path):
    a, b = tmp_path / "a.xml", tmp_path / "b.xml"
    a.write_text('<annotations><version>1.1</version><image id="0" name="x.jpg" width="4" height="4"/>'
                 '</annotations>')
    b.write_text('<annotations><version>1.1</version><image id="0" name="y.jpg" width="4" height="4"/>'
                 '</annotations>')
    for how in (soft, hard):
        out = tmp_path / ("out-%s.xml" % how.__name__)
        how(str(b), out)
        before = digest(b)
        r = subprocess.run([program("orvane-merge-xml"), str(a), str(b), "--out", str(out)],
                           capture_output=True, text=True)
        assert r.returncode == 1
        assert r.stderr.splitlines()[-1].endswith(
            "refusing to write %r: it would replace %r, an input XML of this merge; choose another --out" % (
                str(out), str(b)))
        assert digest(b) == before


def test_sign_refuses_an_out_that_is_the_bundle_by_a_hard_link(world, tmp_path):
    keys = subprocess.run([program("orvane"), "keys", "generate", "--out", str(tmp_path / "k")], capture_output=True, text=True)
    assert keys.returncode == 0, keys.stderr
    model = tmp_path / "model.pt"
    shutil.copy(world["bundle"], model)
    os.link(model, tmp_path / "signed.pt")
    before = digest(model)
    r = subprocess.run([program("orvane"), "sign", str(model), "--key", str(tmp_path / "k.key"), "--out",
                        str(tmp_path / "signed.pt")], capture_output=True, text=True)
    assert r.returncode == 1
    assert "it is the bundle being signed" in r.stderr
    assert digest(model) == before


def test_master_test_refuses_a_report_that_is_the_bundle(world, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    bundle = tmp_path / "model.pt"
    shutil.copy(world["bundle"], bundle)
    os.symlink(str(bundle), out / "predictions_coco.json")
    before = digest(bundle)
    env = dict(os.environ, ORVANE_BUNDLE=str(bundle))
    r = subprocess.run([program("orvane-test"), "--images", str(world["src"]), "--output", str(out),
                        "--allow-unsigned"], capture_output=True, text=True, env=env)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.splitlines()[-1].endswith(
        "refusing to write %r: it would replace %r, the bundle of this test; pass another --output" % (
            str(out / "predictions_coco.json"), str(bundle)))
    assert digest(bundle) == before
    assert sorted(os.listdir(out)) == ["predictions_coco.json"]


# (case, how the bundle is placed: returns (bundle path, the folder to unpack into, the name refused))
def beside_itself(world, tmp_path):
    (tmp_path / "d" / "orvane_tag").mkdir(parents=True)
    shutil.copy(world["bundle"], tmp_path / "d" / "orvane_tag" / "best.pt")
    return tmp_path / "d" / "orvane_tag" / "best.pt", tmp_path / "d", tmp_path / "d" / "orvane_tag" / "best.pt"


def hard_link_at_an_entry(world, tmp_path):
    shutil.copy(world["bundle"], tmp_path / "b.pt")
    (tmp_path / "d" / "orvane_tag").mkdir(parents=True)
    os.link(tmp_path / "b.pt", tmp_path / "d" / "orvane_tag" / "best.pt")
    return tmp_path / "b.pt", tmp_path / "d", tmp_path / "d" / "orvane_tag" / "best.pt"


def through_a_linked_folder(world, tmp_path):
    bundle_path, into, refused = beside_itself(world, tmp_path)
    os.symlink(into, tmp_path / "alias")
    return bundle_path, tmp_path / "alias", refused


UNPACK_CASES = [beside_itself, hard_link_at_an_entry, through_a_linked_folder]


@pytest.mark.parametrize("place", UNPACK_CASES, ids=[c.__name__ for c in UNPACK_CASES])
def test_unpacking_never_replaces_the_bundle_itself(world, tmp_path, place):
    bundle_path, into, refused = place(world, tmp_path)
    before = digest(bundle_path)
    listing = sorted(os.listdir(tmp_path / "d" / "orvane_tag"))
    message = "refusing to write %r: it would replace %r, the bundle being unpacked; unpack it into another folder" % (
        str(refused), str(bundle_path))
    r = subprocess.run([program("orvane-bundle"), str(bundle_path), "--unpack", "--into", str(into)],
                       capture_output=True, text=True)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.splitlines()[-1].endswith(message)
    with pytest.raises(ValueError) as e:
        bundle.unpack_bundle(str(bundle_path), str(into))
    assert str(e.value) == message
    assert digest(bundle_path) == before
    assert sorted(os.listdir(tmp_path / "d" / "orvane_tag")) == listing


def test_unpacking_elsewhere_writes_every_file(world, tmp_path):
    bundle_path, _, _ = beside_itself(world, tmp_path)
    out = tmp_path / "elsewhere"
    r = subprocess.run([program("orvane-bundle"), str(bundle_path), "--unpack", "--into", str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert digest(out / "orvane_tag" / "best.pt") != digest(bundle_path)  # the checkpoint it holds
    assert digest(out / "orvane_tag" / "best.pt") == digest(os.path.join(world["run"], "orvane_tag", "best.pt"))


def test_master_test_finds_a_bundle_in_a_head_folder_under_any_name(world, tmp_path):
    # Named through a bind mount of its head folder, the bundle is still inside the folder the run replaces.
    out = tmp_path / "out"
    (out / "_model" / "orvane_tag").mkdir(parents=True)
    kept = out / "_model" / "orvane_tag" / "kept.pt"
    shutil.copy(world["bundle"], kept)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if subprocess.run(["mount", "--bind", str(kept.parent), str(mnt)], capture_output=True).returncode != 0:
        pytest.skip("no bind mount here")
    try:
        before = digest(kept)
        env = dict(os.environ, ORVANE_BUNDLE=str(mnt / "kept.pt"))
        r = subprocess.run([program("orvane-test"), "--images", str(world["src"]), "--output", str(out),
                            "--allow-unsigned"], capture_output=True, text=True, env=env)
        assert r.returncode == 1, r.stdout + r.stderr
        assert "  ERROR: the bundle %s lies inside %s, which the run replaces with the bundle's files." % (
            mnt / "kept.pt", out / "_model" / "orvane_tag") in r.stderr
        assert digest(kept) == before
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


def test_polyline_tool_refuses_a_drawing_that_is_its_checkpoint(tmp_path):
    run = tmp_path / "run"
    make_run(run, "--fixed", "--only", "polyline")
    images = write_flat_bmps(tmp_path / "images", (8, 8), {"a.bmp": 1})
    (run / "polyline_seg_test").mkdir()
    checkpoint = run / "orvane_polyline" / "best_seg.pt"
    os.symlink("../orvane_polyline/best_seg.pt", run / "polyline_seg_test" / "a.bmp")
    before = digest(checkpoint)
    env = dict(os.environ, SAVE_DIR=str(run), IMG_DIR=str(images), DEVICE="cpu")
    r = subprocess.run([program("orvane-test-polyline")], capture_output=True, text=True, env=env)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.splitlines()[-1].endswith(
        "refusing to write %r: it would replace %r, the model of this test; choose another output folder" % (
            str(run / "polyline_seg_test" / "a.bmp"), str(checkpoint)))
    assert digest(checkpoint) == before


def test_master_test_refuses_a_head_folder_that_holds_the_bundle_by_a_hard_link(world, tmp_path):
    # The bundle tested is named where it is; a second name of it lies in a head folder the run replaces, which
    # would lose that name: refused before anything is replaced, and every name stays.
    out = tmp_path / "out"
    (out / "_model" / "orvane_tag").mkdir(parents=True)
    bundle_path = tmp_path / "m.pt"
    shutil.copy(world["bundle"], bundle_path)
    os.link(bundle_path, out / "_model" / "orvane_tag" / "kept.pt")
    before = digest(bundle_path)
    r = subprocess.run([program("orvane-test"), "--images", str(world["src"]), "--output", str(out),
                        "--allow-unsigned"], capture_output=True, text=True,
                       env=dict(os.environ, ORVANE_BUNDLE=str(bundle_path), SAVE_DIR=str(tmp_path / "save")))
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.splitlines()[-1] == (
        "  ERROR: refusing to empty %r: it holds %r, the bundle of this test; pass another --output." % (
            str(out / "_model" / "orvane_tag"), str(bundle_path)))
    assert digest(out / "_model" / "orvane_tag" / "kept.pt") == before
    assert os.stat(bundle_path).st_nlink == 2
    assert sorted(os.listdir(out / "_model")) == ["orvane_tag"]


def test_unpacking_into_a_folder_whose_head_folder_is_a_link_out_of_it_is_refused_first(tmp_path):
    # The user's head folder is a link elsewhere: refused naming the link as the user's, before any head is
    # written (not as a bundle whose paths escape), and nothing is written elsewhere.
    bundle_path = make_run(tmp_path / "run", "--fixed", "--only", "bbox,tag")
    into = tmp_path / "into"
    into.mkdir()
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", into / "orvane_tag")
    message = ("refusing to unpack into %r: %r is a symbolic link that leads out of it, and a bundle's files are "
               "written only into the folder named, never through a link; remove the link, or unpack it into another "
               "folder" % (str(into), str(into / "orvane_tag")))
    r = subprocess.run([program("orvane-bundle"), bundle_path, "--unpack", "--into", str(into)], capture_output=True,
                       text=True)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.splitlines()[-1].endswith(message), r.stderr
    assert "escapes" not in r.stderr
    with pytest.raises(RuntimeError) as e:
        bundle.unpack_bundle(bundle_path, str(into))
    assert str(e.value) == message
    assert sorted(os.listdir(into)) == ["orvane_tag"]
    assert os.listdir(tmp_path / "elsewhere") == []
