"""The README's examples run as written: each command and Python block of "First use" (training with tiny
settings: one epoch, images of 32 pixels), in a home of its own, on the bundled sample laid out as the examples
name it; and the refusals the "Knob values" section shows are the lines the command line prints. (The demo's
own example is run by test_demo.py; `bash scripts/test` and `scripts/fuzz` are the suite and the fuzzer
themselves.)"""
import os
import re
import shutil
import subprocess
import sys

import pytest

from infer_fixture_util import build_dir, program

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "tiny")
# What makes a training example tiny; nothing else of an example is changed.
TINY = [("--epochs 30 --imgsz 640", "--epochs 1 --imgsz 32"), ("epochs=30, imgsz=640", "epochs=1, imgsz=32")]


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def blocks(section):
    """The indented blocks of a README section, each as its paragraphs (lists of lines, indent removed)."""
    text = readme()
    start = text.index(section)
    end = text.index("\n#", start + len(section))
    out, current = [], None
    lines = text[start:end].split("\n")
    for i, line in enumerate(lines):
        indented = line.startswith("    ")
        if indented and current is None and (i == 0 or not lines[i - 1].strip()):
            current = [[]]
        if current is not None:
            if indented:
                current[-1].append(line[4:])
            elif not line.strip():
                current.append([])
            else:
                out.append([p for p in current if p])
                current = None
    return out


def tiny(text):
    for written, small in TINY:
        text = text.replace(written, small)
    return text


@pytest.fixture(scope="module")
def first_use(tmp_path_factory):
    """The examples' world: a home without keys, a working folder holding annotations.xml, images/ and
    new_images/, and the environment a user of a build has (build/bin as the examples name it)."""
    base = tmp_path_factory.mktemp("readme")
    home, work = base / "home", base / "work"
    home.mkdir()
    work.mkdir()
    shutil.copy(os.path.join(SAMPLE, "annotations.xml"), work / "annotations.xml")
    shutil.copytree(os.path.join(SAMPLE, "images"), work / "images")
    (work / "new_images").mkdir()
    for name in ("img_06.png", "img_07.png"):
        shutil.copy(os.path.join(SAMPLE, "images", name), work / "new_images" / name)
    os.symlink(build_dir(), work / "build")
    env = dict(os.environ, HOME=str(home), OMP_NUM_THREADS="2", PYTHONPATH=os.path.join(build_dir(), "python"))
    return dict(home=home, work=work, env=env)


def run_shell(lines, world):
    script = "set -e\n" + tiny("\n".join(lines)) + "\n"
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=world["work"],
                          env=world["env"], timeout=1800)


def run_python(lines, world, before=""):
    return subprocess.run([sys.executable, "-c", before + tiny("\n".join(lines))], capture_output=True, text=True,
                          cwd=world["work"], env=world["env"], timeout=1800)


def test_first_use_examples_run_as_written(first_use):
    train, predict, sign = blocks("### First use")
    home, work = first_use["home"], first_use["work"]

    r = run_shell(train[0], first_use)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert sorted(os.listdir(home / "orvane-keys")) == ["me", "me.pub"]
    assert "Model bundle -> runs/a/orvane_model.pt" in r.stdout.replace(str(work) + "/", "")
    r = run_python(train[1] + ["print(bundle)"], first_use)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.splitlines()[-1] == str(work / "runs" / "a" / "orvane_model.pt")

    r = run_shell(predict[0], first_use)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert sorted(os.listdir(work / "out")) == ["annotated", "predictions_coco.json", "predictions_cvat.xml"]
    shutil.rmtree(work / "out")
    # The prediction block uses the key named in the training block, as a reader runs them one after the other.
    r = run_python(predict[1] + ["print(sorted(o.tasks))"], first_use, before=tiny("\n".join(train[1][:3])) + "\n")
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.splitlines()[-1] == str(['bbox', 'keypoint_seg', 'polygon', 'polyline_seg', 'tag'])
    assert sorted(os.listdir(work / "out" / "annotated")) == ["img_06.jpg", "img_07.jpg"]

    r = run_shell(sign[0], first_use)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    r = run_python(sign[1], first_use, before=tiny("\n".join(train[1][:3])) + "\n")
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert sorted(os.listdir(home / "orvane-keys")) == ["me", "me.pub", "me2", "me2.pub"]


def test_the_refusals_shown_are_the_lines_printed(tmp_path):
    """Each refusal of "Knob values", given as the value it names, is the one line the command line prints."""
    (shown,) = blocks("### Knob values")
    (tmp_path / "imgs").mkdir()
    for line in shown[0]:
        m = re.match(r"ValueError: (?:--set (\w+): |keyword (\w+): |environment variable (\w+): |--(\w+) ).*got (.*)$",
                     line)
        assert m, line
        set_key, keyword, variable, option, value = m.groups()
        args = ["train", "--dataset", os.path.join(SAMPLE, "annotations.xml"), "--images", str(tmp_path / "imgs"),
                "--output", str(tmp_path / "out"), "--device", "cpu"]
        env = dict(os.environ, OMP_NUM_THREADS="1")
        if set_key:
            args += ["--set", "%s=%s" % (set_key, value.strip("'"))]
        elif keyword:
            # A keyword's refusal: the same value from Python.
            code = ("from orvane_engine import Orvane\nOrvane().train(%r, %r, output=%r, device='cpu', %s=%s)"
                    % (args[2], args[4], args[6], keyword, "float('nan')" if value == "nan" else value))
            r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(tmp_path),
                               env=dict(env, PYTHONPATH=os.path.join(build_dir(), "python")))
            assert r.stderr.splitlines()[-1] == line, r.stderr
            continue
        elif variable:
            env[variable] = value.strip("'")
        else:
            args += ["--" + option, value]
        r = subprocess.run([program("orvane"), *args], capture_output=True, text=True, cwd=str(tmp_path), env=env)
        assert (r.returncode, r.stderr) == (1, line + "\n"), line
        assert sorted(os.listdir(tmp_path)) == ["imgs"]
