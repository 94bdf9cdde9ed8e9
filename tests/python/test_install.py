"""`cmake --install` of the build into a prefix of the test's own: every file
lands under that prefix, and what it installs runs from there with nothing of
the build on any path (each program's -h, a prediction, both modules
imported through PYTHONPATH, a training run with its per-task child), and
again after the prefix folder is moved elsewhere. A staged install (DESTDIR)
lands under its staging folder."""
import os
import re
import subprocess

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, write_bmp

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = build_dir()
MANIFEST = os.path.join(BUILD, "install_manifest.txt")
PYTHON = "/usr/bin/python3"

BOXES = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
%s
</annotations>
"""
# A key the stock description yolov8n.yaml does not have: added to the
# installed copy, it shows in a trained checkpoint's stored description when
# that copy, and not the source tree's or the compiled-in one, was read.
PROBE = "installed_copy_probe"


def source_programs():
    names = []
    for layer in ("infer", "engine"):
        folder = os.path.join(REPO, "apps", layer)
        names += [n[:-4] for n in os.listdir(folder) if n.endswith(".cpp")]
    return sorted(names)


def install(tmp_path, *args, destdir=None):
    """Runs `cmake --install` of the build with `args`; returns the absolute
    paths it installed (its manifest). The build's own manifest from an
    earlier install of the user's is put back afterwards."""
    kept = None
    if os.path.exists(MANIFEST):
        with open(MANIFEST, "rb") as f:
            kept = f.read()
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    try:
        out = subprocess.run(["cmake", "--install", BUILD, *args], capture_output=True, text=True, env=env,
                             cwd=str(tmp_path))
        assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
        with open(MANIFEST) as f:
            return [line for line in f.read().splitlines() if line]
    finally:
        if kept is None:
            os.remove(MANIFEST)
        else:
            with open(MANIFEST, "wb") as f:
                f.write(kept)


def under(path, folder):
    return os.path.commonpath([os.path.abspath(path), os.path.abspath(folder)]) == os.path.abspath(folder)


