"""The programs and calls that unpack a bundle, stopped mid-run by SIGINT or SIGTERM: what they unpacked goes,
and a native program ends with 130 or 143; a second signal ends it at once, killed by that signal, and still
takes the unpacked folder with it. Python's KeyboardInterrupt leaves no unpacked folder either."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from infer_fixture_util import build_dir, make_run, program, temp_item, write_bmp


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A bundle of two small heads, a polyline head for the polyline tool, and a folder of images that keeps
    each program busy for a while after it has unpacked the bundle."""
    root = tmp_path_factory.mktemp("unpack_signals")
    bundle = make_run(root / "run", "--seed", "5", "--only", "bbox,tag")
    make_run(root / "polyline", "--seed", "5", "--only", "polyline")
    images = root / "images"
    images.mkdir()
    rng = np.random.default_rng(5)
    for i in range(40):
        write_bmp(images / ("im%02d.bmp" % i), rng.integers(0, 256, (96, 128, 3), dtype=np.uint8))
    return dict(bundle=bundle, images=str(images), polyline=root / "polyline")


def start(argv, tmp_path, **env_extra):
    """The program started in a session of its own, its temporary folder tmp_path/tmp (empty)."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ)
    for k in ("ORVANE_BUNDLE", "TEST_IMG_DIR", "TEST_OUTPUT_DIR", "IMG_DIR", "SAVE_DIR"):
        env.pop(k, None)
    env.update(TMPDIR=str(tmpdir), OMP_NUM_THREADS="1", DEVICE="cpu", INPUT_SIZE="32",
               PYTHONPATH=os.path.join(build_dir(), "python"))
    env.update(env_extra)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            env=env, cwd=str(tmp_path), start_new_session=True)
    return proc, tmpdir


def unpacked(tmpdir):
    """Ready once the process has unpacked the bundle into its temporary folder."""
    return lambda proc: any(temp_item(n, "orvane_model") for n in os.listdir(tmpdir))


def printed(marker):
    """Ready once the process has printed a line holding `marker`."""
    def ready(proc):
        line = proc.stdout.readline()
        if not line:
            pytest.fail("the program ended before %r" % marker)
        return marker in line
    return ready


def stopped_mid_run(proc, ready):
    """Waits until `ready`, then stops the process where it is (SIGSTOP), so that the signals sent next reach
    it mid-run, whatever the machine's speed."""
    deadline = time.monotonic() + 300  # a guard against a hang, not a measure
    while not ready(proc):
        if proc.poll() is not None:
            pytest.fail("the program ended before it was under way:\n" + proc.stdout.read())
        if time.monotonic() > deadline:
            proc.kill()
            pytest.fail("the program never got under way")
        time.sleep(0.002)
    os.kill(proc.pid, signal.SIGSTOP)
    assert proc.poll() is None, "the program ended before it was stopped"


def deliver(proc, sigs):
    for s in sigs:
        os.kill(proc.pid, s)
    os.kill(proc.pid, signal.SIGCONT)
    try:
        return proc.communicate(timeout=300)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail("the program went on after " + ", ".join(signal.Signals(s).name for s in sigs))


PROGRAMS = ["orvane predict", "orvane-infer predict", "orvane-test", "orvane-test-polyline"]

# One signal: the status says which; two (SIGINT, then SIGTERM while the first is handled): killed by the second.
SIGNALS = [((signal.SIGINT,), 130), ((signal.SIGTERM,), 143), ((signal.SIGINT, signal.SIGTERM), -signal.SIGTERM)]


def launch(name, world, tmp_path):
    out = tmp_path / "out"
    if name in ("orvane predict", "orvane-infer predict"):
        argv = [program(name.split()[0]), "predict", "--model", world["bundle"], "--source", world["images"],
                "--output", str(out), "--allow-unsigned", "--device", "cpu"]
        proc, tmpdir = start(argv, tmp_path)
        return proc, tmpdir, unpacked(tmpdir)
    if name == "orvane-test":
        argv = [program("orvane-test"), "--images", world["images"], "--output", str(out), "--allow-unsigned"]
        proc, tmpdir = start(argv, tmp_path, ORVANE_BUNDLE=world["bundle"], SAVE_DIR=str(tmp_path / "save"))
        return proc, tmpdir, printed("Model bundle :")
    save = tmp_path / "save"
    save.mkdir()
    os.symlink(world["polyline"] / "orvane_polyline", save / "orvane_polyline")
    proc, tmpdir = start([program("orvane-test-polyline")], tmp_path, SAVE_DIR=str(save), IMG_DIR=world["images"])
    return proc, tmpdir, printed("--- Running inference ---")


