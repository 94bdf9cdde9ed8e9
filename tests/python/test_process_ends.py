"""Whatever way a process ends once it has built a model from a bundle file, what it unpacked into the system's
temporary folder goes: with the process itself where it still runs code at its end (a normal exit, an uncaught
exception, SIGINT), and otherwise (os._exit, SIGTERM with no handler, SIGKILL; the workers of a multiprocessing
pool ended by the pool or by os._exit; a native program or a training run killed mid-run) with the next process
that makes a temporary item in the same folder. A child forked after the load predicts with its parent's model
and leaves the parent's folder to the parent.

Each case runs under a small harness process that is a child subreaper: whatever the case's process leaves
running (pool workers, a training run's per-task child, anything that watches over the process) is handed to
the harness when its parent ends, and the harness waits for all of it. The case's temporary folder is looked at
only once every one of those processes has ended, and a process still running a minute after the case's
process ended fails the case."""
import json
import os
import shutil
import signal
import subprocess
import textwrap

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, write_bmp, write_warm_start_world

PYTHON = "/usr/bin/python3"

# Runs the process named by the case, as the subreaper of everything it starts; kills it with SIGKILL once
# a temporary item of ours for the given name (".orvane-tmp-XXXXXX-<name>") holds something (and, when asked, once it printed a
# given line); then waits for it and for every process handed over on its way out, and writes down how it
# ended and what had to be killed because it did not end by itself.
HARNESS = r"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time

case = json.loads(sys.argv[1])
if ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a child subreaper")
proc = subprocess.Popen(case["argv"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        start_new_session=case["session"])
printed = threading.Event()


def relay():
    for line in proc.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.flush()
        if case["line"] and case["line"].encode() in line:
            printed.set()


relay_thread = threading.Thread(target=relay, daemon=True)
relay_thread.start()


def holds_something(path):
    try:
        return bool(os.listdir(path)) if os.path.isdir(path) else os.path.getsize(path) > 0
    except OSError:
        return False


def ready():
    if case["line"] and not printed.is_set():
        return False
    try:
        names = os.listdir(case["tmpdir"])
    except OSError:
        return False
    return any(n.startswith(".orvane-tmp-") and n.endswith("-" + case["prefix"])
               and holds_something(os.path.join(case["tmpdir"], n)) for n in names)


killed = False
if case["prefix"]:
    deadline = time.monotonic() + 300  # a guard against a hang, not a measure
    while proc.poll() is None and time.monotonic() < deadline:
        if ready():
            os.kill(proc.pid, signal.SIGKILL)
            killed = True
            break
        time.sleep(0.001)
    if not killed and proc.poll() is None:
        proc.kill()
try:
    status = proc.wait(timeout=300)
except subprocess.TimeoutExpired:
    proc.kill()
    status = proc.wait()


def children():
    mine = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, ValueError, IndexError):
            continue
        if ppid == os.getpid():
            mine.append((int(name), cmdline))
    return mine


# Every process handed over has ended (and is reaped) within the minute, or is named and killed.
stuck = []
deadline = time.monotonic() + case["reap_seconds"]
while True:
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if pid:
        continue
    if time.monotonic() > deadline:
        for pid, cmdline in children():
            if cmdline not in stuck:
                stuck.append(cmdline)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    time.sleep(0.005)
relay_thread.join(10)
with open(case["result"], "w") as f:
    json.dump({"status": status, "killed": killed, "stuck": stuck}, f)
