"""A write that fails loses nothing and never passes for success: under a
file-size limit, Results.save and the exports raise OSError naming the file,
and the command lines end with status 1 and that error; every earlier file
stays byte for byte and no partial or temporary file is left. The native
programs meet a limit set by a shell (`ulimit -f`, SIGXFSZ at its default)
as the Python host does: the write fails, nothing is killed."""
import glob
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, write_bmp
from write_failure_util import PRELUDE, files_under, limited_as_from_a_shell, run_size_limited, too_large


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    base = tmp_path_factory.mktemp("failed_writes")
    bundle = make_run(base / "run", "--fixed", "--only", "polygon_seg,tag")
    (base / "imgs").mkdir()
    write_bmp(base / "imgs" / "a.bmp", np.full((20, 30, 3), 50, np.uint8))
    for name, image in (("x.jpg", "<box label='car' xtl='0' ytl='0' xbr='1' ybr='1'/>"),
                        ("y.jpg", "<tag label='night'/>")):
        (base / (name + ".xml")).write_text(
            "<annotations><version>1.1</version><image id='0' name='%s' width='4' height='4'>%s</image>"
            "</annotations>" % (name, image))
    return dict(base=base, bundle=bundle, run=str(base / "run"), imgs=str(base / "imgs"))


def earlier_prediction(out):
    (out / "annotated").mkdir(parents=True)
    (out / "annotated" / "a.jpg").write_bytes(b"the earlier drawing of a")
    (out / "predictions_cvat.xml").write_bytes(b"<annotations>earlier</annotations>\n")
    (out / "predictions_coco.json").write_bytes(b'{"earlier": true}')


SAVE = PRELUDE + """
import sys
from orvane_infer import OrvaneModel
results = OrvaneModel(sys.argv[1], device="cpu").predict(sys.argv[2])
limit_file_size()
for call in ("save", "to_cvat", "to_coco"):
    path = {"save": sys.argv[3], "to_cvat": sys.argv[3] + "/predictions_cvat.xml",
            "to_coco": sys.argv[3] + "/predictions_coco.json"}[call]
    try:
        getattr(results, call)(path)
        print(call, "returned")
    except OSError as e:
        print(call, "%s: %s" % (type(e).__name__, e))
"""


def test_results_save_and_the_exports_raise_oserror_and_keep_the_earlier_files(world, tmp_path):
    out = tmp_path / "out"
    earlier_prediction(out)
    before = files_under(out)
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir(), "python"))
    r = subprocess.run([sys.executable, "-c", SAVE, world["run"], world["imgs"], str(out)], capture_output=True,
                       text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "save " + too_large(out / "annotated" / "a.jpg"),
        "to_cvat " + too_large(out / "predictions_cvat.xml"),
        "to_coco " + too_large(out / "predictions_coco.json"),
    ]
    assert files_under(out) == before


def earlier_unpack(out):
    (out / "orvane_polygon").mkdir(parents=True)
    (out / "orvane_polygon" / "best_polygon_seg.pt").write_bytes(b"an earlier checkpoint")
    (out / "orvane_polygon" / "polygon_classes.json").write_bytes(b'["earlier"]')


def earlier_merge(out):
    out.mkdir()
    (out / "merged.xml").write_bytes(b"<earlier/>\n")


def prepared(world, out):
    """For each command: its arguments, what writes the earlier files it meets, and the file whose write fails
    first."""
    predict = ["predict", "--model", world["run"], "--source", world["imgs"], "--output", str(out),
               "--allow-unsigned", "--device", "cpu"]
    xml = [str(world["base"] / "x.jpg.xml"), str(world["base"] / "y.jpg.xml")]
    return {
        "orvane-infer predict": ([program("orvane-infer")] + predict, earlier_prediction, out / "annotated" / "a.jpg"),
        "orvane predict": ([program("orvane")] + predict, earlier_prediction, out / "annotated" / "a.jpg"),
        "orvane-bundle --unpack": ([program("orvane-bundle"), world["bundle"], "--unpack", "--into", str(out)],
                                   earlier_unpack, out / "orvane_polygon" / "best_polygon_seg.pt"),
        "orvane-merge-xml": ([program("orvane-merge-xml")] + xml + ["--out", str(out / "merged.xml")], earlier_merge,
                             out / "merged.xml"),
        "orvane keys generate": ([program("orvane"), "keys", "generate", "--out", str(out / "signer.key")],
                                 lambda o: o.mkdir(), out / "signer.key"),
    }


@pytest.mark.parametrize("command", ["orvane-infer predict", "orvane predict", "orvane-bundle --unpack",
                                     "orvane-merge-xml", "orvane keys generate"])
