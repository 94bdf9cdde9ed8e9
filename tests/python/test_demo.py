import json
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from orvane_infer import bundle
from infer_fixture_util import build_dir

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_reduced_demo_trains_verifies_and_predicts(tmp_path):
    build = build_dir()
    if not os.path.exists(os.path.join(build, "bin", "orvane")):
        pytest.skip("orvane is not built")
    out = tmp_path / "demo"
    env = dict(os.environ, ORVANE_DEMO_QUICK="1", ORVANE_DEMO_NO_BUILD="1", ORVANE_DEMO_OUT=str(out),
               ORVANE_BUILD_DIR=build, OMP_NUM_THREADS="2")
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo")], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]

    model = out / "run" / "orvane_model.pt"
    payload = bundle.load_bundle(str(model), verify_key=str(out / "keys" / "demo.pub"))
    assert payload["present_types"] == ["bbox", "polygon", "keypoint", "polyline", "tag"]
    pred = out / "predictions"
    assert sorted(os.listdir(pred / "annotated")) == ["img_06.jpg", "img_07.jpg"]
    coco = json.loads((pred / "predictions_coco.json").read_text())
    assert [im["file_name"] for im in coco["images"]] == ["img_06.png", "img_07.png"]
    root = ET.parse(pred / "predictions_cvat.xml").getroot()
    assert [im.get("name") for im in root.findall("image")] == ["img_06.png", "img_07.png"]
    assert "Bundle (signed):  " + str(model) in r.stdout

    # However little the networks learned, no polyline runs along the image
    # edge (within 3 px of one side over its whole length).
    for im in root.findall("image"):
        w, h = float(im.get("width")), float(im.get("height"))
        for line in im.findall("polyline"):
            pts = [tuple(map(float, p.split(","))) for p in line.get("points").split(";")]
            xs, ys = [p[0] for p in pts], [p[1] for p in pts]
            along = (max(xs) <= 3 or min(xs) >= w - 4 or max(ys) <= 3 or min(ys) >= h - 4)
            assert not along, (im.get("name"), line.get("points"))