def clean_env(home, **extra):
    """An environment with nothing of the build: system folders on PATH, no
    PYTHONPATH, no LD_LIBRARY_PATH, the test's own home and temporary folder."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "TMPDIR": str(home), "LANG": "C.UTF-8",
           "OMP_NUM_THREADS": "1"}
    env.update(extra)
    return env


def loaded_libraries(trace_dir):
    """The files the dynamic loader initialised, read from its trace files
    (LD_DEBUG=files, one file per process), which are then removed."""
    found = set()
    for name in os.listdir(trace_dir):
        with open(os.path.join(trace_dir, name), errors="replace") as f:
            found.update(re.findall(r"calling init: (\S+)", f.read()))
        os.remove(os.path.join(trace_dir, name))
    return found


def run_traced(argv, home, trace_dir, **kwargs):
    """Runs argv in the clean environment; returns (result, the orvane
    libraries its processes loaded)."""
    env = clean_env(home, LD_DEBUG="files", LD_DEBUG_OUTPUT=os.path.join(trace_dir, "ld"), **kwargs.pop("env", {}))
    out = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=str(home), **kwargs)
    return out, {p for p in loaded_libraries(trace_dir) if "orvane" in os.path.basename(p)}


def run_paths(path):
    """The RUNPATH and RPATH entries of an ELF file, as readelf reports them."""
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    entries = []
    for _, value in re.findall(r"\((RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out):
        entries += value.split(":")
    return entries


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A signed tiny bundle, an image, a small box dataset, and what the
    build's own orvane-infer predicts for them."""
    from orvane_infer import signing

    base = tmp_path_factory.mktemp("install_world")
    key, pub = signing.generate_keypair(str(base / "key"))
    bundle = make_run(base / "run", "--fixed", "--only", "polygon_seg,tag", "--sign", key)
    (base / "imgs").mkdir()
    write_bmp(base / "imgs" / "a.bmp", np.full((20, 30, 3), 50, np.uint8))
    (base / "boxes").mkdir()
    shapes = []
    for i in range(4):
        img = np.full((48, 48, 3), 120, np.uint8)
        img[10:30, 8 + 5 * i:24 + 5 * i] = (60, 200, 40)
        write_bmp(base / "boxes" / ("im%d.bmp" % i), img)
        shapes.append('<image id="%d" name="im%d.bmp" width="48" height="48"><box label="car" xtl="%d" ytl="10" '
                      'xbr="%d" ybr="30"/></image>' % (i, i, 8 + 5 * i, 24 + 5 * i))
    (base / "boxes.xml").write_text(BOXES % "\n".join(shapes))
    reference = base / "reference"
    out = subprocess.run([program("orvane-infer"), "predict", "--model", bundle, "--source", str(base / "imgs"),
                          "--verify-key", pub, "--dev", "cpu", "--output", str(reference)],
                         capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert out.returncode == 0, out.stderr
    return dict(base=base, bundle=bundle, pub=pub, reference=reference)


def python_folder(prefix, files):
    """The folder under `prefix` that holds the two modules."""
    loaders = [f for f in files if re.match(r"orvane_(infer|engine)\.[^/]*\.so$", os.path.basename(f))]
    assert sorted(os.path.basename(f).split(".")[0] for f in loaders) == ["orvane_engine", "orvane_infer"], loaders
    folders = {os.path.dirname(f) for f in loaders}
    assert len(folders) == 1, folders
    return os.path.join(prefix, folders.pop())


def check_installed_tree(prefix, files, world, work):
    """Everything the install put under `prefix` (its files relative to it)
    runs from there with nothing of the build on any path."""
    work.mkdir()
    trace = work / "trace"
    trace.mkdir()
    prefix = str(prefix)

    # Each installed file that the loader reads finds its libraries from where it lies.
    for f in files:
        path = os.path.join(prefix, f)
        with open(path, "rb") as fh:
            if fh.read(4) != b"\x7fELF":
                continue
        for entry in run_paths(path):
            assert entry.startswith("$ORIGIN"), (f, entry)

    # Every program, and only the programs, in bin/; each one's -h from there.
    programs = sorted(os.path.basename(f) for f in files if f.startswith("bin/"))
    assert programs == source_programs()
    for name in programs:
        out, libs = run_traced([os.path.join(prefix, "bin", name), "-h"], work, trace,
                               env={"DATASET_PATH": str(work / "none"), "SAVE_DIR": str(work / "save")})
        assert out.returncode == 0, (name, out.stderr[-2000:])
        assert out.stdout.startswith("usage: " + name + " "), (name, out.stdout[:200])
        assert libs and all(under(p, prefix) for p in libs), (name, sorted(libs))

    # A prediction from there gives what the build's own program gives.
    predictions = work / "predictions"
    out, libs = run_traced([os.path.join(prefix, "bin", "orvane-infer"), "predict", "--model", world["bundle"],
                            "--source", str(world["base"] / "imgs"), "--verify-key", world["pub"], "--dev", "cpu",
                            "--output", str(predictions)], work, trace)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "\n1 image(s), 2 detection(s) -> %s\n" % predictions
    assert libs and all(under(p, prefix) for p in libs), sorted(libs)
    for name in ("predictions_coco.json", "predictions_cvat.xml"):
        with open(predictions / name, "rb") as a, open(world["reference"] / name, "rb") as b:
            assert a.read() == b.read(), name

    # Both modules from PYTHONPATH alone; their code is the installed one.
    modules = python_folder(prefix, files)
    code = """
import os, sys
import orvane_engine, orvane_infer
from orvane_infer import cli
assert cli.main(["verify", %r, "--key", %r]) == 0
maps = {line.split()[-1] for line in open("/proc/self/maps") if "orvane" in line and "/" in line}
print(repr(sorted([orvane_engine.__file__, orvane_infer.__file__])))
print(repr(sorted(maps)))
""" % (world["bundle"], world["pub"])
    out = subprocess.run([PYTHON, "-s", "-c", code], capture_output=True, text=True, cwd=str(work),
                         env=clean_env(work, PYTHONPATH=modules))
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[0] == "OK: %s is signed by %s" % (world["bundle"], world["pub"])
    module_files, maps = eval(lines[1]), eval(lines[2])
    assert all(os.path.dirname(f) == modules for f in module_files), module_files
    assert any(os.path.basename(p).startswith("liborvane_engine_py") for p in maps), maps
    assert all(under(p, prefix) for p in maps), maps

    # What a process killed outright had unpacked stays until the next load in
    # that temporary folder, which removes it and, at its normal end, its own.
    killed_tmp = work / "killed_tmp"
    killed_tmp.mkdir()
    code = """
import os, sys, orvane_infer
model = orvane_infer.OrvaneModel(%r, device="cpu")
print(model.root, flush=True)
if sys.argv[1] == "kill":
    os.kill(os.getpid(), 9)
""" % world["bundle"]
    env = clean_env(work, PYTHONPATH=modules, TMPDIR=str(killed_tmp))
    out = subprocess.run([PYTHON, "-s", "-c", code, "kill"], capture_output=True, text=True, cwd=str(work), env=env)
    assert out.returncode == -9 and out.stdout.startswith(str(killed_tmp)), (out.returncode, out.stderr[-3000:])
    assert os.listdir(killed_tmp) == [os.path.basename(out.stdout.strip())]
    out = subprocess.run([PYTHON, "-s", "-c", code, "exit"], capture_output=True, text=True, cwd=str(work), env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    assert os.listdir(killed_tmp) == []
    return modules


def train_from(prefix, world, work):
    """A training run of the installed `orvane` with its heads in the per-task
    child, on a stock description whose installed copy carries PROBE; returns
    the checkpoint's bytes and the run's output."""
    out_dir = work / "train_out"
    sets = ["YOLO_EPOCHS=1", "INPUT_SIZE=64", "YOLO_BATCH_SIZE=2", "NUM_WORKERS=0", "TASK_SUBPROCESS=true",
            "YOLO_BBOX_MODEL_SIZE=yolov8n.pt"]
    argv = [os.path.join(str(prefix), "bin", "orvane"), "train", "--dataset", str(world["base"] / "boxes.xml"),
            "--images", str(world["base"] / "boxes"), "--output", str(out_dir), "--tasks", "bbox", "--device", "cpu"]
    for s in sets:
        argv += ["--set", s]
    out = subprocess.run(argv, capture_output=True, text=True, cwd=str(work), env=clean_env(work))
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    with open(out_dir / "orvane_bb" / "train" / "weights" / "best.pt", "rb") as f:
        return f.read(), out.stdout + out.stderr


def test_installed_tree_runs_from_its_prefix_and_after_a_move(world, tmp_path):
    first = tmp_path / "first"
    files = install(tmp_path, "--prefix", str(first))
    outside = [f for f in files if not under(f, first)]
    assert not outside, outside
    relative = sorted(os.path.relpath(f, first) for f in files)
    check_installed_tree(first, relative, world, tmp_path / "work_first")

    # Under the default prefix the modules' folder is one Debian's python
    # imports from without PYTHONPATH.
    modules = os.path.relpath(python_folder(str(first), relative), first)
    out = subprocess.run([PYTHON, "-c", "import sys; print(repr(sys.path))"], capture_output=True, text=True,
                         env=clean_env(tmp_path), check=True)
    assert os.path.join("/usr/local", modules) in eval(out.stdout), (modules, out.stdout)

    # The same tree moved one level deeper under another name.
    moved = tmp_path / "elsewhere" / "deeper" / "orvane"
    moved.parent.mkdir(parents=True)
    os.rename(first, moved)
    check_installed_tree(moved, relative, world, tmp_path / "work_moved")

    # The per-task child and the stock descriptions are the moved tree's own.
    stock = moved / "share" / "orvane" / "detector" / "cfg" / "yolov8n.yaml"
    with open(stock, "a") as f:
        f.write("\n%s: 1\n" % PROBE)
    checkpoint, log = train_from(moved, world, tmp_path / "work_moved")
    assert "isolating bbox in a subprocess" in log, log[-3000:]
    assert PROBE.encode() in checkpoint, "the trained description is not the installed copy's"


def test_staged_install_lands_under_its_staging_folder(world, tmp_path):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)
    stage = tmp_path / "stage"
    files = install(tmp_path, destdir=stage)
    # The manifest names the files as they will lie once the staged tree is
    # in place: all under the prefix, each one staged.
    outside = [f for f in files if not under(f, prefix)]
    assert not outside, outside
    root = os.path.join(str(stage), prefix.lstrip("/"))
    relative = sorted(os.path.relpath(f, prefix) for f in files)
    staged = sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(str(stage)) for n in names)
    assert staged == relative
    check_installed_tree(root, relative, world, tmp_path / "work")