@pytest.mark.parametrize("sigs,status", SIGNALS, ids=["SIGINT", "SIGTERM", "SIGINT+SIGTERM"])
@pytest.mark.parametrize("name", PROGRAMS)
def test_native_program_stopped_mid_run(world, tmp_path, name, sigs, status):
    proc, tmpdir, ready = launch(name, world, tmp_path)
    try:
        stopped_mid_run(proc, ready)
        out = deliver(proc, sigs)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status, out
    assert os.listdir(tmpdir) == []
    if name == "orvane-test":
        left = [n for n in os.listdir(tmp_path / "out") if n.startswith(".orvane-")]
        assert left == [], "half-made model folders left: %s" % left


API = r"""
import sys
import time
import numpy as np
bundle, how = sys.argv[1], sys.argv[2]
img = np.zeros((48, 64, 3), np.uint8)
if how == "building":
    from orvane_infer import OrvaneModel
    print("ready", flush=True)
    while True:
        OrvaneModel(bundle, device="cpu")
if how == "daemon thread":  # its frame, and the model in it, outlive the interpreter's last clean-up
    import threading
    from orvane_infer import OrvaneModel
    loaded = threading.Event()

    def work():
        model = OrvaneModel(bundle, device="cpu")
        loaded.set()
        while True:
            model.predict(img)
    threading.Thread(target=work, daemon=True).start()
    loaded.wait()
    print("ready", flush=True)
    while True:  # short sleeps: the signal may reach the other thread, and only the main one raises
        time.sleep(0.05)
if how == "OrvaneModel":
    from orvane_infer import OrvaneModel
    model = OrvaneModel(bundle, device="cpu")
else:
    from orvane_engine import Orvane
    model = Orvane(bundle, device="cpu")
    model.predict(img)
print("ready", flush=True)
while True:
    model.predict(img)
"""


def said_ready_and_unpacked(tmpdir):
    said = printed("ready")
    seen = []

    def ready(proc):
        if not seen:
            if said(proc):
                seen.append(True)
            return False
        return unpacked(tmpdir)(proc)
    return ready


@pytest.mark.parametrize("how", ["OrvaneModel", "Orvane", "building", "daemon thread"])
def test_keyboard_interrupt_in_python_leaves_no_unpacked_folder(world, tmp_path, how):
    proc, tmpdir = start([sys.executable, "-c", API, world["bundle"], how], tmp_path)
    try:
        stopped_mid_run(proc, said_ready_and_unpacked(tmpdir))
        out = deliver(proc, (signal.SIGINT,))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "KeyboardInterrupt" in out, out
    assert proc.returncode == -signal.SIGINT, out  # the host's own way out of an uncaught KeyboardInterrupt
    assert os.listdir(tmpdir) == []


@pytest.mark.parametrize("name", ["orvane predict", "orvane-test"])
def test_a_second_sigint_at_any_moment_of_the_first_ones_clean_up_leaves_nothing(world, tmp_path, name):
    # Ctrl-C twice: the second comes while the first one's clean-up may be under way (removing the unpacked
    # bundle), at delays from nothing to longer than the clean-up takes. Whatever it interrupts, the process ends,
    # killed by SIGINT or with 130, and leaves no unpacked bundle and nothing of ours beside its output.
    for trial, delay in enumerate([0.0, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2]):
        trial_path = tmp_path / str(trial)
        trial_path.mkdir()
        proc, tmpdir, ready = launch(name, world, trial_path)
        try:
            deadline = time.monotonic() + 300  # a guard against a hang, not a measure
            while not ready(proc):
                assert proc.poll() is None and time.monotonic() < deadline, "the program never got under way"
                time.sleep(0.002)
            os.kill(proc.pid, signal.SIGINT)
            time.sleep(delay)
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGINT)
            out = proc.communicate(timeout=300)[0]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode in (130, -signal.SIGINT), (delay, out)
        assert os.listdir(tmpdir) == [], (delay, out)
        if (trial_path / "out").exists():
            assert [n for n in os.listdir(trial_path / "out") if n.startswith(".orvane-")] == [], delay


