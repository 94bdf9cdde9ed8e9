"""What a command removes from the folders it writes into: only what is provably its own. Each command that writes
into a folder runs with that folder seeded with the user's files and folders: names of every shape earlier versions
removed by their suffix (`movie.mkv.partial`, `data.partial.123`, `notes.tmp-abc123`, `x.signing-abcdef`,
`_model.partial-<pid>-<n>`...), the bare shapes earlier versions gave their items in TMPDIR (`orvane_model_abc123/`,
`orvane_model_backup/`, `orvane_cfg_latest.json`), hidden files, names like ours that are not ours, a link at one of
our names: every one stays byte for byte, in TMPDIR too. Leftovers of ours made by hand without a lock
(`.orvane-tmp-XXXXXX-<name>`, `.orvane-new-XXXXXX`) stand for what a killed run left, and go. Then runs killed at
random moments: what they left goes with the next run, and the user's items stay."""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from infer_fixture_util import build_dir, make_run, program, write_flat_bmps

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")

# The user's items: files (name -> bytes) and folders (name -> {relative path: bytes}).
USER_FILES = {
    "movie.mkv.partial": b"half a film",
    "data.partial.123": b"data",
    "notes.tmp-abc123": b"notes",
    "report.tmp-backup": b"report",
    "x.signing-abcdef": b"x",
    "orvane_cfg_abc123.json": b"{}",
    "orvane_cfg_latest.json": b"{\"mine\": 1}",
    "orvane_model.pt.partial": b"a transfer",
    "best.pt.partial.4242": b"b",
    "merged.xml.tmp-Ab12Cd": b"m",
    ".hidden": b"hidden",
    ".orvane-temp": b"not ours",
    ".orvane-tmp-abc": b"too short to be ours",
    ".orvane-tmp-abcdefg": b"too long to be ours",
    ".orvane-tmp-abcdef.pt": b"no dash: not ours",
    ".orvane-new-abcdef-x": b"not ours",
    "n" * 246 + ".partial": b"a name at NAME_MAX",
}
USER_FOLDERS = {
    "orvane_model_abc123": {"notes.txt": b"mine", "deep/x.bin": b"x"},
    "orvane_base_abc123": {"b.txt": b"mine"},
    "orvane_model_backup": {"notes.txt": b"backup", "orvane_model.pt": b"a copy of a bundle"},
    "orvane_base_v2": {"b.txt": b"mine"},
    "_model.partial-123-0": {".orvane-temp": b"", "orvane_tag/best.pt": b"an earlier version's"},
    "dir.partial": {"f": b"f"},
}
# Leftovers of ours, unlocked: the next write into the folder removes them.
OURS = {
    ".orvane-tmp-Left01-merged.xml": b"half written",
    ".orvane-tmp-Left05-orvane_cfg.json": b"{}",
    ".orvane-new-Left02": b"",
    ".orvane-tmp-Left04": b"",
}
OURS_FOLDERS = {".orvane-tmp-Left03-_model": {"orvane_tag/best.pt": b"earlier heads"},
                ".orvane-tmp-Left06-orvane_model": {"orvane_tag/best.pt": b"an unpacked bundle"}}


def seed(folder, outside):
    """The user's items and our leftovers in `folder`; a link of ours leads to a file of the user's in `outside`."""
    os.makedirs(folder, exist_ok=True)
    for name, data in {**USER_FILES, **OURS}.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for name, tree in {**USER_FOLDERS, **OURS_FOLDERS}.items():
        for rel, data in tree.items():
            path = os.path.join(folder, name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "kept"), "wb") as f:
        f.write(b"kept")
    os.symlink(os.path.join(outside, "kept"), os.path.join(folder, ".orvane-tmp-Link01"))
    os.symlink(outside, os.path.join(folder, ".orvane-tmp-Link02"))
    os.symlink(outside, os.path.join(folder, ".orvane-tmp-Left03-_model", "out"))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(path):
    """A folder's files by relative path and their bytes' digest."""
    out = {}
    for top, dirs, files in os.walk(path):
        for name in files:
            full = os.path.join(top, name)
            out[os.path.relpath(full, path)] = digest(full)
    return out


