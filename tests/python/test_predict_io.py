"""What predict reads and writes, from Python and the native command line: Ctrl-C arrives between images,
images that cannot be read or are above the pixel limit are named and skipped, every image gets a drawing of its
own and no drawing replaces an input."""
import hashlib
import os
import shutil
import signal
import subprocess

import numpy as np
import pytest

from orvane_infer import OrvaneModel
from infer_fixture_util import make_run, program, write_bmp

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "images")
# OpenCV's PFM reader gives this grey image one channel even for a colour read.
GREY_PFM = os.path.join(os.path.dirname(__file__), "..", "fixtures", "image_headers", "decoded", "cv_grey.pfm")


@pytest.fixture(scope="module")
def fixed(tmp_path_factory):
    root = tmp_path_factory.mktemp("fixed")
    make_run(root, "--fixed", "--only", "polygon_seg,keypoint,tag")
    return str(root)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_ctrl_c_arrives_between_images_and_the_call_returns_nothing(fixed, tmp_path, capsys):
    m = OrvaneModel(fixed, device="cpu")
    img = np.zeros((32, 32, 3), np.uint8)
    bad = tmp_path / "bad.jpg"
    bad.write_bytes(b"not an image")
    # Each unreadable input leaves one warning: how far the walk got.
    images = 400

    def ctrl_c(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, ctrl_c)
    returned = []
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            returned.append(m.predict([img, str(bad)] * images))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert returned == []
    walked = capsys.readouterr().err.count("WARNING: skipped image")
    assert walked < images
    # The model is usable afterwards.
    assert len(m.predict(img)) == 1


def test_the_pixel_limit_is_read_when_an_image_is_checked(fixed, tmp_path, capsys, monkeypatch):
    m = OrvaneModel(fixed, device="cpu")
    path = tmp_path / "a.bmp"
    write_bmp(path, np.full((20, 24, 3), 9, np.uint8))
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", "479")
    assert len(m.predict(str(path))) == 0
    assert capsys.readouterr().err == (
        "WARNING: skipped image '%s': 24 x 20 pixels, above the limit of 479 pixels (set ORVANE_MAX_IMAGE_PIXELS "
        "to raise it)\n" % path)
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", "480")
    assert len(m.predict(str(path))) == 1
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", "many")
    with pytest.raises(ValueError, match="ORVANE_MAX_IMAGE_PIXELS must be a whole number"):
        m.predict(str(path))


def test_every_image_has_a_drawing_of_its_own(fixed, tmp_path):
    m = OrvaneModel(fixed, device="cpu")
    write_bmp(tmp_path / "image.png", np.full((10, 15, 3), 5, np.uint8))  # BMP bytes under a .png name
    a, b = np.zeros((10, 14, 3), np.uint8), np.zeros((10, 16, 3), np.uint8)
    r = m.predict([a, str(tmp_path / "image.png"), b])
    assert [it[0] for it in r._items] == ["image", "image.png", "image_1"]
    r.save(str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path / "out" / "annotated")) == ["image.jpg", "image_1.jpg", "image_1_1.jpg"]
    coco = (tmp_path / "out" / "predictions_coco.json").read_text()
    assert '"file_name": "image.png"' in coco and '"file_name": "image_1"' in coco


def test_saving_over_an_input_is_refused(fixed, tmp_path):
    m = OrvaneModel(fixed, device="cpu")
    folder = tmp_path / "p" / "annotated"
    folder.mkdir(parents=True)
    write_bmp(folder / "a.jpg", np.full((8, 8, 3), 1, np.uint8))
    r = m.predict(str(folder))
    before = digest(folder / "a.jpg")
    with pytest.raises(ValueError, match="it would replace '%s', an input image of this prediction"
                       % str(folder / "a.jpg")):
        r.save(str(tmp_path / "p"))
    assert digest(folder / "a.jpg") == before
    assert not (tmp_path / "p" / "predictions_cvat.xml").exists()


