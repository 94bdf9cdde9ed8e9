"""What a process holds in the temporary folder, against the processes around it: threads forking while another
thread writes the first output or loads a model leave children that work; a host that is PID 1 of its own PID
namespace or a child subreaper (a container's main program with no init, a supervisor) collects no watcher of its
workers, its wait for every child returns, and what it and its workers held goes on every end the README names;
a relative TMPDIR with a change of folder; orvane-test ended at once while it unpacks beside its output.

Every case runs in a process of its own under a time limit, in a session of its own: a hang fails the case."""
import os
import resource
import signal
import subprocess

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, write_bmp

PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("watcher_hosts") / "run", "--seed", "4", "--only", "bbox,tag")


def run(argv, tmp_path, timeout=300, preexec_fn=None, **env_extra):
    """argv with tmp_path/tmp (empty) as its temporary folder; (status, output)."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(tmpdir), OMP_NUM_THREADS="1", PYTHONPATH=os.path.join(build_dir(), "python"))
    env.update(env_extra)
    proc = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", env=env, cwd=str(tmp_path), start_new_session=True,
                            preexec_fn=preexec_fn)
    try:
        out = proc.communicate(timeout=timeout)[0]  # a guard against a hang, not a measure
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out = proc.communicate()[0]
        pytest.fail("hung:\n" + out[-3000:])
    return proc.returncode, out


# Polls in the test process: what a process ended outright held goes a moment after its end.
def soon_empty(folder, prefix="", seconds=30):
    import time
    deadline = time.monotonic() + seconds
    while True:
        left = sorted(n for n in os.listdir(folder) if n.startswith(prefix))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.02)


# ---- forks from other threads while a process makes its first item ----

FORKS = r"""
import os
import sys
import threading
import time
import orvane_infer
from orvane_infer import Results

what, rounds, bundle = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tmp = os.environ["TMPDIR"]


def first_item(r):
    if what == "load":
        orvane_infer.OrvaneModel(bundle, device="cpu")
    else:
        Results([], {}, []).to_cvat(os.path.join(tmp, "r%d.xml" % r))


stuck = failed = 0
for r in range(rounds):
    pid = os.fork()
    if pid == 0:  # a process that holds nothing yet
        bad = 99
        try:
            t = threading.Thread(target=first_item, args=(r,))
            t.start()
            kids = []
            for k in range(3):
                time.sleep(((r * 37 + k * 911) % 3000) / 1e6)
                kid = os.fork()
                if kid == 0:
                    try:
                        Results([], {}, []).to_cvat(os.path.join(tmp, "k%d_%d.xml" % (r, k)))
                    finally:
                        os._exit(0 if os.path.exists(os.path.join(tmp, "k%d_%d.xml" % (r, k))) else 1)
                kids.append(kid)
            t.join()
            bad = 0
            for kid in kids:
                deadline = time.monotonic() + 20
                while True:
                    got, st = os.waitpid(kid, os.WNOHANG)
                    if got:
                        bad += 0 if st == 0 else 1
                        break
                    if time.monotonic() > deadline:
                        os.kill(kid, 9)
                        os.waitpid(kid, 0)
                        bad += 10
                        break
                    time.sleep(0.001)
        finally:
            os._exit(bad)
    _, st = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(st)
    stuck += code // 10
    failed += code % 10
print("stuck", stuck, "failed", failed, flush=True)
"""


@pytest.mark.parametrize("what,rounds", [("to_cvat", 200), ("load", 30)])
def test_forks_from_other_threads_during_the_first_item_leave_children_that_work(bundle, tmp_path, what, rounds):
    status, out = run([PYTHON, "-c", FORKS, what, rounds, bundle], tmp_path, timeout=600)
    assert status == 0, out[-3000:]
    assert out.splitlines()[-1] == "stuck 0 failed 0", out[-3000:]
    # Only the outputs stay: no unpacked bundle, no temporary file of a write.
    assert soon_empty(tmp_path / "tmp", "orvane_") == []
    assert [n for n in os.listdir(tmp_path / "tmp") if not n.endswith(".xml")] == []


# ---- a host that is PID 1 of a PID namespace, or a child subreaper ----

HOST = r"""
import ctypes
import os
import sys
import threading
import time
import numpy as np
from orvane_infer import OrvaneModel

bundle, end, generations, subreaper = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "subreaper"
tmp = os.environ["TMPDIR"]
if subreaper and ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a child subreaper")
model = OrvaneModel(bundle, device="cpu")
print("host pid", os.getpid(), "root", model.root, flush=True)


def zombies():
    n = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == os.getpid():
            n += 1
    return n


most = 0
for g in range(generations):
    pid = os.fork()
    if pid == 0:  # a worker: a model of its own, and the host's, then it ends at once
        own = OrvaneModel(bundle, device="cpu")
        own.predict(np.zeros((32, 32, 3), np.uint8))
        model.predict(np.zeros((32, 32, 3), np.uint8))
        if g % 2:
            os._exit(0)
        os.kill(os.getpid(), 9)
    os.waitpid(pid, 0)
    time.sleep(0.02)
    most = max(most, zombies())
