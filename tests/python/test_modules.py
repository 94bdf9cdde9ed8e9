import importlib
import importlib.util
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
        "from orvane_engine import cli, master_test, test_polyline_seg\n"
        "dir(master_test), hasattr(master_test, '__wrapped__'), master_test.__spec__, cli.__spec__\n"
        "print('ok')\n"
    )
    env = dict(os.environ, TAG_NEG_RATIO="not a number", SAVE_DIR="",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["orvane_engine.cli", "orvane_engine.master_test",
                                  "orvane_engine.test_polyline_seg"])
def test_programs_have_a_spec_the_host_can_run(name):
    mod = importlib.import_module(name)
    spec = importlib.util.find_spec(name)
    assert spec is mod.__spec__ and spec.name == name
    assert spec.submodule_search_locations is None and not spec.loader.is_package(name)
    assert spec.origin == sys.modules["orvane_engine"].__file__
    code = spec.loader.get_code(name)
    assert "main" in code.co_names
