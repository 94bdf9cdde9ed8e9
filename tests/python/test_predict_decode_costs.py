"""Images whose decode would cost more than the limits let it (past OpenCV's own size limits, TIFF tiles above the pixel
limit, a JPEG of more than 500 scans, a JPEG 2000's structures, also behind an empty tile-part or a palette in a second
header box, an OpenEXR's channels past their limit or a block's data past its image's lines) are named with the reason and
skipped by prediction, from the native command line and from Python, and the images beside them are predicted."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from orvane_infer import OrvaneModel
from infer_fixture_util import make_run, program, write_bmp

COSTLY = os.path.join(os.path.dirname(__file__), "..", "fixtures", "image_headers", "costly")

WIDE = "2000000 x 1 pixels, wider than OpenCV's limit of 1048576 pixels (set OPENCV_IO_MAX_IMAGE_WIDTH to raise it)"
# By the name each is given (prediction walks the extensions it knows; the bytes choose the decoder) from the
# fixture of that name, or of another extension.
SOURCES = {"radiance_2000000x1.png": "radiance_2000000x1.hdr", "sun_raster_2000000x1.png": "sun_raster_2000000x1.ras",
           "jpeg2000_65280_tiles.png": "jpeg2000_65280_tiles.jp2",
           "jpeg2000_small_precincts.png": "jpeg2000_small_precincts.j2k",
           "jpeg2000_tile_part_layers.png": "jpeg2000_tile_part_layers.j2k",
           "jpeg2000_empty_tile_part_layers.png": "jpeg2000_empty_tile_part_layers.j2k",
           "jpeg2000_palette_255.png": "jpeg2000_palette_255.jp2",
           "jpeg2000_palette_255_second_box.png": "jpeg2000_palette_255_second_box.jp2",
           "exr_200_channels.png": "exr_200_channels.exr",
           "exr_one_line_zip_16_lines.png": "exr_one_line_zip_16_lines.exr"}
REASONS = {
    "radiance_2000000x1.png": WIDE,
    "sun_raster_2000000x1.png": WIDE,
    "jpeg_606_scans.jpg": "a progressive JPEG of 606 scans, above the limit of 500 scans",
    "tiff_tile_16x16777216.tif": "TIFF tiles of 16 x 16777216 pixels, read whole over 64 x 16777216 pixels, above the "
                                 "limit of 178956970 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)",
    "tiff_tile_16x16777232.tif": "a TIFF tile of 16 x 16777232 pixels, more than OpenCV's TIFF decoder takes "
                                 "(16777216 pixels a side, 1 GB of samples)",
    "jpeg2000_65280_tiles.png": "a JPEG 2000 of 65280 tiles in 1 component, 65280 tile-components, above the limit "
                                "of 8448 for 255 x 256 pixels",
    "jpeg2000_small_precincts.png": "a JPEG 2000 of 261216 precincts and code-blocks, above the limit of 90016 for "
                                    "255 x 256 pixels in 3 components",
    # Known from its tile-part's header, which the held bytes are read for.
    "jpeg2000_tile_part_layers.png": "a JPEG 2000 of 301989888 packets (65535 layers), above the limit of 1097536 "
                                     "for 255 x 256 pixels in 3 components",
    "jpeg2000_empty_tile_part_layers.png": "a JPEG 2000 of 1207959552 packets (65535 layers), above the limit of "
                                           "1054720 for 128 x 64 pixels in 3 components",
    "jpeg2000_palette_255.png": "a JPEG 2000 whose palette makes 255 components, above the limit of 4",
    "jpeg2000_palette_255_second_box.png": "a JPEG 2000 whose palette makes 255 components, above the limit of 4",
    "exr_200_channels.png": "an OpenEXR of 200 channels, 209715200 channel samples, above the limit of 83886080 for "
                            "1024 x 1024 pixels",
    # Known from its data, which the held bytes are read for.
    "exr_one_line_zip_16_lines.png": "an OpenEXR of 100000 x 1 pixels whose one block's data fill more than its 1 "
                                     "line's 600000 bytes; its decoder would fill them all",
}


@pytest.fixture(scope="module")
def fixed(tmp_path_factory):
    root = tmp_path_factory.mktemp("fixed")
    make_run(root, "--fixed", "--only", "tag")
    return str(root)


@pytest.fixture
def folder(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    write_bmp(src / "aaa_first.bmp", np.full((8, 8, 3), 1, np.uint8))
    for name in sorted(REASONS):
        shutil.copy(os.path.join(COSTLY, SOURCES.get(name, name)), src / name)
    write_bmp(src / "zzz_last.bmp", np.full((8, 8, 3), 2, np.uint8))
    return src


def test_native_predict_skips_each_with_its_reason(fixed, folder, tmp_path):
    r = subprocess.run([program("orvane-infer"), "predict", "--model", fixed, "--source", str(folder), "--output",
                        str(tmp_path / "out"), "--allow-unsigned", "--device", "cpu"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("\n2 image(s), %d unreadable, " % len(REASONS))
    assert [line for line in r.stderr.splitlines() if line.startswith("WARNING")] == [
        "WARNING: skipped image '%s': %s" % (folder / name, REASONS[name]) for name in sorted(REASONS)]
    assert sorted(os.listdir(tmp_path / "out" / "annotated")) == ["aaa_first.jpg", "zzz_last.jpg"]


def test_python_predict_skips_each_with_its_reason(fixed, folder, capsys):
    results = OrvaneModel(fixed, device="cpu").predict(str(folder))
    assert len(results) == 2
    assert capsys.readouterr().err.splitlines() == [
        "WARNING: skipped image '%s': %s" % (folder / name, REASONS[name]) for name in sorted(REASONS)]


# ---- PNG chunks no caller reads, PAM forms OpenCV's reader decodes wrongly -------------------------------------

def _png_chunk(kind, body):
    import struct
    import zlib
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def _png(rgb, middle=b""):
    """An 8-bit RGB PNG of `rgb`, with the chunks `middle` between its header and its image data."""
    import struct
    import zlib
    h, w, _ = rgb.shape
    raw = b"".join(b"\0" + rgb[y].astype(np.uint8).tobytes() for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + middle +
            _png_chunk(b"IDAT", zlib.compress(raw)) + _png_chunk(b"IEND", b""))


def _pam(samples, tuple_type, maxval=255):
    """A PAM of `samples` (height x width x depth), two bytes a sample above MAXVAL 255."""
    h, w, depth = samples.shape
    data = samples.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    return b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
        w, h, depth, maxval, tuple_type.encode()) + data


def test_png_of_compressed_texts_is_predicted_as_the_plain_one(fixed, tmp_path):
    # 250 compressed texts of 7.9 MB each, which libpng would inflate and keep: skipped by the decode, which gives
    # the pixels of the same PNG without them.
    import zlib
    rgb = np.random.RandomState(5).randint(0, 256, (64, 64, 3)).astype(np.uint8)
    text = _png_chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"a" * 7900000, 9))
    (tmp_path / "crafted.png").write_bytes(_png(rgb, text * 250))
    (tmp_path / "plain.png").write_bytes(_png(rgb))
    model = OrvaneModel(fixed, device="cpu")
    crafted = model.predict(str(tmp_path / "crafted.png"))
    plain = model.predict(str(tmp_path / "plain.png"))
    assert np.array_equal(crafted.plot(0), plain.plot(0))
    assert crafted.plot(0).shape == (64, 64, 3)


def test_pam_read_wrongly_by_opencv_gives_the_same_drawings_at_every_predict(fixed, tmp_path):
    # RGB_ALPHA of four samples, and grey with alpha of two bytes a sample: each predicted three times in one
    # process draws the same image, the one drawn for the same samples as a PPM or PGM file.
    # (Named as images that prediction walks; the bytes choose the decoder.)
    rng = np.random.RandomState(7)
    rgba = rng.randint(0, 256, (48, 64, 4))
    grey_alpha = rng.randint(0, 65536, (48, 64, 2))
    h, w = 48, 64
    cases = [(_pam(rgba, "RGB_ALPHA"), b"P6\n%d %d\n255\n" % (w, h) + rgba[..., :3].astype(np.uint8).tobytes()),
             (_pam(grey_alpha, "GRAYSCALE_ALPHA", 65535),
              b"P5\n%d %d\n65535\n" % (w, h) + grey_alpha[..., 0].astype(">u2").tobytes())]
    model = OrvaneModel(fixed, device="cpu")
    for i, (form, sibling) in enumerate(cases):
        (tmp_path / ("form%d.png" % i)).write_bytes(form)
        (tmp_path / ("sibling%d.png" % i)).write_bytes(sibling)
        want = model.predict(str(tmp_path / ("sibling%d.png" % i))).plot(0)
        for _ in range(3):
            assert np.array_equal(model.predict(str(tmp_path / ("form%d.png" % i))).plot(0), want)


def test_pam_of_too_few_samples_for_its_colour_is_skipped_with_its_reason(fixed, tmp_path, capsys):
    src = tmp_path / "src"
    src.mkdir()
    write_bmp(src / "aaa_first.bmp", np.full((8, 8, 3), 1, np.uint8))
    (src / "two_samples_pam.png").write_bytes(_pam(np.zeros((8, 8, 2)), "RGB_ALPHA"))
    reason = ("a PAM of DEPTH 2 and TUPLTYPE RGB_ALPHA, fewer samples a pixel than its tuple type names, which "
              "OpenCV's reader decodes wrongly (its pixels differ at every read)")
    r = subprocess.run([program("orvane-infer"), "predict", "--model", fixed, "--source", str(src), "--output",
                        str(tmp_path / "out"), "--allow-unsigned", "--device", "cpu"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert [line for line in r.stderr.splitlines() if line.startswith("WARNING")] == [
        "WARNING: skipped image '%s': %s" % (src / "two_samples_pam.png", reason)]
    assert len(OrvaneModel(fixed, device="cpu").predict(str(src))) == 1
    assert capsys.readouterr().err.splitlines() == ["WARNING: skipped image '%s': %s" % (src / "two_samples_pam.png", reason)]
