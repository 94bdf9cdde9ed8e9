"""What a process holds in the temporary folder, against the processes around it and the ways it ends: on every
end that runs code it removes its own items; whatever it left otherwise is removed by the next process that makes
an item in that folder, and nothing a live process holds is (another PID namespace, another user); threads forking
while another thread writes the first output or loads a model leave children that work; a host that is PID 1 of
its own PID namespace or a child subreaper collects no zombie of ours; a relative TMPDIR with a change of folder;
orvane-test ended at once while it unpacks beside its output.

Every case runs in a process of its own under a time limit, in a session of its own: a hang fails the case."""
import os
import resource
import signal
import subprocess

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, temp_item, write_bmp

PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("temp_items_hosts") / "run", "--seed", "4", "--only", "bbox,tag")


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


NEXT = r"""
import sys
from orvane_infer import OrvaneModel
OrvaneModel(sys.argv[1], device="cpu")
"""


def next_process_sweeps(bundle, tmp_path, **env):
    """A next process that loads a model in the same temporary folder and ends normally."""
    status, out = run([PYTHON, "-c", NEXT, bundle], tmp_path, **env)
    assert status == 0, out[-3000:]


def listing(folder, prefix=""):
    return sorted(n for n in os.listdir(folder) if n.startswith(prefix))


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
    assert listing(tmp_path / "tmp", "orvane_") == []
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


# (host, how it ends, its status). No process of ours outlives the one that started it, so such a host has no
# zombie of ours to collect. What it and its workers leave when they end outright goes with the next process that
# loads a model there. For PID 1, SIGKILL of itself does not reach it.
HOSTS = [
    ("PID 1", "exit", 0),
    ("PID 1", "exception", 1),
    ("PID 1", "os._exit", 0),
    ("subreaper", "exit", 0),
    ("subreaper", "exception", 1),
    ("subreaper", "os._exit", 0),
    ("subreaper", "SIGKILL", -9),
]


@pytest.mark.parametrize("host,end,status", HOSTS, ids=["%s, %s" % (h, e) for h, e, _ in HOSTS])
def test_a_host_that_reaps_orphans_has_no_zombie_of_ours_and_its_waits_return(bundle, tmp_path, host, end, status):
    argv = [PYTHON, "-c", HOST, bundle, end, 10, "subreaper" if host == "subreaper" else "pid1"]
    if host == "PID 1":
        if not can_unshare():
            pytest.skip("no PID namespace can be made here (not root, or not allowed)")
        argv = ["unshare", "-p", "-f", "--mount-proc"] + argv
    got, out = run(argv, tmp_path, timeout=600)
    assert got == status, out[-3000:]
    if host == "PID 1":
        assert "host pid 1 " in out, out[-3000:]
    lines = out.splitlines()
    assert "most zombies 0" in lines, out[-3000:]
    assert "wait for every child returned True" in lines, out[-3000:]
    next_process_sweeps(bundle, tmp_path)
    assert listing(tmp_path / "tmp") == [], out[-3000:]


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
    assert roots and roots[0].startswith(str(tmp_path / "tmp" / ".orvane-tmp-")), out[-3000:]
    assert temp_item(os.path.basename(roots[0]), "orvane_model"), out[-3000:]
    if end == "del":
        assert "gone at once True" in out, out[-3000:]
    assert listing(tmp_path / "tmp") == ([os.path.basename(roots[0])] if end == "os._exit" else []), out[-3000:]
    next_process_sweeps(bundle, tmp_path, TMPDIR="tmp")
    assert listing(tmp_path / "tmp") == [], out[-3000:]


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

    argv = [program("orvane-test"), "--images", images, "--output", out, "--allow-unsigned"]
    env = dict(ORVANE_BUNDLE=bundle, SAVE_DIR=str(tmp_path / "empty_save"), INPUT_SIZE="32", DEVICE="cpu")
    status, text = run(argv, tmp_path, preexec_fn=limited, **env)
    assert status in (-signal.SIGXFSZ, 1), text[-3000:]
    assert out.is_dir(), text[-3000:]
    # The next run beside the same output removes what the killed one left, and leaves nothing of its own.
    status, text = run(argv, tmp_path, **env)
    assert status == 0, text[-3000:]
    assert listing(out, ".orvane-") == [] and listing(tmp_path / "tmp") == [], text[-3000:]