def check(folder, outside, swept=True):
    """Every user item of `folder` as seeded, our leftovers gone where the command made an item of its own, the
    links at our names kept, and nothing followed through them."""
    names = set(os.listdir(folder))
    ours = set(OURS) | set(OURS_FOLDERS)
    gone = ours if swept else set()
    assert not names & gone, sorted(names & gone)
    for name, data in USER_FILES.items():
        if name not in gone:
            with open(os.path.join(folder, name), "rb") as f:
                assert f.read() == data, name
    for name, files in USER_FOLDERS.items():
        if name not in gone:
            assert tree(os.path.join(folder, name)) == {rel: hashlib.sha256(d).hexdigest() for rel, d in files.items()}
    assert os.readlink(os.path.join(folder, ".orvane-tmp-Link01")) == os.path.join(outside, "kept")
    assert os.readlink(os.path.join(folder, ".orvane-tmp-Link02")) == outside
    with open(os.path.join(outside, "kept"), "rb") as f:
        assert f.read() == b"kept"
    # Nothing of ours but what was seeded and stays: no temporary file of the run itself.
    assert sorted(n for n in names if n.startswith(".orvane-tmp-") and len(n) >= 18 and n[18:19] in ("", "-")) == \
        sorted([".orvane-tmp-Link01", ".orvane-tmp-Link02"] + ([] if swept else
                                                               [n for n in ours if n.startswith(".orvane-tmp-")]))


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("temp_names")
    bundle = make_run(root / "run", "--fixed", "--only", "tag")
    src = write_flat_bmps(root / "src", (8, 8), {"a.bmp": 1, "b.bmp": 2})
    keys = subprocess.run([program("orvane"), "keys", "generate", "--out", str(root / "k")], capture_output=True,
                          text=True)
    assert keys.returncode == 0, keys.stderr
    for name, text in (("a.xml", "x.jpg"), ("b.xml", "y.jpg")):
        (root / name).write_text('<annotations><version>1.1</version><image id="0" name="%s" width="4" height="4"/>'
                                 "</annotations>" % text)
    return {"root": root, "bundle": bundle, "src": src, "key": str(root / "k")}


def env_of(tmp_path, **extra):
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"), OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.join(build_dir(), "python"))
    for k in ("ORVANE_BUNDLE", "TEST_IMG_DIR", "TEST_OUTPUT_DIR", "IMG_DIR", "SAVE_DIR"):
        env.pop(k, None)
    env.update(extra)
    return env


SAVE = """
import sys
import tempfile
from orvane_infer import OrvaneModel
OrvaneModel(sys.argv[1], device="cpu").predict(sys.argv[2]).save(sys.argv[3])
"""


# Each command: (the folders under tmp_path it writes into, how it runs: (argv, extra environment)). The bundle of
# `orvane sign` and the folder of --unpack are the folder seeded.
def merge(world, tmp_path):
    return [program("orvane-merge-xml"), str(world["root"] / "a.xml"), str(world["root"] / "b.xml"), "--out",
            str(tmp_path / "out" / "merged.xml")], {}


def predict(world, tmp_path):
    return [program("orvane"), "predict", "--model", world["bundle"], "--source", str(world["src"]), "--output",
            str(tmp_path / "out"), "--allow-unsigned", "--device", "cpu"], {}


def results_save(world, tmp_path):
    return [sys.executable, "-c", SAVE, world["bundle"], str(world["src"]), str(tmp_path / "out")], {}


def train(world, tmp_path):
    data = tmp_path / "data"
    if not data.exists():
        shutil.copytree(SAMPLE, data)
    return [program("orvane"), "train", "--dataset", str(data / "annotations.xml"), "--images", str(data / "images"),
            "--output", str(tmp_path / "out"), "--device", "cpu", "--tasks", "tag", "--set", "TAG_EPOCHS=1",
            "--set", "INPUT_SIZE=32", "--set", "NUM_WORKERS=0"], {}


def train_isolated(world, tmp_path):
    """The head in a child process, through a configuration snapshot in TMPDIR."""
    argv, extra = train(world, tmp_path)
    return argv + ["--set", "TASK_SUBPROCESS=true"], extra


def sign_in_place(world, tmp_path):
    bundle = tmp_path / "out" / "m.pt"
    if not bundle.exists():
        shutil.copy(world["bundle"], bundle)
    return [program("orvane"), "sign", str(bundle), "--key", world["key"]], {}