"""


class Ended:
    def __init__(self, status, out, tmpdir):
        self.status, self.out, self.tmpdir = status, out, tmpdir

    def left(self):
        return sorted(os.listdir(self.tmpdir))


def run_to_the_end(argv, tmp_path, kill_prefix=None, kill_line=None, session=False, **env_extra):
    """Runs argv with an empty temporary folder of its own (tmp_path/tmp) under the harness, killed with SIGKILL
    once a temporary item of ours for `kill_prefix` shows in that folder (and `kill_line` was printed) when given; returns how it ended once
    it and every process it left behind have ended."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    result = tmp_path / "harness.json"
    env = dict(os.environ)
    for k in ("ORVANE_BUNDLE", "TEST_IMG_DIR", "TEST_OUTPUT_DIR", "IMG_DIR", "SAVE_DIR", "TASK_SUBPROCESS",
              "ORVANE_TASK_SUBPROCESS"):
        env.pop(k, None)
    env.update(TMPDIR=str(tmpdir), OMP_NUM_THREADS="1", DEVICE="cpu", INPUT_SIZE="32",
               PYTHONPATH=os.path.join(build_dir(), "python"))
    env.update(env_extra)
    case = dict(argv=[str(a) for a in argv], tmpdir=str(tmpdir), prefix=kill_prefix, line=kill_line,
                session=session, reap_seconds=60, result=str(result))
    harness = subprocess.Popen([PYTHON, "-c", HARNESS, json.dumps(case)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace", env=env, cwd=str(tmp_path),
                               start_new_session=True)
    try:
        out = harness.communicate(timeout=600)[0]  # a guard against a hang, not a measure
    except subprocess.TimeoutExpired:
        os.killpg(harness.pid, signal.SIGKILL)
        harness.communicate()
        pytest.fail("the harness hung")
    assert harness.returncode == 0 and result.exists(), out[-3000:]
    got = json.loads(result.read_text())
    assert got["stuck"] == [], "still running a minute after the process ended: %s\n%s" % (got["stuck"], out[-3000:])
    if kill_prefix:
        assert got["killed"], "the process ended before it was under way:\n" + out[-3000:]
    return Ended(got["status"], out, tmpdir)


NEXT = r"""
import sys
from orvane_infer import OrvaneModel
OrvaneModel(sys.argv[1], device="cpu")
"""


def assert_left_nothing(ended, swept_by=None):
    """Nothing is left in the case's temporary folder; with `swept_by` (a bundle), once a next process that
    loads it in that folder has ended normally, as what a process ended outright leaves waits for one."""
    if swept_by:
        env = dict(os.environ, TMPDIR=str(ended.tmpdir), OMP_NUM_THREADS="1",
                   PYTHONPATH=os.path.join(build_dir(), "python"))
        done = subprocess.run([PYTHON, "-c", NEXT, str(swept_by)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", env=env, timeout=600)
        assert done.returncode == 0, done.stdout[-3000:]
    assert ended.left() == [], "left in the temporary folder: %s\n%s" % (ended.left(), ended.out[-3000:])


def python_script(tmp_path, code):
    """A script file (spawned pool workers import their functions from the main module's file)."""
    path = tmp_path / "child.py"
    path.write_text(textwrap.dedent(code))
    return path


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A bundle of two small heads, a copy cut short, a bundle whose one head is not a model, and a folder
    of images that keeps a predicting program busy for a while after it has unpacked the bundle."""
    from orvane_infer import bundle as bundles

    root = tmp_path_factory.mktemp("process_ends")
    path = make_run(root / "run", "--seed", "7", "--only", "bbox,tag")
    cut = root / "cut.pt"
    shutil.copyfile(path, cut)
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    junk = root / "junk_run"
    (junk / "orvane_tag").mkdir(parents=True)
    (junk / "orvane_tag" / "best.pt").write_bytes(np.random.default_rng(7).bytes(1 << 16))
    (junk / "orvane_tag" / "tag_names.json").write_text('["sunny"]')
    junk_bundle = bundles.write_bundle(str(junk), {"tag": str(junk / "orvane_tag" / "best.pt")},
                                       log_fn=lambda s: None, bundle_name="junk.pt")
    images = root / "images"
    images.mkdir()
    rng = np.random.default_rng(7)
    for i in range(40):
        write_bmp(images / ("im%02d.bmp" % i), rng.integers(0, 256, (96, 128, 3), dtype=np.uint8))
    return dict(bundle=path, cut=str(cut), junk=junk_bundle, images=str(images))


def assert_built(ended, marker="built"):
    """The process printed `marker` and the folder of the model it built, in its temporary folder."""
    lines = [line.split(" ", 1)[1] for line in ended.out.splitlines() if line.startswith(marker + " ")]
    assert lines, "no model was built:\n" + ended.out[-3000:]
    for root in lines:
        assert root.startswith(os.path.join(str(ended.tmpdir), ".orvane-tmp-")), (root, ended.out[-3000:])
        assert root.endswith("-orvane_model"), (root, ended.out[-3000:])
    return lines


# ---- one Python process ----

ENDS = r"""
import os
import signal
import sys
import threading
import time
import numpy as np

bundle, how = sys.argv[1], sys.argv[2]
img = np.zeros((48, 64, 3), np.uint8)
if how == "Orvane, SIGKILL":
    from orvane_engine import Orvane
    model = Orvane(bundle, device="cpu")
    model.predict(img)
    root = model._m.root
elif how == "daemon thread at exit":  # its frame, and the model in it, outlive the interpreter's clean-up
    from orvane_infer import OrvaneModel
    loaded = threading.Event()
    roots = []

    def hold():
        model = OrvaneModel(bundle, device="cpu")
        roots.append(model.root)
        loaded.set()
        while True:
            time.sleep(1)
    threading.Thread(target=hold, daemon=True).start()
    loaded.wait()
    root = roots[0]
else:
    from orvane_infer import OrvaneModel
    model = OrvaneModel(bundle, device="cpu")
    model.predict(img)
    root = model.root
assert os.path.isdir(root) and os.listdir(root)
print("built", root, flush=True)
if how == "os._exit":
    os._exit(0)
if how == "SIGTERM":
    os.kill(os.getpid(), signal.SIGTERM)
if how == "SIGINT":
    os.kill(os.getpid(), signal.SIGINT)
if how in ("SIGKILL", "Orvane, SIGKILL"):
    os.kill(os.getpid(), signal.SIGKILL)
if how == "exception":
    raise RuntimeError("given up")
if how in ("SIGTERM", "SIGINT"):
    time.sleep(60)
    print("the signal did not end the process", flush=True)
"""

# How each way out shows in the status: the process really ended that way.
PYTHON_ENDS = [
    ("exit", 0),
    ("daemon thread at exit", 0),
    ("exception", 1),
    ("SIGINT", -signal.SIGINT),  # an uncaught KeyboardInterrupt: the host ends itself by SIGINT
    ("os._exit", 0),
    ("SIGTERM", -signal.SIGTERM),
    ("SIGKILL", -signal.SIGKILL),
    ("Orvane, SIGKILL", -signal.SIGKILL),
]


# The ends at which the process itself still removes what it holds.
RUN_CODE_AT_THE_END = {"exit", "daemon thread at exit", "exception", "SIGINT"}


@pytest.mark.parametrize("how,status", PYTHON_ENDS, ids=[h for h, _ in PYTHON_ENDS])
def test_python_process_leaves_nothing_however_it_ends(world, tmp_path, how, status):
    ended = run_to_the_end([PYTHON, "-c", ENDS, world["bundle"], how], tmp_path)
    assert_built(ended)
    assert ended.status == status, ended.out[-3000:]
    if how == "SIGINT":
        assert "KeyboardInterrupt" in ended.out, ended.out[-3000:]
    if how == "exception":
        assert "RuntimeError: given up" in ended.out, ended.out[-3000:]
    assert_left_nothing(ended, swept_by=None if how in RUN_CODE_AT_THE_END else world["bundle"])


# ---- a model that could not be built ----

FAILS = r"""
import os
import signal
import sys
from orvane_infer import OrvaneModel

bundle, how = sys.argv[1], sys.argv[2]
try:
    OrvaneModel(bundle, device="cpu")
except Exception as e:
    print("refused", type(e).__name__, e, flush=True)
else:
    print("built anyway", flush=True)
print("left", sorted(os.listdir(os.environ["TMPDIR"])), flush=True)
if how == "SIGKILL":
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("how,status", [("exit", 0), ("SIGKILL", -signal.SIGKILL)])
@pytest.mark.parametrize("source", ["cut", "junk"], ids=["bundle cut short", "head that is not a model"])
def test_failed_construction_leaves_nothing(world, tmp_path, source, how, status):
    ended = run_to_the_end([PYTHON, "-c", FAILS, world[source], how], tmp_path)
    assert "\nrefused " in "\n" + ended.out, ended.out[-3000:]
    assert "left []" in ended.out, ended.out[-3000:]  # gone at once, not only when the process ends
    assert ended.status == status, ended.out[-3000:]
    assert_left_nothing(ended)


# ---- multiprocessing pools ----

POOL = r"""
import multiprocessing
import os
import sys

MODEL = None
BARRIER = None


def load(bundle, barrier):
    global MODEL, BARRIER
    from orvane_infer import OrvaneModel
    MODEL = OrvaneModel(bundle, device="cpu")
    BARRIER = barrier


def job(i):
    # Each pair of jobs meets at the barrier, so that both workers have built their model before the pool ends.
    BARRIER.wait(120)
    return os.getpid(), MODEL.root, os.path.isdir(MODEL.root)


if __name__ == "__main__":
    bundle, method, leave = sys.argv[1:4]
    ctx = multiprocessing.get_context(method)
    barrier = ctx.Barrier(2)
    if leave == "with":  # leaving the block terminates the workers
        with ctx.Pool(2, initializer=load, initargs=(bundle, barrier)) as pool:
            got = pool.map(job, range(4), chunksize=1)
    else:
        pool = ctx.Pool(2, initializer=load, initargs=(bundle, barrier))
        got = pool.map(job, range(4), chunksize=1)
        pool.close()
        pool.join()
    assert all(ok for _, _, ok in got), got
    for pid, root in sorted({(pid, root) for pid, root, _ in got}):
        print("built", root, flush=True)
"""


@pytest.mark.parametrize("leave", ["with", "close+join"])
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_pool_workers_leave_nothing(world, tmp_path, method, leave):
    ended = run_to_the_end([PYTHON, python_script(tmp_path, POOL), world["bundle"], method, leave], tmp_path)
    assert ended.status == 0, ended.out[-3000:]
    roots = assert_built(ended)
    assert len(set(roots)) == 2, "each worker builds a model of its own: %s" % roots
    # A worker ends by os._exit (forked) or is terminated with its pool: what it held goes with the next process.
    assert_left_nothing(ended, swept_by=world["bundle"])


# ---- a child forked after the load ----

FORK = r"""
import os
import signal
import sys
import time
import numpy as np
from orvane_infer import OrvaneModel

bundle, child_end, parent_end = sys.argv[1:4]
model = OrvaneModel(bundle, device="cpu")
img = np.random.default_rng(7).integers(0, 256, (48, 64, 3), dtype=np.uint8)
print("built", model.root, flush=True)
pid = os.fork()
if pid == 0:
    if child_end == "own model, SIGKILL":
        own = OrvaneModel(bundle, device="cpu")
        print("built", own.root, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    got = model.predict(img)
    print("child predicted", repr(got.detections == model.predict(img).detections), flush=True)
    if child_end == "os._exit":
        os._exit(0)
    sys.exit(0)
os.waitpid(pid, 0)
print("parent keeps", bool(os.path.isdir(model.root) and os.listdir(model.root)), flush=True)
model.predict(img)
if parent_end == "SIGKILL":
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("parent_end,status", [("exit", 0), ("SIGKILL", -signal.SIGKILL)])
@pytest.mark.parametrize("child_end", ["os._exit", "exit", "own model, SIGKILL"])
def test_child_forked_after_the_load_predicts_and_leaves_the_parent_its_folder(world, tmp_path, child_end,
                                                                               parent_end, status):
    ended = run_to_the_end([PYTHON, "-c", FORK, world["bundle"], child_end, parent_end], tmp_path)
    roots = assert_built(ended)
    assert len(roots) == (2 if child_end == "own model, SIGKILL" else 1), ended.out[-3000:]
    if child_end != "own model, SIGKILL":
        assert "child predicted True" in ended.out, ended.out[-3000:]
    assert "parent keeps True" in ended.out, ended.out[-3000:]
    assert ended.status == status, ended.out[-3000:]
    # The parent's folder goes at its exit; a killed child's model, or a killed parent's, with the next process.
    killed = parent_end == "SIGKILL" or child_end == "own model, SIGKILL"
    assert_left_nothing(ended, swept_by=world["bundle"] if killed else None)


# ---- native programs killed mid-run ----

@pytest.mark.parametrize("name", ["orvane", "orvane-infer"])
def test_native_predict_killed_leaves_nothing(world, tmp_path, name):
    argv = [program(name), "predict", "--model", world["bundle"], "--source", world["images"],
            "--output", str(tmp_path / "out"), "--allow-unsigned", "--device", "cpu"]
    ended = run_to_the_end(argv, tmp_path, kill_prefix="orvane_model", session=True)
    assert ended.status == -signal.SIGKILL, ended.out[-3000:]
    assert_left_nothing(ended, swept_by=world["bundle"])


# ---- training runs with a base bundle, killed mid-run ----

@pytest.fixture(scope="module")
def training(tmp_path_factory):
    """A tiny keypoint dataset and a signed base bundle (one stand-in tag head)."""
    root = tmp_path_factory.mktemp("process_ends_training")
    path, pub = write_warm_start_world(root)
    return dict(ann=str(root / "ann.xml"), images=str(root / "images"), base=path, pub=pub)


TINY = dict(KP_SEG_INPUT_SIZE=64, KP_SEG_BATCH_SIZE=2, KP_SEG_PRETRAINED=False, KP_SEG_EPOCHS=1, NUM_WORKERS=0)

TRAIN = r"""
import json
import sys
from orvane_engine import Orvane

w, out, knobs = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
Orvane().train(w["ann"], w["images"], out, tasks=["keypoint"], device="cpu", base_bundle=w["base"],
               base_verify_key=w["pub"], **knobs)
"""

# (how the run is started, the entry whose arrival it is killed at, the line it waits for as well)
TRAININGS = [
    ("orvane train", "orvane_base", None),
    ("orvane train, task subprocess", "orvane_cfg.json", "isolating keypoint in a subprocess"),
    ("Orvane.train", "orvane_base", None),
]


@pytest.mark.parametrize("how,prefix,line", TRAININGS, ids=[t[0] for t in TRAININGS])
def test_training_killed_mid_run_leaves_nothing(training, world, tmp_path, how, prefix, line):
    out = tmp_path / "out"
    knobs = dict(TINY, TASK_SUBPROCESS="task subprocess" in how)
    if how == "Orvane.train":
        argv = [PYTHON, "-c", TRAIN, json.dumps(training), str(out), json.dumps(knobs)]
    else:
        argv = [program("orvane"), "train", "--dataset", training["ann"], "--images", training["images"],
                "--output", str(out), "--tasks", "keypoint", "--device", "cpu",
                "--base-bundle", training["base"], "--base-verify-key", training["pub"]]
        for k, v in knobs.items():
            argv += ["--set", "%s=%s" % (k, str(v).lower() if isinstance(v, bool) else v)]
    ended = run_to_the_end(argv, tmp_path, kill_prefix=prefix, kill_line=line, session=True, ORVANE_PROGRESS="1")
    assert ended.status == -signal.SIGKILL, ended.out[-3000:]
    assert_left_nothing(ended, swept_by=world["bundle"])