def infer(*args):
    return subprocess.run([program("orvane-infer"), "predict", *args, "--allow-unsigned", "--device", "cpu"],
                          capture_output=True, text=True)


def test_native_predict_names_the_images_it_skips_and_refuses_to_replace_inputs(fixed, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    write_bmp(src / "aaa_first.bmp", np.full((8, 8, 3), 1, np.uint8))
    shutil.copy(os.path.join(FIXTURES, "bomb_20000x20000.jpg"), src / "bomb.jpg")
    (src / "empty.jpg").write_bytes(b"")
    write_bmp(src / "zzz_last.bmp", np.full((8, 8, 3), 2, np.uint8))
    r = infer("--model", fixed, "--source", str(src), "--output", str(tmp_path / "out"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("\n2 image(s), 2 unreadable, ")
    assert r.stderr.splitlines()[1:] == [
        "WARNING: skipped image '%s': 20000 x 20000 pixels, above the limit of 178956970 pixels (set "
        "ORVANE_MAX_IMAGE_PIXELS to raise it)" % (src / "bomb.jpg"),
        "WARNING: skipped image '%s': the file is empty" % (src / "empty.jpg")]
    assert sorted(os.listdir(tmp_path / "out" / "annotated")) == ["aaa_first.jpg", "zzz_last.jpg"]

    # The drawings would land in the folder predicted: refused, status 1, nothing written.
    folder = tmp_path / "p" / "annotated"
    folder.mkdir(parents=True)
    write_bmp(folder / "a.jpg", np.full((8, 8, 3), 1, np.uint8))
    write_bmp(folder / "a.png", np.full((8, 8, 3), 2, np.uint8))
    before = digest(folder / "a.jpg")
    r = infer("--model", fixed, "--source", str(folder), "--output", str(tmp_path / "p"))
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (
        "refusing to write '%s': it would replace '%s', an input image of this prediction; choose another output "
        "folder" % (folder / "a.jpg", folder / "a.jpg"))
    assert r.stdout == ""
    assert digest(folder / "a.jpg") == before
    assert sorted(os.listdir(tmp_path / "p")) == ["annotated"]


def grey_among_colour(folder):
    """A grey PFM named a.png between two colour BMPs."""
    folder.mkdir()
    shutil.copy(GREY_PFM, folder / "a.png")
    write_bmp(folder / "b.bmp", np.full((10, 14, 3), 60, np.uint8))
    write_bmp(folder / "c.bmp", np.full((12, 16, 3), 200, np.uint8))
    return folder


def test_an_image_decoded_in_one_channel_is_predicted_in_colour(fixed, tmp_path):
    src = grey_among_colour(tmp_path / "src")
    m = OrvaneModel(fixed, device="cpu")
    r = m.predict(str(src))
    assert [(it[0], it[3]) for it in r._items] == [
        ("a.png", {"width": 21, "height": 13}), ("b.bmp", {"width": 14, "height": 10}),
        ("c.bmp", {"width": 16, "height": 12})]
    drawn = r.plot(0)
    assert drawn.shape == (13, 21, 3) and drawn.dtype == np.uint8
    r.save(str(tmp_path / "saved"))
    assert sorted(os.listdir(tmp_path / "saved" / "annotated")) == ["a.jpg", "b.jpg", "c.jpg"]

    # The two command lines, as a user runs them.
    for name in ("orvane", "orvane-infer"):
        out = tmp_path / name
        done = subprocess.run([program(name), "predict", "--model", fixed, "--source", str(src), "--output", str(out),
                               "--allow-unsigned", "--device", "cpu"], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("\n3 image(s), "), done.stdout
        assert "WARNING" not in done.stderr, done.stderr
        assert sorted(os.listdir(out / "annotated")) == ["a.jpg", "b.jpg", "c.jpg"]
        with open(out / "predictions_coco.json") as f:
            coco = f.read()
        assert '"file_name": "a.png"' in coco and '"width": 21' in coco
