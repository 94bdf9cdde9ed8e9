"""Files the Python benches make and compare: noise images to predict on,
and output folders checked byte for byte. Imported by the benches beside it,
not run."""

import filecmp
import os
import struct


def write_bmp(path, width, height, seed):
    """A 24-bit BMP of deterministic noise."""
    row = (width * 3 + 3) & ~3
    pixels = bytearray()
    x = seed * 2654435761 & 0xFFFFFFFF
    for _ in range(height):
        line = bytearray()
        for _ in range(width * 3):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            line.append(x >> 16 & 0xFF)
        pixels += line + b"\0" * (row - width * 3)
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def same_tree(a, b):
    """Whether folders a and b hold the same files with the same bytes."""
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)