# ---- every end, then the next process ----

ENDS = r"""
import multiprocessing
import os
import signal
import sys
import time
from orvane_infer import OrvaneModel

bundle, end = sys.argv[1], sys.argv[2]


def load(_):
    model = OrvaneModel(bundle, device="cpu")
    print("root", model.root, flush=True)
    time.sleep(60)


def main():
    if end.startswith("pool "):
        pool = multiprocessing.get_context(end.split()[1]).Pool(2)
        pool.map_async(load, range(2))
        deadline = time.monotonic() + 120
        while len([n for n in os.listdir(os.environ["TMPDIR"]) if n.endswith("-orvane_model")]) < 2:
            assert time.monotonic() < deadline, "the workers loaded nothing"
            time.sleep(0.05)
        time.sleep(0.5)
        pool.terminate()
        pool.join()
        return
    model = OrvaneModel(bundle, device="cpu")
    print("root", model.root, flush=True)
    if end == "exception":
        raise RuntimeError("given up")
    if end == "os._exit":
        os._exit(0)
    if end in ("SIGINT", "SIGTERM", "SIGKILL"):
        os.kill(os.getpid(), getattr(signal, end))
        time.sleep(30)


if __name__ == "__main__":
    main()
"""

# (how the process ends, its status, whether what it held stays until the next process). Python turns SIGINT
# into KeyboardInterrupt, whose exit runs the removal (then ends by SIGINT); it does not handle SIGTERM. A pool's
# terminate() ends its workers with SIGTERM.
ENDINGS = [
    ("exit", 0, False),
    ("exception", 1, False),
    ("SIGINT", -signal.SIGINT, False),
    ("SIGTERM", -signal.SIGTERM, True),
    ("os._exit", 0, True),
    ("SIGKILL", -signal.SIGKILL, True),
    ("pool fork", 0, True),
    ("pool spawn", 0, True),
    ("pool forkserver", 0, True),
]


@pytest.mark.parametrize("end,status,stays", ENDINGS, ids=[e for e, _, _ in ENDINGS])
def test_each_end_then_the_next_process_leaves_nothing(bundle, tmp_path, end, status, stays):
    script = tmp_path / "ends.py"  # a file: spawn and forkserver workers import it
    script.write_text(ENDS)
    got, out = run([PYTHON, script, bundle, end], tmp_path)
    assert got == status, out[-3000:]
    roots = sorted(os.path.basename(line.split()[-1]) for line in out.splitlines() if line.startswith("root "))
    if end.startswith("pool "):  # a worker may be ended while it still loads
        roots = [n for n in listing(tmp_path / "tmp") if temp_item(n, "orvane_model")]
        assert len(roots) == 2, out[-3000:]
    assert roots, out[-3000:]
    assert listing(tmp_path / "tmp") == (roots if stays else []), out[-3000:]
    next_process_sweeps(bundle, tmp_path)
    assert listing(tmp_path / "tmp") == [], out[-3000:]


# ---- what a live process holds is never removed ----

HOLD = r"""
import sys
import time
from orvane_infer import OrvaneModel
model = OrvaneModel(sys.argv[1], device="cpu")
print("root", model.root, flush=True)
time.sleep(120)
"""


# (Another user's held item: tests/cpp/orvane_common/test_temp_items.cpp.)
def test_an_item_held_in_another_pid_namespace_is_never_removed(bundle, tmp_path):
    if not can_unshare():
        pytest.skip("no PID namespace can be made here (not root, or not allowed)")
    argv = ["unshare", "-p", "-f", "--mount-proc", PYTHON, "-c", HOLD, bundle]
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir), OMP_NUM_THREADS="1", PYTHONPATH=os.path.join(build_dir(), "python"))
    proc = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env, cwd=str(tmp_path), start_new_session=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("root "), line + proc.stdout.read()[-3000:]
        held = os.path.basename(line.split()[-1])
        next_process_sweeps(bundle, tmp_path)
        assert listing(tmpdir) == [held]
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
    next_process_sweeps(bundle, tmp_path)
    assert listing(tmpdir) == []
