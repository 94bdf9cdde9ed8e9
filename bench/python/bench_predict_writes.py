#!/usr/bin/python3
"""`orvane-infer predict` of many small images, where writing the drawings
and the exports is a large part of the run: two builds side by side.

A tiny bundle (make_infer_fixture of --fixture-bin, fixed weights) and
--images small noise images (BMP, 48 x 32) are made in a temporary folder.
Then, for --repeat rounds, each build in --bin (folders holding
orvane-infer) predicts them once, in turn within every round, so that both
see the same machine. The bench prints each build's median and minimum
wall time, and whether every output file of every run is byte for byte that
of the first build's first run.

    /usr/bin/python3 bench/python/bench_predict_writes.py \\
        --bin /work/main/build/bin,build/bin --threads 2

OMP_NUM_THREADS is --threads for every run. Outputs go to a temporary
folder, removed at the end. Not a test.
"""

import argparse
import filecmp
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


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
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "bin"),
                    help="comma-separated folders holding orvane-infer")
    ap.add_argument("--fixture-bin", default=os.path.join(REPO, "build", "bin"),
                    help="folder holding make_infer_fixture")
    ap.add_argument("--images", type=int, default=300)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, required=True, help="OMP_NUM_THREADS of every run")
    args = ap.parse_args()
    bins = [os.path.abspath(b) for b in args.bin.split(",")]

    work = tempfile.mkdtemp(prefix="bench_predict_writes_")
    try:
        model = subprocess.run([os.path.join(args.fixture_bin, "make_infer_fixture"), os.path.join(work, "run"),
                                "--fixed", "--only", "polygon_seg,tag"], check=True, capture_output=True,
                               text=True).stdout.strip()
        src = os.path.join(work, "imgs")
        os.mkdir(src)
        for i in range(args.images):
            write_bmp(os.path.join(src, "img_%04d.bmp" % i), 48, 32, i)
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
        times = {b: [] for b in bins}
        reference = None
        identical = True
        for r in range(args.repeat):
            for b in bins:
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                cmd = [os.path.join(b, "orvane-infer"), "predict", "--model", model, "--source", src, "--output",
                       out, "--allow-unsigned", "--device", "cpu"]
                t0 = time.perf_counter()
                p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                times[b].append(time.perf_counter() - t0)
                if p.returncode != 0:
                    sys.exit("%s failed (%d): %s" % (cmd[0], p.returncode, p.stderr[-2000:]))
                if reference is None:
                    reference = os.path.join(work, "reference")
                    os.rename(out, reference)
                elif not same_tree(reference, out):
                    identical = False
        print("predict of %d images (48 x 32), OMP_NUM_THREADS=%d, %d interleaved rounds"
              % (args.images, args.threads, args.repeat))
        for b in bins:
            print("  %-40s median %.3f s  min %.3f s" % (b, statistics.median(times[b]), min(times[b])))
        print("  outputs byte for byte identical across builds and runs:", "yes" if identical else "NO")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
