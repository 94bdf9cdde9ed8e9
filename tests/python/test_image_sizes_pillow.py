"""The image sizes the dataset readers record, asked of the host's image
library itself: every BMP of the header-size table (RLE8 and RLE4, each info
header size, top-down rows, bit fields, OS/2 forms) gets the size Pillow
opens it with, and one Pillow cannot open is skipped as unreadable."""
import os
import shutil

from PIL import Image

from orvane_engine.orvane_data.loaders import load_dataset

HEADERS = os.path.join(os.path.dirname(__file__), "..", "fixtures", "image_headers")


def _pillow_size(path):
    try:
        with Image.open(path) as im:
            return im.size
    except Exception:  # any refusal: the readers skip the image
        return None


def test_bmp_sizes_are_pillows(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    expected = {}
    for folder in ("decoded", "refused"):
        for name in sorted(os.listdir(os.path.join(HEADERS, folder))):
            if name.endswith(".bmp"):
                shutil.copy(os.path.join(HEADERS, folder, name), images / name)
                expected[name] = _pillow_size(str(images / name))
    assert len(expected) >= 20
    (tmp_path / "data.yaml").write_text("names: [thing]\n")
    lines = []
    records, _ = load_dataset(str(tmp_path), None, "yolo", lines.append)
    got = {os.path.basename(r["name"]): (r["width"], r["height"]) for r in records}
    opened = {name: size for name, size in expected.items() if size is not None}
    assert got == opened
    unreadable = len(expected) - len(opened)
    assert any(f"skipped {unreadable} unreadable images" in line for line in lines) == (unreadable > 0)