def batch_tester(world, tmp_path):
    return [program("orvane-test"), "--images", str(world["src"]), "--output", str(tmp_path / "out"),
            "--allow-unsigned"], {"ORVANE_BUNDLE": world["bundle"], "SAVE_DIR": str(tmp_path / "save"),
                                  "INPUT_SIZE": "32", "DEVICE": "cpu"}


def unpack(world, tmp_path):
    return [program("orvane-bundle"), world["bundle"], "--unpack", "--into", str(tmp_path / "out")], {}


# (command, the folders it writes into relative to tmp_path, each marked "+" where the command makes a temporary
# item of its own, and so sweeps it; "_model" gets the bundle's heads by renames, the folder --unpack fills gets
# only folders)
COMMANDS = [
    (merge, ["+out", "tmp"]),
    (predict, ["+out", "+out/annotated", "+tmp"]),
    (results_save, ["+out", "+out/annotated", "+tmp"]),
    (train, ["+out", "+out/orvane_tag", "tmp"]),
    (train_isolated, ["+out", "+out/orvane_tag", "+tmp"]),
    (sign_in_place, ["+out", "tmp"]),
    (batch_tester, ["+out", "+out/annotated", "out/_model", "tmp"]),
    (unpack, ["out", "+out/orvane_tag", "tmp"]),
]


def seed_all(tmp_path, folders):
    for rel in folders:
        seed(tmp_path / rel.lstrip("+"), str(tmp_path / "outside" / rel.lstrip("+").replace("/", "_")))


def check_all(tmp_path, folders):
    for rel in folders:
        check(str(tmp_path / rel.lstrip("+")), str(tmp_path / "outside" / rel.lstrip("+").replace("/", "_")),
              swept=rel.startswith("+"))


