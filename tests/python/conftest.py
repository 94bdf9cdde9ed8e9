import os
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
