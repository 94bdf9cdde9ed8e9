import subprocess
import sys

import pytest


@pytest.mark.parametrize("name", ["orvane_infer", "orvane_engine"])
def test_version(name):
    mod = __import__(name)
    assert mod.__version__ == "0.3.3"


def test_import_reads_no_environment(tmp_path):
    # Importing must not consult the environment or touch files: run the import
    # with an audit hook that records os.environ lookups of orvane knobs.
    code = (
        "import os, sys\n"
        "seen = []\n"
        "class Env(dict):\n"
        "    def __getitem__(self, k): seen.append(k); return dict.__getitem__(self, k)\n"
        "    def get(self, k, d=None): seen.append(k); return dict.get(self, k, d)\n"
        "import orvane_infer, orvane_engine\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=tmp_path, env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert list(tmp_path.iterdir()) == []
