import gc
import os
import threading

import numpy as np
import pytest

import orvane_infer
from orvane_infer import OrvaneModel, Results
from infer_fixture_util import make_run, temp_item, write_bmp


@pytest.fixture(scope="module")
def fixed(tmp_path_factory):
    root = tmp_path_factory.mktemp("fixed")
    bundle = make_run(root, "--fixed", "--only", "polygon_seg,keypoint,tag")
    return str(root), bundle


@pytest.fixture(scope="module")
def random_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("random")
    bundle = make_run(root, "--seed", "5")
    return str(root), bundle


def img(h=30, w=40, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def test_package_surface():
    assert orvane_infer.__all__ == ["OrvaneModel", "Results"]
    assert orvane_infer.__version__ == "0.3.3"
    from orvane_infer.model import OrvaneModel as M
    assert M is OrvaneModel


def test_same_detections_for_array_file_folder_and_list(random_run, tmp_path):
    root, bundle = random_run
    m = OrvaneModel(bundle, device="cpu")
    assert m.tasks() == ["bbox", "keypoint_seg", "polygon_seg", "polyline_seg", "tag"]
    a = img(48, 64, 3)
    path = tmp_path / "x.bmp"
    write_bmp(path, a)
    kw = dict(yolo_conf=0.001, poly_min_area=1)
    want = m.predict(a, **kw).detections
    assert want
    assert m.predict(str(path), **kw).detections == want
    assert m.predict(str(tmp_path), **kw).detections == want
    both = m.predict([str(path), (a,)], **kw)
    assert [d for d in both] == [want, want]
    assert list(want[0].keys())[0] == "type"
    # An image one pixel high still goes through every head, the detectors included.
    assert len(m.predict(np.zeros((1, 300, 3), np.uint8), **kw)) == 1


def test_bundle_temp_folder_belongs_to_the_model(fixed):
    root, bundle = fixed
    m = OrvaneModel(bundle, device="cpu")
    tmp = m.root
    assert temp_item(os.path.basename(tmp), "orvane_model") and os.path.isdir(tmp)
    del m
    gc.collect()
    assert not os.path.exists(tmp)
    f = OrvaneModel(root, device="cpu")
    assert f.root == root
    del f
    assert os.path.isdir(root)


def test_results_lists_are_the_stored_ones(fixed, tmp_path):
    m = OrvaneModel(fixed[0], device="cpu")
    a = img()
    r = m.predict([a, a, a])
    assert isinstance(r, Results) and len(r) == 3 and bool(r)
    assert [it[0] for it in r._items] == ["image", "image_1", "image_2"]
    assert r._items[0][1] is a
    assert r._items[0][3] == {"width": 40, "height": 30}
    r[0].clear()
    r[-1].append({"type": "tag", "label": "added", "score": 0.5})
    coco = r.to_coco()
    assert [x["image_id"] for x in coco["annotations"]].count(1) == 0
    assert coco["annotations"][-1]["shape_type"] == "tag"
    assert [c["name"] for c in coco["categories"]][-1] == "added"  # a category of its own
    out = r.save(str(tmp_path / "o"))
    assert out == str(tmp_path / "o")
    assert sorted(os.listdir(tmp_path / "o" / "annotated")) == ["image.jpg", "image_1.jpg", "image_2.jpg"]
    assert "added" in (tmp_path / "o" / "predictions_cvat.xml").read_text()
    one = m.predict(a)
    assert one.detections is one[0]
    empty = m.predict([])
    assert len(empty) == 0 and not empty and empty.detections == [] and empty.annotated() == []
    with pytest.raises(IndexError):
        empty.plot()


def test_plot_and_missing_files(fixed, tmp_path):
    m = OrvaneModel(fixed[0], device="cpu")
    p = tmp_path / "p.bmp"
    write_bmp(p, img(20, 24))
    r = m.predict(str(p))
    assert r.plot().shape == (20, 24, 3) and r.plot().dtype == np.uint8
    os.remove(p)
    with pytest.raises(FileNotFoundError) as e:
        r.plot()
    assert str(e.value) == ("source image for 'p.bmp' is no longer readable at " + repr(str(p)) +
                            " (moved/deleted since predict?)")
    assert r.to_cvat().startswith('<?xml version="1.0" ?>\n<annotations>\n')


def test_override_errors_and_concurrency(fixed):
    m = OrvaneModel(fixed[0], device="cpu")
    with pytest.raises(TypeError, match=r"unexpected keyword argument\(s\) \['a', 'b'\]\. Per-call overrides"):
        m.predict("/no/such", b=1, a=2)
    with pytest.raises(FileNotFoundError, match="predict source not found: PosixPath"):
        import pathlib
        m.predict(pathlib.Path("/no/such"))
    a = img()
    base = m.predict(a).detections
    strict = m.predict(a, poly_thresh=0.999, kp_thresh=0.999).detections
    assert base != strict and m.predict(a, poly_epsilon=None).detections == base
    got = {}

    def run(key, **kw):
        for _ in range(3):
            got[key] = m.predict(a, **kw).detections

    ts = [threading.Thread(target=run, args=("a",)),
          threading.Thread(target=run, args=("b",), kwargs=dict(poly_thresh=0.999, kp_thresh=0.999))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert got == {"a": base, "b": strict}
    m.poly_thresh = 0.999
    assert m.predict(a).detections == m.predict(a, kp_thresh=0.5).detections


def test_model_refusals(fixed, tmp_path):
    root, bundle = fixed
    with pytest.raises(RuntimeError, match="only apply to a bundle file"):
        OrvaneModel(root, verify_key=b"")
    with pytest.raises(FileNotFoundError, match="model source not found: nope"):
        OrvaneModel("nope")
    (tmp_path / "orvane_tag").mkdir()
    with pytest.raises(RuntimeError, match="No orvane sub-models found under"):
        OrvaneModel(str(tmp_path))
    with pytest.raises(RuntimeError):
        OrvaneModel(bundle, require_signature=True)

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth value")

    # The flag's own error, not a SystemError from an error left pending.
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        OrvaneModel(bundle, require_signature=NoTruth())


def test_file_names_that_are_not_utf8_are_read_like_any_other(fixed, tmp_path):
    m = OrvaneModel(fixed[0], device="cpu")
    a = img(20, 24)
    write_bmp(tmp_path / "b.bmp", a)
    write_bmp(os.path.join(os.fsencode(tmp_path), b"\xff.bmp"), a)
    r = m.predict(str(tmp_path))
    assert [it[0] for it in r._items] == ["b.bmp", "\udcff.bmp"]  # the host's os.fsdecode form
    assert r._items[1][1] == os.path.join(str(tmp_path), "\udcff.bmp")
    assert r[1] == r[0] and r[0]
    assert r.plot(1).shape == (20, 24, 3)
    assert len(m.predict(os.path.join(str(tmp_path), "\udcff.bmp"))) == 1
    # A text no file can be named by is no such file, as the host's file tests answer.
    with pytest.raises(FileNotFoundError, match=r"^predict source not found: 'x\\ud800'$"):
        m.predict("x\ud800")
    with pytest.raises(FileNotFoundError, match=r"^model source not found: x\ud800$"):
        OrvaneModel("x\ud800", device="cpu")


def test_tensor_library_errors_come_without_their_backtrace(fixed):
    for device in ("toaster", "cuda"):
        try:
            OrvaneModel(fixed[0], device=device)
        except RuntimeError as e:
            assert "frame #" not in str(e) and "Exception raised from" not in str(e), str(e)
            assert str(e)
        else:
            assert device == "cuda"  # a machine with a usable CUDA device


def test_knob_values_and_override_checks(fixed):
    m = OrvaneModel(fixed[0], "cpu", tag_input_size=48.0, poly_min_area=True)
    assert m.tag_input_size == 48 and isinstance(m.tag_input_size, int)
    assert m.poly_min_area == 1.0
    with pytest.raises(TypeError, match="^tag_input_size must be a number, not 'list'$"):
        OrvaneModel(fixed[0], "cpu", tag_input_size=[48])
    with pytest.raises(TypeError, match=r"unexpected keyword argument\(s\) \['bogus'\]"):
        m.predict("x.png", bogus=1, poly_thresh="a")
    with pytest.raises(TypeError, match="^override poly_thresh must be a number, not 'str'$"):
        m.predict(img(), poly_thresh="a")
