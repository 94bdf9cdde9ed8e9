import atexit
import os
import shutil
import sys

import pytest

# The modules come from the build folder (scripts/test sets PYTHONPATH too).
_build = os.environ.get("ORVANE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
_python = os.path.abspath(os.path.join(_build, "python"))
if _python not in sys.path:
    sys.path.insert(0, _python)


@pytest.fixture
def fresh_config():
    """The configuration store, at its defaults before and after the test (it is process-wide)."""
    from orvane_engine import config

    config._reset_for_testing()
    yield config
    config._reset_for_testing()


@pytest.fixture
def training_run(tmp_path, monkeypatch, fresh_config):
    """training_run(**knobs) -> (tmp_path, images_dir): a training run working in tmp_path, reading
    images from tmp_path/images (created empty), writing under tmp_path/run, with no loader workers
    and the given knobs set."""

    def start(**knobs):
        monkeypatch.chdir(tmp_path)
        images = tmp_path / "images"
        images.mkdir()
        fresh_config.apply_overrides(images=str(images), save_dir=str(tmp_path / "run"),
                                     **dict({"NUM_WORKERS": 0}, **knobs))
        return tmp_path, images

    return start


_SHAPE_LISTS = ("bboxes", "polygons", "polylines", "keypoints", "tags")


def annotation_record(record_id, name, width, height, **shapes):
    """One image's annotation record as the loaders give it; shape lists left out are empty."""
    record = {"id": record_id, "name": name, "width": width, "height": height}
    record.update((kind, []) for kind in _SHAPE_LISTS)
    unknown = set(shapes) - set(_SHAPE_LISTS)
    if unknown:
        raise TypeError("not a shape list of a record: %s" % sorted(unknown))
    record.update(shapes)
    return record


@pytest.fixture
def make_record():
    """make_record(id, name, width, height, **shape_lists) -> one image's annotation record."""
    return annotation_record


# ---- temporary folders: a passing test's go, a failing test's stay ----------
# A trained run or an unpacked bundle takes hundreds of MB: kept for every
# test, a run of the suite would leave gigabytes behind.


def _remove_tree(path):
    """Removes the folder `path` and everything in it, making a folder a test left unreadable or
    unwritable usable again first (never following a link)."""

    def retry(func, name, _exc):
        try:
            if func in (os.rmdir, os.unlink):
                os.chmod(os.path.dirname(name), 0o700)
                func(name)
            elif not os.path.islink(name):
                os.chmod(name, 0o700)
                shutil.rmtree(name, onerror=lambda *_: None)
        except OSError:
            pass

    shutil.rmtree(path, onerror=retry)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item._orvane_tmp_path = item.funcargs.get("tmp_path")
    if report.failed:
        item._orvane_failed = True


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    outcome = yield
    path = getattr(item, "_orvane_tmp_path", None)
    if path is not None and outcome.excinfo is None and not getattr(item, "_orvane_failed", False):
        _remove_tree(path)
        # pytest's link to the newest folder of that name (test_x0 -> test_xcurrent).
        current = path.parent / (path.name.rstrip("0123456789") + "current")
        if current.is_symlink() and os.readlink(current) == str(path):
            current.unlink()


def _passed(exitstatus):
    return exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED)


def _basetemp(config):
    """The session's base folder, once a test asked for one, else None."""
    return getattr(getattr(config, "_tmp_path_factory", None), "_basetemp", None)


def _numbered_root(config):
    """pytest-of-<user>, the folder of pytest's own numbered base folders, when this session made
    one there; None when the caller named the base folder with --basetemp (theirs to keep)."""
    factory = getattr(config, "_tmp_path_factory", None)
    if _basetemp(config) is None or getattr(factory, "_given_basetemp", None) is not None:
        return None
    return _basetemp(config).parent


def pytest_configure(config):
    # Registered before pytest registers its own clean-up of pytest-of-<user>, so run after it:
    # the folder goes when a passing session left it empty.
    def remove_empty_root():
        root = getattr(config, "_orvane_empty_root", None)
        if root is not None:
            try:
                root.rmdir()
            except OSError:
                pass  # another session's folders are in it

    atexit.register(remove_empty_root)


def pytest_sessionfinish(session, exitstatus):
    root = _numbered_root(session.config)
    if root is None or not _passed(exitstatus):
        return
    basetemp = _basetemp(session.config)
    _remove_tree(basetemp)
    current = root / "pytest-current"
    if current.is_symlink() and os.readlink(current) == str(basetemp):
        current.unlink()
    session.config._orvane_empty_root = root


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if not _passed(exitstatus) and _basetemp(config) is not None:
        terminalreporter.write_line("temporary folders of the failing tests kept in %s" % _basetemp(config))
