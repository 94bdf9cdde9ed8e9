"""Prediction in forked children (a multiprocessing pool of the fork kind, Linux's default): every child gives the
parent's results, whether the parent predicted before forking or only loaded the model, and whatever the OpenMP
thread count; a child that waited in the OpenMP runtime for threads that did not survive the fork would hang, so
each case runs in a process of its own under a time limit."""
import os
import signal
import subprocess
import sys

import pytest

from infer_fixture_util import build_dir, make_run

POOL = r"""
import multiprocessing
import os
import sys
import numpy as np
from orvane_infer import OrvaneModel

MODEL = OrvaneModel(sys.argv[1], device="cpu")
IMAGE = np.random.default_rng(3).integers(0, 256, (96, 128, 3), dtype=np.uint8)


def job(_):
    return repr(MODEL.predict(IMAGE)[0])


if sys.argv[2] == "predicted":
    parent = job(0)
with multiprocessing.get_context("fork").Pool(2) as pool:
    children = pool.map(job, range(4))
if sys.argv[2] != "predicted":
    parent = job(0)
assert os.path.isdir(MODEL.root)
assert parent.startswith("[{"), parent
print("same" if children == [parent] * 4 else "different:\n%s\n%s" % (parent, children))
"""


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    root = tmp_path_factory.mktemp("fork_predict")
    return make_run(root / "run", "--seed", "3", "--only", "bbox,tag")


@pytest.mark.parametrize("threads", [None, "8"], ids=["OMP_NUM_THREADS unset", "OMP_NUM_THREADS=8"])
@pytest.mark.parametrize("before_fork", ["predicted", "loaded"])
def test_forked_pool_predicts_as_the_parent(bundle, tmp_path, before_fork, threads):
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir(), "python"), TMPDIR=str(tmp_path))
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = threads
    proc = subprocess.Popen([sys.executable, "-c", POOL, bundle, before_fork], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True)
    try:
        out = proc.communicate(timeout=600)[0]  # a guard against the hang, not a measure
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("a forked worker hung")
    assert proc.returncode == 0, out
    assert out == "same\n", out
    assert os.listdir(tmp_path) == []  # the parent's unpacked bundle gone when it ended
