#!/usr/bin/python3
"""Inference speed of our networks side by side with the same networks
written plainly in Python torch (same libtorch), in one run on this machine.

Workloads, batch 1: HRNetSegModel (hrnet_w18) 512x512, TagClassifier
(EfficientNet-B0) 224x224, yolov8n network 640x640, and our whole yolov8n
prediction (letterbox -> NMS) against our own network. Both sides get the
same weights (ours exported to the Python forms; batch-norm statistics
spread so a wrong fold would show), and each pair of outputs must agree to
1e-4 relative (max |ours - python| / max |python|) before anything is timed.

Each thread count runs in its own child process (torch.set_num_threads and
OMP_NUM_THREADS; our networks share the process's libtorch, so they follow
the same setting). Our HRNet and tag networks run through the orvane_infer
module in that same process; the yolov8n side is the C++ program
bench_detector_vs_torch, started from the child with the same thread count.
Times are medians of the runs after warm-up; ours and Python's are timed in
alternating blocks so drifting load hits both.

    /usr/bin/python3 bench/python/bench_vs_torch.py --threads 4,8 --runs 10

Pin it yourself (e.g. taskset -c 4-7 for 4 threads). Not a test.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

TARGETS = {"HRNetSegModel 512²": 0.3, "TagClassifier 224²": 0.5, "yolov8n network 640²": 0.6,
           "yolov8n predict 640² (vs our network)": 1.2}
REL_TOL = 1e-4


def keep_freed_memory():
    """As our prediction does (common/heap): freed blocks stay in the process
    instead of being unmapped after every pass. Process-wide, so the Python
    side gets the same heap."""
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_mmap_threshold, 32 * 1024 * 1024)
    libc.mallopt(m_trim_threshold, 1024 * 1024 * 1024)


def rel_diff(ours, ref):
    import torch
    ours, ref = torch.as_tensor(ours).double(), torch.as_tensor(ref).double()
    if ours.shape != ref.shape:
        raise SystemExit(f"output shapes differ: ours {tuple(ours.shape)}, python {tuple(ref.shape)}")
    return float((ours - ref).abs().max() / ref.abs().max().clamp_min(1e-30))


def spread_batch_norms(model, seed):
    """Fresh batch norms fold to nothing (mean 0, var 1, scale 1, shift 0):
    spread them so a wrong fold on our side shows in the comparison."""
    import torch
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                n = m.num_features
                m.running_mean.copy_(torch.randn(n, generator=g) * 0.2)
                m.running_var.copy_(torch.rand(n, generator=g) * 1.5 + 0.5)
                m.weight.copy_(torch.rand(n, generator=g) + 0.5)
                m.bias.copy_(torch.randn(n, generator=g) * 0.1)


def share_weights(ours, theirs):
    """Our random initialisation into the Python form, spread batch norms,
    and the result back into ours: both sides hold identical tensors."""
    import torch
    theirs.load_state_dict({k: torch.from_numpy(v) for k, v in ours.state_dict().items()}, strict=True)
    spread_batch_norms(theirs, 1)
    missing, unexpected = ours.load_state_dict({k: v.numpy() for k, v in theirs.state_dict().items()}, strict=True)
    assert not missing and not unexpected


def timed(fn, runs):
    out = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        out.append((time.perf_counter() - t0) * 1000.0)
    return out


def compare_speed(ours_fn, python_fn, runs, warmup=3):
    """Medians (ms) of ours and Python's: warm-up, then two alternating
    blocks of `runs` each."""
    for _ in range(warmup):
        ours_fn()
        python_fn()
    a, b = [], []
    for _ in range(2):
        a += timed(ours_fn, runs)
        b += timed(python_fn, runs)
    return statistics.median(a), statistics.median(b)


def child(args):
    keep_freed_memory() if args.heap == "retain" else None
    import numpy as np
    import torch
    torch.set_num_threads(args.child)
    sys.path.insert(0, os.path.join(args.build, "python"))
    from orvane_infer import models as ours_models
    import forms_efficientnet
    import forms_hrnet
    import forms_yolov8

    rows, checks = [], []
    load0 = os.getloadavg()[0]
    rng = np.random.default_rng(0)

    def network_pair(name, ours, theirs, side, runs):
        share_weights(ours, theirs)
        ours.eval()
        theirs.eval()
        x = rng.random((1, 3, side, side), dtype=np.float32)
        xt = torch.from_numpy(x)
        with torch.inference_mode():
            d = rel_diff(ours(x), theirs(xt))
            checks.append((name, d))
            ms_ours, ms_py = compare_speed(lambda: ours(x), lambda: theirs(xt), runs)
        rows.append((name, ms_ours, ms_py))

    network_pair("HRNetSegModel 512²", ours_models.HRNetSegModel(backbone="hrnet_w18", num_classes=3, pretrained=False),
                 forms_hrnet.HRNetSegModel(3), 512, args.runs)
    network_pair("TagClassifier 224²", ours_models.TagClassifier(num_tags=10, pretrained=False),
                 forms_efficientnet.TagClassifier(10), 224, 4 * args.runs)

    # yolov8n: ours in its C++ program (it writes weights, input and output).
    work = tempfile.mkdtemp(prefix="orvane_vs_torch_")
    prog = os.path.join(args.build, "bin", "bench_detector_vs_torch")
    res = subprocess.run([prog, work, str(args.child), str(2 * args.runs)], check=True, capture_output=True, text=True)
    ours_yolo = json.loads(res.stdout.strip().splitlines()[-1])
    blas = res.stdout.strip().splitlines()[0]
    net = forms_yolov8.DetectionModel(80)
    net.load_state_dict(torch.load(os.path.join(work, "yolov8n_state.pt")), strict=True)
    io = torch.load(os.path.join(work, "yolov8n_io.pt"))
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    os.rmdir(work)
    params = sum(p.numel() for p in net.parameters())
    net.eval()
    with torch.inference_mode():
        checks.append(("yolov8n network 640² (python unfused)", rel_diff(io["decoded"], net(io["x"]))))
        net.fuse()
        x = io["x"]
        checks.append(("yolov8n network 640² (python fused)", rel_diff(io["decoded"], net(x))))
        for _ in range(3):
            net(x)
        py_ms = statistics.median(timed(lambda: net(x), 4 * args.runs))
    rows.append(("yolov8n network 640²", ours_yolo["net_ms"], py_ms))
    rows.append(("yolov8n predict 640² (vs our network)", ours_yolo["predict_ms"], ours_yolo["net_ms"]))

    print(json.dumps({"threads": torch.get_num_threads(), "rows": rows, "checks": checks, "load": [load0,
                      os.getloadavg()[0]], "params": [ours_yolo["params"], params], "blas": blas,
                      "detections": ours_yolo["detections"], "ours_yolo_cf_ms": ours_yolo["net_cf_ms"]}))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--threads", default="4,8", help="comma-separated thread counts (default 4,8)")
    p.add_argument("--runs", type=int, default=10,
                   help="timed runs per block: HRNet runs, tag 4x, yolov8n 2x (ours) / 4x (python)")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (bin/, python/)")
    p.add_argument("--heap", choices=("retain", "default"), default="retain",
                   help="retain: freed memory kept in the process, as our prediction runs (both sides)")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)

    failed = False
    print(f"{'workload':40s} {'threads':>7s} {'ours ms':>9s} {'Python ms':>10s} {'ratio':>6s} {'target':>7s}")
    for n in [int(t) for t in args.threads.split(",") if t.strip()]:
        env = dict(os.environ, OMP_NUM_THREADS=str(n), MKL_NUM_THREADS=str(n))
        cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n), "--runs", str(args.runs),
               "--build", args.build, "--heap", args.heap]
        res = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            sys.stderr.write(res.stdout + res.stderr)
            return 1
        r = json.loads(res.stdout.strip().splitlines()[-1])
        for name, ours, py in r["rows"]:
            ratio = ours / py
            ok = ratio <= TARGETS[name]
            failed |= not ok
            label = "predict / our network" if "predict" in name else ""
            print(f"{name:40s} {r['threads']:7d} {ours:9.1f} {py:10.1f} {ratio:6.2f} {'<=' + str(TARGETS[name]):>7s}"
                  f" {'ok' if ok else 'MISSED'} {label}")
        for name, d in r["checks"]:
            ok = d <= REL_TOL
            failed |= not ok
            print(f"  output check {name}: max rel diff {d:.2e} {'ok' if ok else 'DIFFERENT'}")
        print(f"  load {r['load'][0]:.2f} -> {r['load'][1]:.2f}; yolov8n params ours {r['params'][0]}, "
              f"python {r['params'][1]}; predict detections {r['detections']}; our yolov8n channels-first input "
              f"{r['ours_yolo_cf_ms']:.1f} ms; {r['blas']}; heap {args.heap}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
