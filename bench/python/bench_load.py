#!/usr/bin/python3
"""Loading a bundle file: the time from a fresh process's first call to a
built OrvaneModel (reading, unpacking, loading every head), the first
predict on one image after it, and what the process leaves in its
temporary folder once it has ended (--end: normally, or by SIGKILL, whose
leftovers stay until the next process that makes a temporary item there).

Each run is a new child process (its own temporary folder), so every load
is a first one: the modules are imported before the clock starts. Prints
the median and the spread of --repeat runs, and the thread count (the
children's OMP_NUM_THREADS).

    /usr/bin/python3 bench/python/bench_load.py --model demo_output/run/orvane_model.pt \\
        --image samples/tiny/images/img_06.png --threads 1 --repeat 9

PYTHONPATH chooses the build measured (default: build/python of this
tree). Not a test.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, os, sys, time
import orvane_infer
image = sys.argv[2]
t0 = time.perf_counter()
model = orvane_infer.OrvaneModel(sys.argv[1], device="cpu")
t1 = time.perf_counter()
model.predict(image)
t2 = time.perf_counter()
print(json.dumps({"load": t1 - t0, "first_predict": t2 - t1}), flush=True)
if sys.argv[3] == "kill":
    os.kill(os.getpid(), 9)
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", required=True, help="a bundle file")
    ap.add_argument("--image", required=True, help="the image of the first predict")
    ap.add_argument("--threads", default="1", help="OMP_NUM_THREADS of the children")
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument("--end", choices=["exit", "kill"], default="exit",
                    help="how each child ends once it has predicted: a normal exit or SIGKILL")
    args = ap.parse_args()

    env = dict(os.environ, OMP_NUM_THREADS=args.threads)
    env.setdefault("PYTHONPATH", os.path.join(here, "..", "..", "build", "python"))
    figures = {"load": [], "first_predict": []}
    left = left_bytes = 0
    for _ in range(args.repeat):
        with tempfile.TemporaryDirectory() as tmp:
            env["TMPDIR"] = tmp
            out = subprocess.run([sys.executable, "-c", CHILD, args.model, args.image, args.end], env=env,
                                 capture_output=True, text=True)
            if out.returncode != (0 if args.end == "exit" else -9):
                sys.exit("child failed:\n" + out.stderr[-2000:])
            got = json.loads(out.stdout.strip().splitlines()[-1])
            for k in figures:
                figures[k].append(got[k])
            time.sleep(1)
            left += len(os.listdir(tmp))
            for dirpath, _, files in os.walk(tmp):
                left_bytes += sum(os.path.getsize(os.path.join(dirpath, f)) for f in files)
    print("build: %s" % env["PYTHONPATH"])
    print("threads: %s, runs: %d" % (args.threads, args.repeat))
    for k, v in figures.items():
        print("%-14s median %.4f s  min %.4f s  max %.4f s" % (k, statistics.median(v), min(v), max(v)))
    print("left in the temporary folders after the runs (ended by %s): %d entries, %.1f MB"
          % (args.end, left, left_bytes / 1e6))


if __name__ == "__main__":
    main()
