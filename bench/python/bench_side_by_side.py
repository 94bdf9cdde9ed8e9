#!/usr/bin/python3
"""Side-by-side `orvane predict` processes on the same pinned CPUs.

For each OMP_NUM_THREADS setting (--omp, "unset" for none) and each count N
(--procs), N processes of

    orvane predict --model MODEL --source SOURCE --output OUT --device cpu --allow-unsigned

start together, all pinned to --cpus (taskset). The bench prints the
median wall time of the set (until the last one ends) over --repeat sets,
that time over N times the median time of one run alone, and how many
outputs are byte for byte those of one run alone (every file of the output
folder). A set still running after --timeout seconds is stopped and
counted as such. The ratio to meet is 1.5 at most.

    /usr/bin/python3 bench/python/bench_side_by_side.py --cpus 2,3 --omp unset,1,2

--bin chooses the programs measured (default: build/bin of this tree).
Outputs go to a temporary folder, removed at the end. Not a test.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from bench_concurrent_predict import cpu_busy, parse_cpus  # noqa: E402
from files_util import same_tree  # noqa: E402


def run_set(args, env, n, outs, timeout):
    """Starts n processes together; returns (seconds until the last ends, statuses), or None after timeout."""
    cmd = ["taskset", "-c", args.cpus, os.path.join(args.bin, "orvane"), "predict", "--model", args.model,
           "--source", args.source, "--device", "cpu", "--allow-unsigned", "--output"]
    for o in outs:
        shutil.rmtree(o, ignore_errors=True)
    t0 = time.perf_counter()
    procs = [subprocess.Popen(cmd + [o], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True) for o in outs[:n]]
    statuses = []
    for p in procs:
        try:
            statuses.append(p.wait(timeout=max(0.0, t0 + timeout - time.perf_counter())))
        except subprocess.TimeoutExpired:
            for q in procs:
                try:
                    os.killpg(q.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for q in procs:
                q.wait()
            return None
    return time.perf_counter() - t0, statuses


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "bin"))
    ap.add_argument("--model", default="/tmp/demo/run/orvane_model.pt")
    ap.add_argument("--source", default=os.path.join(REPO, "samples", "tiny", "images"))
    ap.add_argument("--cpus", default="2,3", help="CPUs every process is pinned to, as taskset -c takes them")
    ap.add_argument("--omp", default="unset,1,2", help="OMP_NUM_THREADS values, 'unset' for none")
    ap.add_argument("--procs", default="1,2,4")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()
    counts = [int(n) for n in args.procs.split(",")]
    work = tempfile.mkdtemp(prefix="orvane-side-by-side-")
    try:
        busy = cpu_busy(parse_cpus(args.cpus))
        print(f"{os.path.join(args.bin, 'orvane')} predict, model {args.model}, source {args.source}, "
              f"CPUs {args.cpus}")
        print("load before: " + str(open("/proc/loadavg").read().split(" ", 3)[:3]) + ", pinned CPUs busy " +
              ", ".join(f"cpu{c} {100 * b:.0f}%" for c, b in busy.items()))
        print(f"{'OMP_NUM_THREADS':>15} {'procs':>5} {'set s (median)':>14} {'one alone s':>11} "
              f"{'set / (N x one)':>15} {'identical':>9} {'sets over time':>14}")
        outs = [os.path.join(work, f"out{i}") for i in range(max(counts))]
        first_reference = None
        for omp in args.omp.split(","):
            reference = os.path.join(work, "reference-" + omp)
            env = dict(os.environ)
            env.pop("OMP_NUM_THREADS", None)
            if omp != "unset":
                env["OMP_NUM_THREADS"] = omp
            first = run_set(args, env, 1, [reference], args.timeout)
            if first is None or first[1] != [0]:
                print(f"{omp:>15} a run alone failed or took over {args.timeout} s")
                continue
            if first_reference is None:
                first_reference = (omp, reference)
            elif not same_tree(reference, first_reference[1]):
                print(f"{omp:>15} (a run alone writes other bytes than with OMP_NUM_THREADS={first_reference[0]})")
            alone = None
            for n in counts:
                times, identical, late, total = [], 0, 0, 0
                for _ in range(args.repeat):
                    r = run_set(args, env, n, outs, args.timeout)
                    if r is None:
                        late += 1
                        continue
                    times.append(r[0])
                    for i in range(n):
                        total += 1
                        if r[1][i] == 0 and same_tree(outs[i], reference):
                            identical += 1
                if n == 1 and times:
                    alone = statistics.median(times)
                median = statistics.median(times) if times else float("nan")
                ratio = median / (n * alone) if alone and times else float("nan")
                print(f"{omp:>15} {n:>5} {median:>14.2f} {alone or float('nan'):>11.2f} {ratio:>15.2f} "
                      f"{identical:>4}/{total:<4} {late:>14}", flush=True)
        print("load after: " + str(open("/proc/loadavg").read().split(" ", 3)[:3]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