time.sleep(0.5)
most = max(most, zombies())
print("most zombies", most, flush=True)

done = threading.Event()


def wait_for_every_child():
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    done.set()


threading.Thread(target=wait_for_every_child, daemon=True).start()
print("wait for every child returned", done.wait(20), flush=True)
deadline = time.monotonic() + 20
while sorted(os.listdir(tmp)) != [os.path.basename(model.root)] and time.monotonic() < deadline:
    time.sleep(0.02)
print("workers' folders gone", sorted(os.listdir(tmp)) == [os.path.basename(model.root)], flush=True)
if end == "os._exit":
    os._exit(0)
if end == "SIGKILL":
    os.kill(os.getpid(), 9)
if end == "exception":
    raise RuntimeError("given up")
"""


def can_unshare():
    try:
        return subprocess.run(["unshare", "-p", "-f", "--mount-proc", "true"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# (host, how it ends, its status, what of its own stays). Such a host watches its forked workers on a thread
# of its own, which ends with it: what it holds itself goes with its exit handlers (a normal exit, an exception),
# and stays when it ends outright (the README says so). For PID 1 nothing else could help: its end takes every
# process of the namespace with it; SIGKILL of itself does not reach PID 1.
HOSTS = [
    ("PID 1", "exit", 0, False),
    ("PID 1", "exception", 1, False),
    ("PID 1", "os._exit", 0, True),
    ("subreaper", "exit", 0, False),
    ("subreaper", "exception", 1, False),
    ("subreaper", "os._exit", 0, True),
    ("subreaper", "SIGKILL", -9, True),
]


@pytest.mark.parametrize("host,end,status,stays", HOSTS, ids=["%s, %s" % (h, e) for h, e, _, _ in HOSTS])
def test_a_host_that_reaps_orphans_collects_no_watcher_and_its_waits_return(bundle, tmp_path, host, end, status,
                                                                           stays):
    argv = [PYTHON, "-c", HOST, bundle, end, 20, "subreaper" if host == "subreaper" else "pid1"]
    if host == "PID 1":
        if not can_unshare():
            pytest.skip("no PID namespace can be made here (not root, or not allowed)")
        argv = ["unshare", "-p", "-f", "--mount-proc"] + argv
    got, out = run(argv, tmp_path, timeout=600)
    assert got == status, out[-3000:]
    if host == "PID 1":
        assert "host pid 1 " in out, out[-3000:]
    lines = out.splitlines()
    most = [int(line.split()[-1]) for line in lines if line.startswith("most zombies ")]
    assert most and most[0] <= 2, out[-3000:]
    assert "wait for every child returned True" in lines, out[-3000:]
    assert "workers' folders gone True" in lines, out[-3000:]
    roots = [os.path.basename(line.split()[-1]) for line in lines if line.startswith("host pid ")]
    assert soon_empty(tmp_path / "tmp") == (roots if stays else []), out[-3000:]


# ---- a relative TMPDIR ----

RELATIVE = r"""
import os
import sys
from orvane_infer import OrvaneModel

bundle, end = sys.argv[1], sys.argv[2]
model = OrvaneModel(bundle, device="cpu")
print("root", model.root, flush=True)
os.chdir("/")
if end == "del":
    root = model.root
    del model
    print("gone at once", not os.path.exists(root), flush=True)
if end == "os._exit":
    os._exit(0)
"""


@pytest.mark.parametrize("end", ["exit", "del", "os._exit"])
def test_a_relative_tmpdir_is_held_by_its_absolute_path(bundle, tmp_path, end):
    status, out = run([PYTHON, "-c", RELATIVE, bundle, end], tmp_path, TMPDIR="tmp")
    assert status == 0, out[-3000:]
    roots = [line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("root ")]
    assert roots and roots[0].startswith(str(tmp_path / "tmp" / "orvane_model_")), out[-3000:]
    if end == "del":
        assert "gone at once True" in out, out[-3000:]
    assert soon_empty(tmp_path / "tmp") == [], out[-3000:]


# ---- orvane-test ended at once while it unpacks beside its output ----

def test_orvane_test_ended_while_unpacking_leaves_no_partial_folder(bundle, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    write_bmp(images / "a.bmp", np.full((24, 40, 3), 90, np.uint8))
    out = tmp_path / "out"
    limit = os.path.getsize(bundle) // 3  # below the bundle's largest head file

    def limited():
        # Writing that head file into the folder beside the output ends the program (SIGXFSZ), or fails.
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    status, text = run([program("orvane-test"), "--images", images, "--output", out, "--allow-unsigned"], tmp_path,
                       preexec_fn=limited, ORVANE_BUNDLE=bundle, SAVE_DIR=str(tmp_path / "empty_save"),
                       INPUT_SIZE="32", DEVICE="cpu")
    assert status in (-signal.SIGXFSZ, 1), text[-3000:]
    assert out.is_dir() and soon_empty(out, "_model.partial") == [], text[-3000:]
    assert soon_empty(tmp_path / "tmp") == [], text[-3000:]
