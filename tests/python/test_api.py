import os
import subprocess
import sys

import numpy as np
import pytest

import orvane_engine
import orvane_infer
from orvane_engine import api
from infer_fixture_util import make_run, write_bmp

NO_MODEL = "No model loaded \u2014 pass a model path to Orvane(...) or call .train(...) first."


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("api") / "run", "--fixed", "--only", "polygon_seg,tag")


def test_package_surface():
    ns = {}
    exec("from orvane_engine import Orvane, Results, __version__", ns)
    assert orvane_engine.__all__ == ["Orvane", "Results"]
    assert ns["Results"] is orvane_infer.Results
    assert ns["Orvane"] is api.Orvane
    assert ns["__version__"] == "0.3.3"
    assert api.Orvane.__module__ == "orvane_engine.api"
    assert api._EPOCH_KEYS == ["YOLO_EPOCHS", "POLY_SEG_EPOCHS", "KP_SEG_EPOCHS", "POLYGON_SEG_EPOCHS", "TAG_EPOCHS"]
    assert api._ALL_TASKS == ["bbox", "polygon", "keypoint", "polyline", "tag"]


def test_import_reads_no_environment_and_touches_no_file(tmp_path):
    # The settings are read when first used: a variable set after the import counts.
    code = ("import os\nfrom orvane_engine import Orvane, Results\nOrvane('x.pt', device='cpu')\n"
            "del os.environ['TAG_NEG_RATIO']\nos.environ['SAVE_DIR'] = 'later'\n"
            "from orvane_engine import config\nprint(config.SAVE_DIR)\n")
    env = dict(os.environ, TAG_NEG_RATIO="not a number", SAVE_DIR="",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == str(tmp_path / "later") + "\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("source", [None, ""])
def test_no_source_refuses_predict_and_tasks(source):
    o = orvane_engine.Orvane(source)
    with pytest.raises(RuntimeError) as e:
        o.predict(np.zeros((4, 4, 3), np.uint8))
    assert str(e.value) == NO_MODEL
    with pytest.raises(RuntimeError) as e:
        o.tasks
    assert str(e.value) == NO_MODEL


def test_missing_source_fails_each_time(tmp_path):
    o = orvane_engine.Orvane(str(tmp_path / "absent.pt"), device="cpu")
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            o.tasks
        assert o._m is None


def test_load_is_a_class_method_of_the_subclass(bundle):
    class Sub(orvane_engine.Orvane):
        pass

    s = Sub.load(bundle, device="cpu", poly_epsilon=0.0005)
    assert type(s) is Sub
    assert vars(s) == vars(Sub(bundle, device="cpu", poly_epsilon=0.0005))
    assert vars(s) == {"model_source": bundle, "device": "cpu", "_infer_kwargs": {"poly_epsilon": 0.0005}, "_m": None}
    assert s.tasks == ["polygon_seg", "tag"]
    with pytest.raises(TypeError):
        Sub.load()


def test_tasks_is_read_only_and_model_is_built_once(bundle):
    o = orvane_engine.Orvane(bundle, device="cpu")
    assert o.tasks == ["polygon_seg", "tag"]
    m = o._m
    o.predict(np.zeros((8, 8, 3), np.uint8))
    assert o._m is m
    with pytest.raises(AttributeError):
        o.tasks = []


def test_predict_overrides_act_on_one_call(bundle):
    o = orvane_engine.Orvane(bundle, device="cpu")
    img = np.full((40, 40, 3), 90, np.uint8)
    plain = o.predict(img)
    assert isinstance(plain, orvane_infer.Results)
    assert len(o.predict(img, poly_thresh=0.9999999)[0]) < len(plain[0])
    assert o.predict(img)[0] == plain[0]
    with pytest.raises(TypeError):
        o.predict(img, bogus=1)


def test_train_state_rules(bundle, monkeypatch):
    calls = []
    o = orvane_engine.Orvane(bundle, device="cpu", poly_thresh=0.4)
    o.tasks
    cached = o._m

    def raising(*args):
        calls.append(args)
        raise RuntimeError("refused")

    monkeypatch.setattr(api, "_train", raising)
    with pytest.raises(RuntimeError, match="refused"):
        o.train("ann.xml", "imgs", device="cuda", yolo_epochs=2)
    assert o.model_source == bundle and o._m is cached
    args = calls[0]
    assert args[:2] == ("ann.xml", "imgs") and args[7] == "cuda" and args[-1] == {"yolo_epochs": 2}

    monkeypatch.setattr(api, "_train", lambda *a: bundle)
    assert o.train("ann.xml", "imgs") == bundle
    assert o._m is None and o.device == "cpu"
    assert o.tasks == ["polygon_seg", "tag"] and o._m is not cached
    assert o._m.poly_thresh == 0.4

    monkeypatch.setattr(api, "_train", lambda *a: None)
    assert o.train("ann.xml", "imgs") is None
    assert o.model_source is None
    with pytest.raises(RuntimeError) as e:
        o.predict(np.zeros((4, 4, 3), np.uint8))
    assert str(e.value) == NO_MODEL


def test_own_keyword_given_twice():
    with pytest.raises(TypeError) as e:
        orvane_engine.Orvane().train("d", "i", epochs=2, **{"epochs": 3})
    assert str(e.value) == "orvane_engine.api.Orvane.train() got multiple values for keyword argument 'epochs'"


def test_run_keyword_given_twice_trains_nothing(tmp_path):
    # A process of its own: the training call initialises the configuration store. log_fn is the run's own
    # keyword, refused before any NOTE; save_dir is the SAVE_DIR knob, the run folder, and the run goes on to its
    # first check (the dataset is missing), writing nothing.
    code = (
        "from orvane_engine import Orvane\n"
        "for k in ('log_fn', 'save_dir'):\n"
        "    try:\n"
        "        Orvane().train('ann.xml', 'imgs', epochs=1, **{k: 'x', 'tag_epochs': 4})\n"
        "    except (TypeError, FileNotFoundError) as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == (
        "TypeError orvane_engine.master_train.run() got multiple values for keyword argument 'log_fn'")
    assert out.stdout.splitlines()[-1] == "FileNotFoundError Fix the above path errors before running."
    note = ("NOTE: epochs=1 does not override TAG_EPOCHS \u2014 you set it explicitly to 4; the explicit value "
            "wins.\n")
    assert out.stderr == note
    assert list(tmp_path.iterdir()) == []


def test_build_overrides_from_python(capsys, fresh_config):
    out = api._build_overrides(epochs=None, batch=None, imgsz=640, amp=False, device=None, fmt="", tasks=("tag",),
                               overrides={"polygon_seg_input_size": 1024})
    assert out == {"polygon_seg_input_size": 1024, "INPUT_SIZE": 640, "POLY_SEG_INPUT_SIZE": 640,
                   "KP_SEG_INPUT_SIZE": 640, "YOLO_AMP": False, "DATASET_FORMAT": "", "TRAIN_BBOX": False,
                   "TRAIN_POLYGON": False, "TRAIN_KEYPOINT": False, "TRAIN_POLYLINE": False, "TRAIN_TAG": True}
    assert capsys.readouterr().err == (
        "NOTE: imgsz=640 does not override POLYGON_SEG_INPUT_SIZE \u2014 you set it explicitly to 1024; the explicit "
        "value wins.\n")