# ---- orvane sign, and waits in system calls ----

@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A bundle whose one head weighs 96 MiB (written for a while), and a signing key."""
    from orvane_infer import bundle as bundles

    root = tmp_path_factory.mktemp("sign_signals")
    (root / "orvane_tag").mkdir()
    (root / "orvane_tag" / "best.pt").write_bytes(os.urandom(96 << 20))
    (root / "orvane_tag" / "tag_names.json").write_text('["a"]')
    path = bundles.write_bundle(str(root), {"tag": str(root / "orvane_tag" / "best.pt")}, log_fn=lambda s: None,
                                bundle_name="big.pt")
    keys = subprocess.run([program("orvane"), "keys", "generate", "--out", str(root / "k")], capture_output=True,
                          text=True)
    assert keys.returncode == 0, keys.stderr
    return dict(bundle=path, key=str(root / "k"))


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("out_is", ["a file", "a link"])
def test_sign_stopped_while_it_writes_leaves_no_copy(big, tmp_path, sig, status, out_is):
    # Stopped while its copy is half written: the copy goes at once, the output stays as it was (a link stays a
    # link to nothing), and the status says which signal. With --out a link, the copy lies beside its target.
    out = tmp_path / "out"
    target = tmp_path / "elsewhere"
    out.mkdir()
    target.mkdir()
    (out / "mine.txt").write_text("mine")
    if out_is == "a link":
        os.symlink(target / "signed.pt", out / "signed.pt")
    beside = target if out_is == "a link" else out
    before = {"out": sorted(os.listdir(out)), "elsewhere": sorted(os.listdir(target))}
    proc, tmpdir = start([program("orvane"), "sign", big["bundle"], "--key", big["key"], "--out",
                          str(out / "signed.pt")], tmp_path)
    try:
        stopped_mid_run(proc, lambda p: any(n.startswith(".orvane-tmp-") for n in os.listdir(beside)))
        said = deliver(proc, (sig,))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status, said
    assert {"out": sorted(os.listdir(out)), "elsewhere": sorted(os.listdir(target))} == before
    assert os.listdir(tmpdir) == []


def waits_in(pid, where):
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read().strip() == where
    except OSError:
        return False


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_the_first_signal_ends_a_wait_for_a_fifos_writer(big, tmp_path, sig, status):
    # `--key` a FIFO no one writes to: the program waits in its open; one signal ends it, with the status that
    # names the signal, and nothing is written.
    fifo = tmp_path / "key"
    os.mkfifo(fifo)
    (tmp_path / "out").mkdir()
    proc, tmpdir = start([program("orvane"), "sign", big["bundle"], "--key", str(fifo), "--out",
                          str(tmp_path / "out" / "signed.pt")], tmp_path)
    try:
        deadline = time.monotonic() + 120  # a guard against a hang, not a measure
        while not waits_in(proc.pid, "wait_for_partner"):
            assert proc.poll() is None and time.monotonic() < deadline, proc.stdout.read()
            time.sleep(0.005)
        os.kill(proc.pid, sig)
        said = proc.communicate(timeout=60)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status, said
    assert os.listdir(tmp_path / "out") == []


def test_a_fifo_at_an_output_is_refused_without_waiting(world, tmp_path):
    # Nothing reads the FIFO: the prediction is refused as it comes to write there, naming what the output is;
    # it never waits for a reader, and the other exports go as they would on any failed write.
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "predictions_coco.json")
    proc, tmpdir = start([program("orvane"), "predict", "--model", world["bundle"], "--source", world["images"],
                          "--output", str(out), "--allow-unsigned", "--device", "cpu"], tmp_path)
    said = proc.communicate(timeout=600)[0]  # a guard against a hang, not a measure
    assert proc.returncode == 1, said
    assert said.splitlines()[-1].endswith("Not a regular file (a FIFO): '%s'" % (out / "predictions_coco.json")), said
    assert os.path.exists(out / "predictions_coco.json") and not os.path.isfile(out / "predictions_coco.json")
    assert [n for n in os.listdir(out) if n.startswith(".orvane-")] == []
    assert os.listdir(tmpdir) == []
