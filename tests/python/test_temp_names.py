"""What a command removes from the folders it writes into: only what is provably its own. Each command that writes
into a folder runs with that folder seeded with the user's files and folders: names of every shape earlier versions
removed by their suffix (`movie.mkv.partial`, `data.partial.123`, `notes.tmp-abc123`, `x.signing-abcdef`,
`_model.partial-<pid>-<n>`...), the temporary folder's prefixes beside an output (`orvane_model_abc123/`), hidden
files, names like ours that are not ours, a link at one of our names: every one stays byte for byte. Leftovers of
ours made by hand without a lock (`.orvane-tmp-XXXXXX-<name>`, `.orvane-new-XXXXXX`) stand for what a killed run
left, and go. In TMPDIR the prefixes are ours too. Then runs killed at random moments: what they left goes with the
next run, and the user's items stay."""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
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
    "orvane_model_backup": {"notes.txt": b"backup"},
    "_model.partial-123-0": {".orvane-temp": b"", "orvane_tag/best.pt": b"an earlier version's"},
    "dir.partial": {"f": b"f"},
}
# Leftovers of ours, unlocked: the next write into the folder removes them.
OURS = {
    ".orvane-tmp-Left01-merged.xml": b"half written",
    ".orvane-new-Left02": b"",
    ".orvane-tmp-Left04": b"",
}
OURS_FOLDERS = {".orvane-tmp-Left03-_model": {"orvane_tag/best.pt": b"earlier heads"}}
# The temporary folder's own prefixes: ours there, the user's anywhere else.
TMPDIR_PREFIXED = {"orvane_cfg_abc123.json", "orvane_model_abc123", "orvane_base_abc123"}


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


def check(folder, outside, in_tmp=False):
    """Every user item of `folder` as seeded, our leftovers gone (and, in TMPDIR, the prefixed ones), the links at
    our names kept, and nothing followed through them."""
    names = set(os.listdir(folder))
    gone = set(OURS) | set(OURS_FOLDERS) | (TMPDIR_PREFIXED if in_tmp else set())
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
    # Nothing of ours but the links of the seed: no temporary file of the run itself.
    assert sorted(n for n in names if n.startswith(".orvane-tmp-") and len(n) >= 18 and n[18:19] in ("", "-")) == [
        ".orvane-tmp-Link01", ".orvane-tmp-Link02"]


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
    return {"root": root, "bundle": bundle, "src": src, "key": str(root / "k.key")}


def env_of(tmp_path, **extra):
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"), OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.join(build_dir(), "python"))
    for k in ("ORVANE_BUNDLE", "TEST_IMG_DIR", "TEST_OUTPUT_DIR", "IMG_DIR", "SAVE_DIR"):
        env.pop(k, None)
    env.update(extra)
    return env


SAVE = """
import sys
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


def sign_in_place(world, tmp_path):
    bundle = tmp_path / "out" / "m.pt"
    if not bundle.exists():
        shutil.copy(world["bundle"], bundle)
    return [program("orvane"), "sign", str(bundle), "--key", world["key"]], {}


def tester(world, tmp_path):
    return [program("orvane-test"), "--images", str(world["src"]), "--output", str(tmp_path / "out"),
            "--allow-unsigned"], {"ORVANE_BUNDLE": world["bundle"], "SAVE_DIR": str(tmp_path / "save"),
                                  "INPUT_SIZE": "32", "DEVICE": "cpu"}


def unpack(world, tmp_path):
    return [program("orvane-bundle"), world["bundle"], "--unpack", "--into", str(tmp_path / "out")], {}


# (command, the folders it writes into, relative to tmp_path)
COMMANDS = [
    (merge, ["out"]),
    (predict, ["out", "out/annotated", "tmp"]),
    (results_save, ["out", "out/annotated", "tmp"]),
    (train, ["out", "out/orvane_tag"]),
    (sign_in_place, ["out"]),
    (tester, ["out", "out/annotated", "out/_model"]),
    (unpack, ["out", "out/orvane_tag"]),
]


@pytest.mark.parametrize("command,folders", COMMANDS, ids=[c.__name__ for c, _ in COMMANDS])
def test_a_command_removes_only_its_own_leftovers(world, tmp_path, command, folders):
    (tmp_path / "tmp").mkdir()
    for rel in folders:
        seed(tmp_path / rel, str(tmp_path / "outside" / rel.replace("/", "_")))
    argv, extra = command(world, tmp_path)
    r = subprocess.run(argv, capture_output=True, text=True, env=env_of(tmp_path, **extra), timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    for rel in folders:
        check(str(tmp_path / rel), str(tmp_path / "outside" / rel.replace("/", "_")), in_tmp=rel == "tmp")


# Ended outright at random moments, then run again: what the ended runs left beside their outputs and in TMPDIR
# goes with the next run; the user's items stay. (command, the folders it writes into, the longest wait before the
# kill, in seconds)
KILLED = [(predict, ["out", "out/annotated"], 1.5), (tester, ["out", "out/annotated", "out/_model"], 2.0),
          (unpack, ["out", "out/orvane_tag"], 0.3), (train, ["out", "out/orvane_tag"], 4.0)]


@pytest.mark.parametrize("command,folders,longest", KILLED, ids=[c.__name__ for c, _, _ in KILLED])
def test_what_a_killed_run_left_goes_with_the_next_run(world, tmp_path, command, folders, longest):
    for rel in folders:
        seed(tmp_path / rel, str(tmp_path / "outside" / rel.replace("/", "_")))
    (tmp_path / "tmp").mkdir()
    argv, extra = command(world, tmp_path)
    env = env_of(tmp_path, **extra)
    rng = random.Random(77)
    for _ in range(4):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        time.sleep(rng.uniform(0.0, longest))
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    for rel in folders:
        check(str(tmp_path / rel), str(tmp_path / "outside" / rel.replace("/", "_")))
    assert [n for n in os.listdir(tmp_path / "tmp") if n.startswith(("orvane_", ".orvane-"))] == []
