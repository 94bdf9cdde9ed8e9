import json

import numpy as np
import pytest

from orvane_infer import draw, export
from orvane_infer import OrvaneModel
from infer_fixture_util import make_run


def test_pts_and_scores():
    assert export._pts_to_str([]) == ""
    assert export._pts_to_str([(3, 4)]) == "3.00,4.00"
    assert export._pts_to_str([(0.125, 2.675), (-0.001, 0.005)]) == "0.12,2.67;-0.00,0.01"
    assert export._pts_to_str(np.array([[1.5, 2.0]])) == "1.50,2.00"


def test_cvat_and_coco_of_records():
    preds = {"a.jpg": [{"type": "bbox", "box": [10, 20, 40, 60], "score": 0.99996, "label": "car & <x>"},
                       {"type": "tag", "label": "night", "score": 0.123456}],
             "b.jpg": []}
    meta = {"a.jpg": {"width": 64, "height": 48}}
    xml = export.to_cvat(preds, meta)
    assert '<box label="car &amp; &lt;x&gt;" xtl="10.00" ytl="20.00" xbr="40.00" ybr="60.00" occluded="0">' in xml
    assert '<attribute name="score">1.0</attribute>' in xml
    assert '<image id="1" name="b.jpg" width="0" height="0"/>' in xml
    root = export.build_cvat_tree(preds, meta)
    assert [e.tag for e in root] == ["version", "meta", "image", "image"]
    coco = export.to_coco(preds, meta, ["car & <x>"])
    box = coco["annotations"][0]
    assert box["bbox"] == [10, 20, 30, 40] and isinstance(box["area"], int) and box["area"] == 1200
    assert coco["annotations"][1]["score"] == 0.1235
    assert coco["annotations"][1]["category_id"] == 2
    assert list(coco) == ["info", "categories", "images", "annotations"]
    with pytest.raises(KeyError, match="box"):
        export.to_coco({"a": [{"type": "bbox", "label": "x", "score": 1.0}]}, {}, [])


def test_draw_module():
    assert len(draw._PALETTE) == 15 and draw._PALETTE[0] == (0, 229, 160)
    image = np.full((40, 50, 3), 90, np.uint8)
    before = image.copy()
    out = draw.annotate(image, [{"type": "keypoint", "x": 10.9, "y": 20.9, "score": 1, "label": "k"}], {})
    assert (image == before).all()
    assert tuple(out[20, 10]) == (200, 200, 200)
    assert (draw.annotate(image, []) == image).all()


def test_saved_json_and_xml_are_utf8_as_written(tmp_path):
    root = tmp_path / "run"
    make_run(root, "--fixed", "--only", "tag")
    m = OrvaneModel(str(root), device="cpu")
    r = m.predict(np.zeros((10, 12, 3), np.uint8))
    r._items[0][2].append({"type": "tag", "label": "Straße", "score": 0.5})
    r.save(str(tmp_path / "o"))
    text = (tmp_path / "o" / "predictions_coco.json").read_text(encoding="utf-8")
    assert "Straße" in text and not text.endswith("\n")
    assert json.loads(text) == r.to_coco()
    assert text == json.dumps(r.to_coco(), indent=2, ensure_ascii=False)
    assert (tmp_path / "o" / "predictions_cvat.xml").read_text(encoding="utf-8") == r.to_cvat()