@pytest.mark.parametrize("command,folders", COMMANDS, ids=[c.__name__ for c, _ in COMMANDS])
def test_a_command_removes_only_its_own_leftovers(world, tmp_path, command, folders):
    seed_all(tmp_path, folders)
    argv, extra = command(world, tmp_path)
    r = subprocess.run(argv, capture_output=True, text=True, env=env_of(tmp_path, **extra), timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    check_all(tmp_path, folders)


# Ended outright while an item of its own lies beside an output (killed the moment one shows), then run again:
# what the ended runs left goes with the next run; the user's items stay. (command, the folders it writes into)
KILLED = [(predict, ["+out", "+out/annotated"]), (batch_tester, ["+out", "+out/annotated", "out/_model"]),
          (unpack, ["out", "+out/orvane_tag"]), (train, ["+out", "+out/orvane_tag"])]


def new_items_of_ours(tmp_path, folders):
    seeded = set(OURS) | set(OURS_FOLDERS) | {".orvane-tmp-Link01", ".orvane-tmp-Link02"}
    found = []
    for rel in folders:
        try:
            found += [n for n in os.listdir(tmp_path / rel.lstrip("+")) if n.startswith(".orvane-") and n not in seeded]
        except FileNotFoundError:
            pass
    return found


@pytest.mark.parametrize("command,folders", KILLED, ids=[c.__name__ for c, _ in KILLED])
def test_what_a_killed_run_left_goes_with_the_next_run(world, tmp_path, command, folders):
    seed_all(tmp_path, folders)
    (tmp_path / "tmp").mkdir()
    argv, extra = command(world, tmp_path)
    env = env_of(tmp_path, **extra)
    left = 0
    for _ in range(8):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        deadline = time.monotonic() + 300  # a guard against a hang, not a measure
        while p.poll() is None and not new_items_of_ours(tmp_path, folders) and time.monotonic() < deadline:
            time.sleep(0.0005)
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        left += bool(new_items_of_ours(tmp_path, folders))
        if left >= 2:
            break
    assert left >= 1, "no run was ended while an item of its own lay beside an output"
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    check_all(tmp_path, folders)
    assert [n for n in os.listdir(tmp_path / "tmp") if n.startswith(("orvane_", ".orvane-"))] == []


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def test_two_users_in_one_sticky_output_folder(world, tmp_path):
    # A folder open to all and sticky, as /tmp is. Root's dead leftover of ours and root's file at the fixed name
    # earlier versions wrote a bundle through stay through another user's training run into the folder (which
    # ended with FileExistsError when the bundle was written): that user may not remove them, and the names are
    # its own. Then root's write into the folder removes that user's dead leftover and its own, and nothing else.
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    shared = tempfile.mkdtemp(prefix="shared_", dir=os.environ.get("TMPDIR"))
    try:
        os.chmod(shared, 0o1777)
        data = os.path.join(shared, "data")
        shutil.copytree(SAMPLE, data)
        for top, dirs, files in os.walk(data):
            for name in dirs + files:
                os.chmod(os.path.join(top, name), 0o755)
        roots = {".orvane-tmp-Root01-orvane_model.pt": 0o600, "orvane_model.pt.partial": 0o644, "dl.partial": 0o644}
        for name, mode in roots.items():
            with open(os.path.join(shared, name), "wb") as f:
                f.write(b"root's")
            os.chmod(os.path.join(shared, name), mode)
        tmp = os.path.join(shared, "tmp")
        os.mkdir(tmp)
        os.chmod(tmp, 0o1777)
        argv = [program("orvane"), "train", "--dataset", os.path.join(data, "annotations.xml"), "--images",
                os.path.join(data, "images"), "--output", shared, "--device", "cpu", "--tasks", "tag", "--set",
                "TAG_EPOCHS=1", "--set", "INPUT_SIZE=32", "--set", "NUM_WORKERS=0"]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=600, preexec_fn=as_nobody,
                           env=dict(env_of(tmp_path), TMPDIR=tmp, HOME=tmp))
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
        assert os.stat(os.path.join(shared, "orvane_model.pt")).st_uid == 65534
        for name in roots:
            with open(os.path.join(shared, name), "rb") as f:
                assert f.read() == b"root's", name
        nobodys = os.path.join(shared, ".orvane-tmp-Nobdy1-merged.xml")
        with open(nobodys, "wb") as f:
            f.write(b"nobody's")
        os.chown(nobodys, 65534, 65534)
        r = subprocess.run([program("orvane-merge-xml"), str(world["root"] / "a.xml"), str(world["root"] / "b.xml"),
                            "--out", os.path.join(shared, "merged.xml")], capture_output=True, text=True,
                           env=env_of(tmp_path))
        assert r.returncode == 0, r.stderr
        left = sorted(n for n in os.listdir(shared) if n not in ("data", "tmp", "orvane_tag", "merged.xml"))
        assert left == sorted(["dl.partial", "orvane_model.pt.partial", "orvane_model.pt", "master_train_log.txt",
                               "training_summary.json"]), left
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def test_a_second_training_run_into_one_run_folder_is_refused(world, tmp_path):
    # Two runs into one run folder would empty each other's dataset export and bundle each other's heads. The
    # first holds the folder from before it writes its log to its end (held still here, stopped by a signal); the
    # second is refused in one line, writing nothing; once the first has ended, the folder is free again.
    argv, _ = train(world, tmp_path)
    out = tmp_path / "out"
    first = subprocess.Popen(argv, env=env_of(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not (out / "master_train_log.txt").exists() and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        first.send_signal(signal.SIGSTOP)
        before = tree(out)
        second = subprocess.run(argv + ["--model-name", "second.pt"], env=env_of(tmp_path), capture_output=True,
                                text=True, timeout=600)
        assert (second.returncode, second.stdout) == (1, ""), second.stdout[-2000:]
        assert second.stderr == ("RuntimeError: another run (process %d, orvane) is writing into %s; wait for it to "
                                 "end, or pass another --output\n" % (first.pid, out))
        assert tree(out) == before
    finally:
        first.send_signal(signal.SIGCONT)
    stdout, stderr = first.communicate(timeout=600)
    assert first.returncode == 0, stderr[-3000:]
    assert "Model bundle -> %s\n" % (out / "orvane_model.pt") in stdout
    again = subprocess.run(argv + ["--model-name", "second.pt"], env=env_of(tmp_path), capture_output=True,
                           text=True, timeout=600)
    assert again.returncode == 0, again.stderr[-3000:]
    assert (out / "second.pt").exists()