def test_a_command_whose_write_fails_ends_with_status_1_naming_the_file(world, tmp_path, command):
    out = tmp_path / "out"
    args, prepare, fails = prepared(world, out)[command]
    prepare(out)
    before = files_under(out)
    r = run_size_limited(args)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.splitlines()[-1] == too_large(fails)
    assert files_under(out) == before


REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def native_programs():
    """Every native program: one per main of apps/infer and apps/engine."""
    mains = glob.glob(os.path.join(REPO, "apps", "infer", "*.cpp")) + glob.glob(os.path.join(REPO, "apps", "engine",
                                                                                             "*.cpp"))
    return sorted(os.path.splitext(os.path.basename(m))[0] for m in mains)


def test_every_native_program_is_covered():
    assert {"orvane", "orvane-infer", "orvane-merge-xml", "orvane-task-runner", "orvane-test"} <= set(
        native_programs())


@pytest.mark.parametrize("name", native_programs())
def test_no_native_program_is_killed_by_the_file_size_limit(tmp_path, name):
    """Its first words go to a file it may not grow (`ulimit -f 0`): the write fails, the program is not
    killed (status 153 from a shell)."""
    for args in (["--help"], []):
        with open(tmp_path / "printed", "wb") as printed:
            # In a folder of its own: run without arguments, a program may write its default outputs there.
            r = subprocess.run([program(name)] + args, stdout=printed, stderr=printed, stdin=subprocess.DEVNULL,
                               cwd=tmp_path, preexec_fn=limited_as_from_a_shell(0), timeout=120)
        assert r.returncode >= 0, (name, args, signal.Signals(-r.returncode).name)
        assert (tmp_path / "printed").stat().st_size == 0


# Past this limit (500 kB, as `ulimit -f 500` sets it) a write fails; a process's own bookkeeping stays below.
OUTPUT_LIMIT = 500 * 1024


def big_xml(path, prefix, images):
    rows = "".join("<image id='%d' name='%s_%05d.jpg' width='40' height='30'>"
                   "<box label='car' occluded='0' xtl='1.5' ytl='2.5' xbr='30.25' ybr='20.75'/></image>"
                   % (i, prefix, i) for i in range(images))
    path.write_text("<annotations><version>1.1</version>" + rows + "</annotations>")


def test_merge_xml_past_the_limit_of_a_shell_ends_with_status_1_and_keeps_the_earlier_file(tmp_path):
    big_xml(tmp_path / "a.xml", "a", 3000)
    big_xml(tmp_path / "b.xml", "b", 3000)
    out = tmp_path / "out"
    earlier_merge(out)
    before = files_under(out)
    args = [program("orvane-merge-xml"), str(tmp_path / "a.xml"), str(tmp_path / "b.xml"), "--out",
            str(out / "merged.xml")]
    # Unlimited, the merge is past the limit.
    r = subprocess.run(args[:-1] + [str(tmp_path / "whole.xml")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "whole.xml").stat().st_size > OUTPUT_LIMIT
    r = subprocess.run(args, capture_output=True, text=True, preexec_fn=limited_as_from_a_shell(OUTPUT_LIMIT))
    assert r.returncode == 1, (r.returncode, r.stderr[-2000:])
    assert r.stderr.splitlines()[-1] == too_large(out / "merged.xml")
    assert files_under(out) == before


def test_predict_of_a_drawing_past_the_limit_of_a_shell_is_not_killed(world, tmp_path):
    """A drawing of noise (a JPEG of over 500 kB) under `ulimit -f 500`: the write fails and is named, the
    earlier drawing stays, no temporary file is left; the process is not killed by the signal."""
    imgs = tmp_path / "imgs"
    imgs.mkdir()
    write_bmp(imgs / "a.bmp", np.random.default_rng(7).integers(0, 256, (700, 900, 3), dtype=np.uint8))
    out = tmp_path / "out"
    earlier_prediction(out)
    before = files_under(out)
    for name in ("orvane-infer", "orvane"):
        r = subprocess.run([program(name), "predict", "--model", world["run"], "--source", str(imgs), "--output",
                            str(out), "--allow-unsigned", "--device", "cpu"], capture_output=True, text=True,
                           preexec_fn=limited_as_from_a_shell(OUTPUT_LIMIT))
        assert r.returncode in (0, 1), (name, r.returncode, r.stderr[-2000:])
        assert too_large(out / "annotated" / "a.jpg")[len("OSError: "):] in r.stderr
        after = files_under(out)
        assert after["annotated/a.jpg"] == before["annotated/a.jpg"]
        assert sorted(after) == sorted(before)
