"""How idle OpenMP threads wait: every native program and both modules set
GOMP_SPINCOUNT=3000 (a short spin, then sleep) before the OpenMP runtime
loads, unless the user chose a policy; the user's policy and thread count
stand; child processes inherit the setting. Observed as the runtime itself
reports it when it loads (OMP_DISPLAY_ENV=verbose: GOMP_SPINCOUNT is 0 for a
passive wait, 300000 for the runtime's own default, 30000000000 for an
active one)."""
import os
import re
import subprocess
import sys

import pytest

from infer_fixture_util import build_dir, make_run

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# What ends each program at once (the runtime reports when the program's code
# loads, before its main runs).
QUICK_ARGS = {"orvane-task-runner": [], "orvane-train-pipeline": []}


def programs():
    names = []
    for layer in ("infer", "engine"):
        folder = os.path.join(REPO, "apps", layer)
        names += [n[:-4] for n in os.listdir(folder) if n.endswith(".cpp")]
    return sorted(names)


def runtime_report(stderr):
    """The runtime's report: variable name -> value."""
    found = dict(re.findall(r"^\s*(\w+) = '(.*)'$", stderr, re.M))
    assert "GOMP_SPINCOUNT" in found, "the OpenMP runtime gave no report:\n" + stderr
    return found


def clean_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS")}
    # orvane-train-pipeline runs a training: it finds no dataset and stops.
    env.update(OMP_DISPLAY_ENV="verbose", SAVE_DIR=str(tmp_path / "save"), DATASET_PATH=str(tmp_path / "none"),
               PYTHONPATH=os.path.join(build_dir(), "python"))
    env.update(extra)
    return env


def run_program(name, tmp_path, **extra):
    path = os.path.join(build_dir(), "bin", name)
    if not os.path.exists(path):
        pytest.skip(name + " is not built")
    return subprocess.run([path] + QUICK_ARGS.get(name, ["--help"]), capture_output=True, text=True, cwd=tmp_path,
                          env=clean_env(tmp_path, **extra), timeout=300)


@pytest.mark.parametrize("name", programs())
def test_every_program_spins_briefly_by_default(name, tmp_path):
    out = run_program(name, tmp_path)
    report = runtime_report(out.stderr)
    assert report["GOMP_SPINCOUNT"] == "3000", out.stderr


@pytest.mark.parametrize("env, policy, spincount, threads", [
    ({}, "PASSIVE", "3000", None),
    ({"OMP_WAIT_POLICY": ""}, "PASSIVE", "3000", None),  # empty: no choice
    ({"OMP_WAIT_POLICY": "ACTIVE"}, "ACTIVE", "30000000000", None),
    ({"OMP_WAIT_POLICY": "passive"}, "PASSIVE", "0", None),
    ({"GOMP_SPINCOUNT": "1000"}, "PASSIVE", "1000", None),
    ({"OMP_NUM_THREADS": "3"}, "PASSIVE", "3000", "3"),
    ({"OMP_NUM_THREADS": "5", "OMP_WAIT_POLICY": "ACTIVE"}, "ACTIVE", "30000000000", "5"),
])
def test_the_users_choice_stands(env, policy, spincount, threads, tmp_path):
    report = runtime_report(run_program("orvane-infer", tmp_path, **env).stderr)
    assert report["OMP_WAIT_POLICY"] == policy
    assert report["GOMP_SPINCOUNT"] == spincount
    if threads:
        assert report["OMP_NUM_THREADS"] == threads


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("wait_policy") / "run", "--seed", "2", "--only", "bbox,tag")


# The runtime's own default where something loaded it before our module.
@pytest.mark.parametrize("first, spincount", [
    ("", "3000"),
    ("import orvane_engine", "3000"),
    ("import numpy", "300000"),
])
def test_modules_set_it_when_first_and_work_in_any_order(first, spincount, bundle, tmp_path):
    code = (first + "\n"
            "import orvane_infer, orvane_infer.model\n"
            "import pickle, subprocess, numpy as np\n"
            "assert orvane_infer.__file__.endswith('.so'), orvane_infer.__file__\n"
            "assert pickle.loads(pickle.dumps(orvane_infer.OrvaneModel)) is orvane_infer.OrvaneModel\n"
            "r = orvane_infer.OrvaneModel(%r, device='cpu').predict(np.zeros((40, 50, 3), np.uint8))\n"
            "child = subprocess.run(['sh', '-c', 'printf %%s \"$GOMP_SPINCOUNT\"'], capture_output=True, text=True)\n"
            "print(len(r), repr(r[0]), child.stdout)\n" % bundle)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                         env=clean_env(tmp_path), timeout=300)
    assert out.returncode == 0, out.stderr
    assert runtime_report(out.stderr)["GOMP_SPINCOUNT"] == spincount
    count, _, inherited = out.stdout.strip().rpartition(" ")
    assert count.startswith("1 [")
    assert inherited == "3000"  # a child process inherits it, whatever the order


def test_a_child_keeps_the_users_policy(bundle, tmp_path):
    code = ("import subprocess, orvane_infer\n"
            "print(subprocess.run(['sh', '-c', 'printf %s \"$OMP_WAIT_POLICY\"'], capture_output=True, "
            "text=True).stdout)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                         env=clean_env(tmp_path, OMP_WAIT_POLICY="ACTIVE"), timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ACTIVE"
    assert runtime_report(out.stderr)["GOMP_SPINCOUNT"] == "30000000000"
