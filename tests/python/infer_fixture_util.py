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


def temp_item(name, what):
    """Whether `name` is a temporary item of ours made for `what` (".orvane-tmp-XXXXXX-orvane_model")."""
    return name.startswith(".orvane-tmp-") and len(name) > 19 and name[18] == "-" and name[19:] == what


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


def write_flat_bmps(folder, shape, levels):
    """Writes into `folder` (made if missing), for each name -> grey level of `levels`, a BMP of `shape`
    (height, width) of that one level; returns the folder."""
    import numpy as np
    os.makedirs(folder, exist_ok=True)
    for name, level in levels.items():
        write_bmp(os.path.join(folder, name), np.full((*shape, 3), level, np.uint8))
    return folder


def write_ppm(path, rgb):
    """Writes an 8-bit RGB array as a binary PPM (P6)."""
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (w, h))
        f.write(rgb.astype("uint8").tobytes())


_CVAT_POINTS = """<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
%s
</annotations>
"""


def write_warm_start_world(root):
    """Under `root`: a tiny keypoint dataset (ann.xml, and images/ of four 64 x 48
    images with one point each) and a base bundle of one stand-in tag head,
    signed by a new key: what `orvane train --base-bundle ... --base-verify-key
    ...` needs. Returns the bundle's path and the public key's path."""
    import numpy as np
    from orvane_infer import bundle, signing

    (root / "images").mkdir()
    shapes = []
    for i in range(4):
        img = np.full((48, 64, 3), 30, np.uint8)
        img[8:30, 8 + i:30 + i] = (200, 150, 100)
        write_ppm(root / "images" / ("im%d.ppm" % i), img)
        shapes.append('<image id="%d" name="im%d.ppm" width="64" height="48">'
                      '<points label="tip" points="%d,20"/></image>' % (i, i, 30 + i))
    (root / "ann.xml").write_text(_CVAT_POINTS % "\n".join(shapes))
    base = root / "base_run"
    (base / "orvane_tag").mkdir(parents=True)
    (base / "orvane_tag" / "best.pt").write_bytes(os.urandom(1 << 20))
    (base / "orvane_tag" / "tag_names.json").write_text('["sunny"]')
    priv, pub = signing.generate_keypair(str(root / "keys" / "k.key"))
    path = bundle.write_bundle(str(base), {"tag": str(base / "orvane_tag" / "best.pt")}, log_fn=lambda s: None,
                               sign_key=priv, bundle_name="base.pt")
    return path, pub
