#!/usr/bin/python3
"""`orvane-infer predict` of many small images by two builds, interleaved.

    /usr/bin/python3 bench/python/bench_predict_two_builds.py --before /path/a/bin --after build/bin \
        --threads 2 --images 300 --rounds 7

Makes a tiny run folder and its bundle with `make_infer_fixture` of --after
(every head unless --only names some), writes --images small BMP images of
32 x 24 pixels, then runs

    orvane-infer predict --model BUNDLE --source IMAGES --output OUT --device cpu --allow-unsigned

--rounds times for each build, alternating which goes first, with
OMP_NUM_THREADS=--threads. Prints each build's median and best wall time
and whether the two builds' output folders hold the same bytes, file for
file. Everything goes to a temporary folder, removed at the end. Not a test.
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


def write_bmp(path, w, h, seed):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h):
        line = bytes(((x * 7 + y * 13 + seed * 31 + c * 50) & 255) for x in range(w) for c in range(3))
        data += line + b"\0" * (row - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + bytes(data))


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d))
                                               for d in cmp.common_dirs)


def run_once(bin_dir, bundle, source, out, threads):
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    start = time.perf_counter()
    r = subprocess.run([os.path.join(bin_dir, "orvane-infer"), "predict", "--model", bundle, "--source", source,
                        "--output", out, "--device", "cpu", "--allow-unsigned"], capture_output=True, env=env)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s failed: %s" % (bin_dir, r.stderr.decode(errors="replace")[-2000:]))
    return elapsed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", required=True, help="bin folder of the first build")
    p.add_argument("--after", required=True, help="bin folder of the second build (its make_infer_fixture is used)")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--images", type=int, default=300)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--only", default="bbox,tag", help="heads of the tiny model")
    a = p.parse_args()

    tmp = tempfile.mkdtemp(prefix="bench_predict_")
    try:
        fixture = os.path.join(a.after, "make_infer_fixture")
        bundle = subprocess.run([fixture, os.path.join(tmp, "run"), "--fixed", "--only", a.only], check=True,
                                capture_output=True, text=True).stdout.strip()
        source = os.path.join(tmp, "images")
        os.mkdir(source)
        for i in range(a.images):
            write_bmp(os.path.join(source, "img%04d.bmp" % i), 32, 24, i)
        builds = {"before": a.before, "after": a.after}
        times = {k: [] for k in builds}
        for r in range(a.rounds):
            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
            for k in order:
                times[k].append(run_once(builds[k], bundle, source, os.path.join(tmp, "out_" + k), a.threads))
        print("orvane-infer predict, %d images of 32 x 24, heads %s, OMP_NUM_THREADS=%d, %d rounds" % (
            a.images, a.only, a.threads, a.rounds))
        for k in builds:
            print("  %-6s median %.3f s  best %.3f s  (%s)" % (k, statistics.median(times[k]), min(times[k]),
                                                             builds[k]))
        print("  outputs byte-identical: %s" % same_tree(os.path.join(tmp, "out_before"),
                                                         os.path.join(tmp, "out_after")))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
