#!/usr/bin/python3
"""`orvane-infer predict` of many small images, where writing the drawings
and the exports is a large part of the run: two builds side by side.

A tiny bundle (make_infer_fixture of --fixture-bin, fixed weights, the
heads --only names) and
--images small noise images (BMP, 48 x 32) are made in a temporary folder.
Then, for --repeat rounds, each build in --bin (folders holding
orvane-infer) predicts them once, in turn within every round, so that both
see the same machine. The bench prints each build's median and minimum
wall time and CPU time (user + system, steadier on a busy machine), and
whether every output file of every run is byte for byte that of the first
build's first run.

    /usr/bin/python3 bench/python/bench_predict_writes.py \\
        --bin /work/main/build/bin,build/bin --threads 2

With --api-writes N, each build's Python module also writes one prediction's
CVAT export N times over an earlier one (Results.to_cvat) in a child
process per round, and the bench prints the median time of one such write:
the write path alone, without the model.

With --save-after N,N,..., each build's Python module, in a child process
per round, predicts N images, writes an export into each of 64 other
folders, and then saves the prediction (N drawings and both exports) into
a fresh folder; the bench prints the median time of that save: what a
long-lived process pays per write once it has written into many folders.

OMP_NUM_THREADS is --threads for every run. Outputs go to a temporary
folder, removed at the end. Not a test.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from files_util import same_tree, write_bmp  # noqa: E402


API_WRITES = r"""
import sys, time
from orvane_infer import OrvaneModel
results = OrvaneModel(sys.argv[1], device="cpu").predict(sys.argv[2])
out = sys.argv[3]
results.to_cvat(out)
t0 = time.perf_counter()
for _ in range(int(sys.argv[4])):
    results.to_cvat(out)
print((time.perf_counter() - t0) / int(sys.argv[4]))
"""


SAVE_AFTER = r"""
import os, sys, time
from orvane_infer import OrvaneModel
results = OrvaneModel(sys.argv[1], device="cpu").predict(sys.argv[2])
work = sys.argv[3]
for i in range(64):
    os.makedirs(os.path.join(work, "other%d" % i))
    results.to_cvat(os.path.join(work, "other%d" % i, "x.xml"))
t0 = time.perf_counter()
results.save(os.path.join(work, "out"))
print(time.perf_counter() - t0)
"""


def save_after_seconds(build_bin, model, images, work, env):
    """Seconds of one Results.save of `images` after writes into 64 other folders, in the build's module."""
    python = os.path.join(os.path.dirname(build_bin), "python")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    r = subprocess.run([sys.executable, "-c", SAVE_AFTER, model, images, work], check=True, capture_output=True,
                       text=True, env=dict(env, PYTHONPATH=python))
    return float(r.stdout.strip().splitlines()[-1])


def api_write_seconds(build_bin, model, one_image, out, n, env):
    """Seconds per Results.to_cvat over an earlier file, in the build's module."""
    python = os.path.join(os.path.dirname(build_bin), "python")
    r = subprocess.run([sys.executable, "-c", API_WRITES, model, one_image, out, str(n)], check=True,
                       capture_output=True, text=True, env=dict(env, PYTHONPATH=python))
    return float(r.stdout.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "bin"),
                    help="comma-separated folders holding orvane-infer")
    ap.add_argument("--fixture-bin", default=os.path.join(REPO, "build", "bin"),
                    help="folder holding make_infer_fixture")
    ap.add_argument("--images", type=int, default=300)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, required=True, help="OMP_NUM_THREADS of every run")
    ap.add_argument("--only", default="polygon_seg,tag", help="heads of the tiny bundle (e.g. bbox,tag)")
    ap.add_argument("--api-writes", type=int, default=0, help="Results.to_cvat calls per round (0: none)")
    ap.add_argument("--save-after", default="", help="comma-separated image counts N for the save after writes "
                    "into 64 folders (none: skipped)")
    args = ap.parse_args()
    bins = [os.path.abspath(b) for b in args.bin.split(",")]

    work = tempfile.mkdtemp(prefix="bench_predict_writes_")
    try:
        model = subprocess.run([os.path.join(args.fixture_bin, "make_infer_fixture"), os.path.join(work, "run"),
                                "--fixed", "--only", args.only], check=True, capture_output=True,
                               text=True).stdout.strip()
        src = os.path.join(work, "imgs")
        os.mkdir(src)
        for i in range(args.images):
            write_bmp(os.path.join(src, "img_%04d.bmp" % i), 48, 32, i)
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
        for n in [int(x) for x in args.save_after.split(",") if x]:
            many = os.path.join(work, "many%d" % n)
            os.mkdir(many)
            for i in range(n):
                write_bmp(os.path.join(many, "img_%05d.bmp" % i), 48, 32, i)
            seconds = {b: [] for b in bins}
            for r in range(args.repeat):
                for b in bins:
                    seconds[b].append(save_after_seconds(b, model, many, os.path.join(work, "save"), env))
            print("Results.save of %d drawings after writes into 64 other folders, %d interleaved rounds"
                  % (n, args.repeat))
            for b in bins:
                print("  %-40s median %.2f s  min %.2f s" % (b, statistics.median(seconds[b]), min(seconds[b])))
            shutil.rmtree(many)
        if args.api_writes:
            one = os.path.join(work, "one")
            os.mkdir(one)
            shutil.copy(os.path.join(src, "img_0000.bmp"), one)
            per_write = {b: [] for b in bins}
            for r in range(args.repeat):
                for b in bins:
                    per_write[b].append(api_write_seconds(b, model, one, os.path.join(work, "export.xml"),
                                                          args.api_writes, env))
            print("Results.to_cvat over an earlier file, %d calls per round, %d interleaved rounds"
                  % (args.api_writes, args.repeat))
            for b in bins:
                print("  %-40s median %.1f us per write" % (b, statistics.median(per_write[b]) * 1e6))
        times = {b: [] for b in bins}
        cpu = {b: [] for b in bins}
        reference = None
        identical = True
        for r in range(args.repeat):
            for b in bins:
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                cmd = [os.path.join(b, "orvane-infer"), "predict", "--model", model, "--source", src, "--output",
                       out, "--allow-unsigned", "--device", "cpu"]
                err = os.path.join(work, "stderr")
                with open(err, "wb") as e:
                    t0 = time.perf_counter()
                    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=e)
                    _, status, usage = os.wait4(p.pid, 0)
                    times[b].append(time.perf_counter() - t0)
                    cpu[b].append(usage.ru_utime + usage.ru_stime)
                p.returncode = os.waitstatus_to_exitcode(status)
                if p.returncode != 0:
                    with open(err, encoding="utf-8", errors="replace") as e:
                        sys.exit("%s failed (%d): %s" % (cmd[0], p.returncode, e.read()[-2000:]))
                if reference is None:
                    reference = os.path.join(work, "reference")
                    os.rename(out, reference)
                elif not same_tree(reference, out):
                    identical = False
        print("predict of %d images (48 x 32), heads %s, OMP_NUM_THREADS=%d, %d interleaved rounds"
              % (args.images, args.only, args.threads, args.repeat))
        for b in bins:
            print("  %-40s wall median %.3f s  min %.3f s;  CPU (user+system) median %.3f s  min %.3f s"
                  % (b, statistics.median(times[b]), min(times[b]), statistics.median(cpu[b]), min(cpu[b])))
        print("  outputs byte for byte identical across builds and runs:", "yes" if identical else "NO")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
