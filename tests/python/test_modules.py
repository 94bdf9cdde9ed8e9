import importlib
import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize("name", ["orvane_infer", "orvane_engine"])
def test_version(name):
    mod = __import__(name)
    assert mod.__version__ == "0.3.3"


@pytest.mark.parametrize("name", ["orvane_engine.config", "orvane_engine.progress"])
def test_submodules_import_the_usual_ways(name):
    parent, _, child = name.partition(".")
    mod = importlib.import_module(name)
    assert sys.modules[name] is mod
    assert getattr(importlib.import_module(parent), child) is mod
    ns = {}
    exec(f"from {parent} import {child} as m", ns)
    assert ns["m"] is mod


def test_import_reads_no_environment_and_touches_no_file(tmp_path):
    # A store initialised at import would fail on this variable; nothing may
    # be written into the working directory either.
    code = (
        "import orvane_infer, orvane_engine\n"
        "import orvane_engine.config, orvane_engine.progress\n"
        "print('ok')\n"
    )
    env = dict(os.environ, TAG_NEG_RATIO="not a number", SAVE_DIR="",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert list(tmp_path.iterdir()) == []
