"""The suite's own temporary folders: a passing test's folder goes at its end, a passing session leaves nothing in
the temporary folder, and a failing session keeps its failing tests' folders and says where. Each session is a
pytest of its own, with this suite's conftest, over a small module in a folder of the test's own."""
import os
import pathlib
import shutil
import subprocess
import sys

MODULE = r'''
import os
import pytest


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    return tmp_path_factory.mktemp("shared")


def test_writes(tmp_path):
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "model.pt").write_bytes(b"x" * 1000)


def test_closes_a_folder(tmp_path):
    (tmp_path / "closed").mkdir()
    (tmp_path / "closed" / "f").write_text("x")
    os.chmod(tmp_path / "closed", 0o500)
    os.chmod(tmp_path, 0o500)


def test_through_tmpdir(tmpdir):
    tmpdir.join("f").write("x")


def test_shared(shared):
    (shared / "f").write_text("x")


def test_may_fail(tmp_path):
    (tmp_path / "evidence").write_text("what went wrong")
    assert not os.environ.get("FAIL")
'''


def session(work, *args, fail=False):
    """Runs pytest over the module in work/tests, TMPDIR work/tmp: (status, output)."""
    env = dict(os.environ, TMPDIR=str(work / "tmp"))
    env.pop("FAIL", None)
    if fail:
        env["FAIL"] = "1"
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                       cwd=work / "tests", env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=120)
    return r.returncode, r.stdout


def tree(folder):
    """Every name under `folder`, relative, sorted."""
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*"))


def setup_work(tmp_path):
    work = tmp_path / "work"
    (work / "tests").mkdir(parents=True)
    (work / "tmp").mkdir()
    shutil.copy(pathlib.Path(__file__).with_name("conftest.py"), work / "tests")
    (work / "tests" / "test_module.py").write_text(MODULE)
    return work


def test_a_passing_session_leaves_nothing_and_a_failing_one_keeps_its_failures(tmp_path):
    work = setup_work(tmp_path)
    status, out = session(work)
    assert status == 0, out
    assert tree(work / "tmp") == []

    status, out = session(work, fail=True)
    assert status == 1, out
    (root,) = (work / "tmp").iterdir()
    assert root.name.startswith("pytest-of-")
    kept = root / "pytest-0"
    assert "temporary folders of the failing tests kept in %s" % kept in out
    failed = ["shared0", "shared0/f", "sharedcurrent", "test_may_fail0", "test_may_fail0/evidence",
              "test_may_failcurrent"]
    assert tree(kept) == failed

    # A later passing session removes its own folder, not the earlier one's.
    status, out = session(work)
    assert status == 0, out
    assert sorted(os.listdir(work / "tmp")) == [root.name]
    assert sorted(os.listdir(root)) == ["pytest-0"]
    assert tree(kept) == failed


def test_a_named_base_folder_stays_without_the_passing_tests_folders(tmp_path):
    work = setup_work(tmp_path)
    named = work / "named"
    status, out = session(work, "--basetemp", str(named))
    assert status == 0, out
    assert tree(named) == ["shared0", "shared0/f", "sharedcurrent"]
    assert tree(work / "tmp") == []
