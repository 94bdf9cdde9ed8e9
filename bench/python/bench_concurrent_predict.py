#!/usr/bin/python3
"""Concurrent predict calls on one model from Python threads, against the same
calls made one after another in one thread.

A fixed total of calls (--calls, one image each, the images of --images in
turn, call i with override set i mod 4) is split over N calling threads
(--callers). For each N the bench prints the wall time of the concurrent
calls, the time of the same calls one after another in one thread, their
ratio, and how many calls gave results that differ from the first serial
run's (every number of every detection compared at full precision).

Each thread setting (--omp: "unset" or a value for OMP_NUM_THREADS) runs in
a child process of its own, pinned to --cpus before the modules load (the
OpenMP runtime reads both when it loads). "team" is the team size of one
call alone in that child. Times are medians of --repeat runs, after one
untimed round of every N. A child that takes longer than --timeout is
stopped and reported.

    /usr/bin/python3 bench/python/bench_concurrent_predict.py \\
        --model /tmp/demo/run/orvane_model.pt --cpus 2,3 --omp unset,1,2

PYTHONPATH chooses the build measured (default: build/python of this
tree). Not a test.
"""

import argparse
import ctypes
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

OVERRIDES = [{}, {"poly_thresh": 0.7, "yolo_conf": 0.4}, {"kp_thresh": 0.3, "tag_thresh": 0.2},
             {"poly_epsilon": 0.01, "polyline_thresh": 0.6, "yolo_iou": 0.3}]


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


def cpu_busy(cpus, seconds=1.0):
    """Busy share of each CPU over `seconds`, from /proc/stat."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    name, *v = line.split()
                    v = [int(x) for x in v]
                    out[int(name[3:])] = (sum(v), v[3] + v[4])
        return out
    a = sample()
    time.sleep(seconds)
    b = sample()
    return {c: 1 - (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in cpus}


def load_images(folder, limit):
    from PIL import Image
    import numpy as np
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith((".png", ".jpg", ".jpeg", ".bmp")))[:limit]
    if not names:
        raise SystemExit(f"no images in {folder}")
    return [np.ascontiguousarray(np.asarray(Image.open(os.path.join(folder, n)).convert("RGB"))[:, :, ::-1])
            for n in names]


def child(args):
    os.sched_setaffinity(0, parse_cpus(args.cpus))
    import orvane_infer
    images = load_images(args.images, args.calls)
    model = orvane_infer.OrvaneModel(args.model, device="cpu")
    jobs = [(images[i % len(images)], OVERRIDES[i % len(OVERRIDES)]) for i in range(args.calls)]

    def call(i):
        image, overrides = jobs[i]
        r = model.predict(image, **overrides)
        return repr([r[k] for k in range(len(r))])

    def run(callers):
        """Wall time and per-call results of all calls split over `callers` threads."""
        out = [None] * len(jobs)
        errors = []
        start = threading.Barrier(callers + 1)

        def worker(mine):
            start.wait()
            try:
                for i in mine:
                    out[i] = call(i)
            except BaseException as e:  # reported, the other callers go on
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(list(range(t, len(jobs), callers)),))
                   for t in range(callers)]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        if errors:
            raise SystemExit("a call failed: " + errors[0])
        return time.perf_counter() - t0, out

    # The team size of a call alone: the tensor library's setting on a fresh
    # thread, read through its C++ entry.
    team = []
    torch_cpu = ctypes.CDLL("libtorch_cpu.so.1.13")
    t = threading.Thread(target=lambda: team.append(torch_cpu._ZN2at15get_num_threadsEv()))
    t.start()
    t.join()

    reference = run(1)[1]  # warm-up, and the results every run is compared with
    for n in args.callers:
        run(n)
    for n in args.callers:
        conc, ser, differ = [], [], 0
        for _ in range(args.repeat):
            for times, callers in ((conc, n), (ser, 1)):
                seconds, out = run(callers)
                times.append(seconds)
                differ += sum(1 for a, b in zip(out, reference) if a != b)
        print(json.dumps({"callers": n, "team": team[0], "concurrent": statistics.median(conc),
                          "serial": statistics.median(ser), "differ": differ,
                          "compared": 2 * args.repeat * len(jobs)}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model", default="/tmp/demo/run/orvane_model.pt")
    ap.add_argument("--images", default=os.path.join(REPO, "samples", "tiny", "images"))
    ap.add_argument("--cpus", default="0,1", help="CPUs to pin to, as taskset -c takes them (2,3 or 2-7)")
    ap.add_argument("--omp", default="unset,1,2", help="OMP_NUM_THREADS values, 'unset' for none")
    ap.add_argument("--callers", default="1,2,4,8,16")
    ap.add_argument("--calls", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=1800)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.callers = [int(c) for c in args.callers.split(",")]
    if args.child:
        child(args)
        return

    cpus = parse_cpus(args.cpus)
    env = dict(os.environ)
    env.setdefault("PYTHONPATH", os.path.join(REPO, "build", "python"))
    busy = cpu_busy(cpus)
    print(f"model {args.model}, {args.calls} calls of one image each, CPUs {args.cpus}, "
          f"modules from {env['PYTHONPATH']}")
    print("load before: " + open("/proc/loadavg").read().split(" ", 3)[:3].__str__() +
          ", pinned CPUs busy " + ", ".join(f"cpu{c} {100 * b:.0f}%" for c, b in busy.items()))
    print(f"{'OMP_NUM_THREADS':>15} {'team':>4} {'callers':>7} {'calls each':>10} {'concurrent s':>12} "
          f"{'serial s':>9} {'ratio':>6} {'differ':>9}")
    for omp in args.omp.split(","):
        e = dict(env)
        e.pop("OMP_NUM_THREADS", None)
        if omp != "unset":
            e["OMP_NUM_THREADS"] = omp
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--model", args.model, "--images", args.images,
               "--cpus", args.cpus, "--callers", ",".join(map(str, args.callers)), "--calls", str(args.calls),
               "--repeat", str(args.repeat)]
        proc = subprocess.Popen(cmd, env=e, stdout=subprocess.PIPE, text=True, start_new_session=True)
        deadline = time.monotonic() + args.timeout
        timer = threading.Timer(args.timeout, lambda: os.killpg(proc.pid, signal.SIGKILL))
        timer.start()
        shown = 0
        for line in proc.stdout:
            r = json.loads(line)
            print(f"{omp:>15} {r['team']:>4} {r['callers']:>7} {args.calls // r['callers']:>10} "
                  f"{r['concurrent']:>12.2f} {r['serial']:>9.2f} {r['concurrent'] / r['serial']:>6.2f} "
                  f"{r['differ']:>4}/{r['compared']:<4}", flush=True)
            shown += 1
        proc.wait()
        timer.cancel()
        if proc.returncode != 0:
            late = time.monotonic() >= deadline
            print(f"{omp:>15} child {'stopped after ' + str(args.timeout) + ' s' if late else 'failed'} "
                  f"(status {proc.returncode}) after {shown} of {len(args.callers)} rows", flush=True)
    print("load after: " + str(open("/proc/loadavg").read().split(" ", 3)[:3]))


if __name__ == "__main__":
    main()
