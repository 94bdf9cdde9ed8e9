"""Tiny trained-looking models for the inference tests, written by the
make_infer_fixture program of the build (fixed or random weights)."""
import os
import subprocess

import orvane_infer


def build_dir():
    mod = os.path.dirname(os.path.abspath(orvane_infer.__file__))
    return os.path.dirname(mod)


def program(name):
    path = os.path.join(build_dir(), "bin", name)
    if not os.path.exists(path):
        import pytest
        pytest.skip(name + " is not built")
    return path


def make_run(folder, *args):
    out = subprocess.run([program("make_infer_fixture"), str(folder), *args], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def write_bmp(path, bgr):
    """Writes an 8-bit BGR array as an uncompressed 24-bit BMP (no image
    library needed; OpenCV reads it back pixel for pixel)."""
    import struct
    h, w, _ = bgr.shape
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        line = bgr[y].astype("uint8").tobytes()
        data += line + b"\0" * (row - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + bytes(data))


def write_ppm(path, rgb):
    """Writes an 8-bit RGB array as a binary PPM (P6)."""
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (w, h))
        f.write(rgb.astype("uint8").tobytes())
