"""Hostile texts through every file Orvane writes, read back by the host's
standard parsers (json, xml.etree, yaml.safe_load) and by Orvane's own
readers: the same str where the format carries it, U+FFFD in place of each
character it cannot carry (XML 1.0: C0 controls but tab, LF and CR, U+FFFE,
U+FFFF, lone surrogates; YAML: lone surrogates). An undecodable file-name
byte is the lone surrogate U+DC80..U+DCFF the host shows for it."""
import json
import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import yaml

from orvane_engine import merge_xml_annotations
from orvane_engine.orvane_data import coco_to_yolo, loaders
from orvane_infer import OrvaneModel, bundle, draw, export
from infer_fixture_util import make_run, write_bmp

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "data")

TEXTS = {
    "plain": "car",
    "markup": "a&<>\"'b",
    "basic plane": "Stra\u00dfe \u20ac",
    "beyond the basic plane": "\U0001f697car",
    "control U+0001": "ctl\x01char",
    "escape U+001B": "e\x1b",
    "non-character U+FFFE": "n\ufffe",
    "non-character U+FFFF": "n\uffff",
    "tab": "t\tab",
    "line feed": "new\nline",
    "carriage return": "c\rr",
    "lone surrogate": "\ud800day",
    "lone low surrogate": "\udfffx",
    "undecodable byte": "bad\udcff",
}


def xml_form(s):
    return "".join("\ufffd" if (ord(c) < 0x20 and c not in "\t\n\r") or 0xD800 <= ord(c) <= 0xDFFF
                   or c in "\ufffe\uffff" else c for c in s)


def yaml_form(s):
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)


def text_bytes(s):
    """The bytes of a text as a file name: U+DC80..U+DCFF as their byte, any
    other lone surrogate as its three-byte form."""
    return b"".join(bytes([ord(c) - 0xDC00]) if 0xDC80 <= ord(c) <= 0xDCFF else c.encode("utf-8", "surrogatepass")
                    for c in s)


def detections(label):
    return [{"type": "bbox", "box": [1.0, 2.0, 5.5, 6.0], "score": 0.5, "label": label},
            {"type": "tag", "label": label, "score": 0.25}]


@pytest.mark.parametrize("what", TEXTS)
def test_every_text_crosses_into_the_core_and_back(what):
    s = TEXTS[what]
    assert list(draw.color_map_for([s, "b"])) == [s, "b"]
    coco = export.to_coco({s: detections(s)}, {}, [s])
    assert coco["images"][0]["file_name"] == s
    assert coco["categories"] == [{"id": 1, "name": s}]
    assert [a["category_id"] for a in coco["annotations"]] == [1, 1]


def test_cvat_export_reads_back(tmp_path, capsys):
    preds = {s + ".png": detections(s) for s in TEXTS.values()}
    text = export.to_cvat(preds, {name: {"width": 8, "height": 7} for name in preds})
    path = tmp_path / "p.xml"
    path.write_text(text, encoding="utf-8")  # no lone surrogate left to refuse
    root = ET.parse(path).getroot()
    images = root.findall("image")
    assert [im.get("name") for im in images] == [xml_form(s) + ".png" for s in TEXTS.values()]
    assert [im.find("box").get("label") for im in images] == [xml_form(s) for s in TEXTS.values()]
    assert [im.find("tag").get("label") for im in images] == [xml_form(s) for s in TEXTS.values()]
    assert sorted(n.text for n in root.iter("name") if n.text != "score" and n.text != "orvane predictions") == \
        sorted(xml_form(s) for s in TEXTS.values())
    records, labels = loaders.load_dataset(str(path), None, "cvat", None)
    assert [r["name"] for r in records] == [xml_form(s) + ".png" for s in TEXTS.values()]
    assert labels == sorted(set(xml_form(s) for s in TEXTS.values()))
    err = capsys.readouterr().err
    for s in TEXTS.values():
        assert (repr(s + ".png") in err) == (xml_form(s) != s), err


def test_cvat_and_coco_files_of_a_prediction(tmp_path):
    root = tmp_path / "run"
    make_run(root, "--fixed", "--only", "tag")
    m = OrvaneModel(str(root), device="cpu")
    texts = list(TEXTS.values())
    r = m.predict([np.zeros((10, 12, 3), np.uint8)] * len(texts))
    for i, s in enumerate(texts):
        name, stored, dets, meta = r._items[i]
        r._items[i] = (s + ".png", stored, detections(s), meta)
    out = tmp_path / "out"
    r.save(str(out))
    with open(out / "predictions_coco.json", encoding="utf-8") as f:
        coco = json.load(f)
    assert coco == r.to_coco()
    assert [im["file_name"] for im in coco["images"]] == [s + ".png" for s in texts]
    names = {c["id"]: c["name"] for c in coco["categories"]}
    assert [names[a["category_id"]] for a in coco["annotations"]] == [s for s in texts for _ in range(2)]
    records, _ = loaders.load_dataset(str(out / "predictions_coco.json"), None, "coco", None)
    assert [rec["name"] for rec in records] == [s + ".png" for s in texts]
    assert [rec["bboxes"][0]["label"] for rec in records] == texts

    cvat = ET.parse(out / "predictions_cvat.xml").getroot()
    assert [im.get("name") for im in cvat.findall("image")] == [xml_form(s) + ".png" for s in texts]
    assert sorted(os.listdir(os.fsencode(out / "annotated"))) == sorted(text_bytes(s + ".jpg") for s in texts)


def test_prediction_on_files_named_with_hostile_texts(tmp_path):
    root = tmp_path / "run"
    make_run(root, "--fixed", "--only", "tag")
    m = OrvaneModel(str(root), device="cpu")
    src = tmp_path / "src"
    src.mkdir()
    names = ["ctl\x01char.bmp", "new\nline.bmp", "tab\t.bmp", "cr\r.bmp", "bad\udcff.bmp", "\U0001f697.bmp"]
    for name in names:
        write_bmp(os.path.join(os.fsencode(src), os.fsencode(name)), np.zeros((10, 12, 3), np.uint8))
    r = m.predict(str(src))
    assert sorted(it[0] for it in r._items) == sorted(names)
    out = tmp_path / "out"
    r.save(str(out))
    with open(out / "predictions_coco.json", encoding="utf-8") as f:
        assert sorted(im["file_name"] for im in json.load(f)["images"]) == sorted(names)
    cvat = ET.parse(out / "predictions_cvat.xml").getroot()
    assert sorted(im.get("name") for im in cvat.findall("image")) == sorted(xml_form(n) for n in names)
    records, _ = loaders.load_dataset(str(out / "predictions_coco.json"), str(src), "coco", None)
    for rec in records:  # each name still names its file
        assert os.path.exists(os.path.join(os.fsencode(src), os.fsencode(rec["name"])))


@pytest.mark.parametrize("folder", ["out \U0001f697", "out\udcff"])
def test_yolo_dataset_description_reads_back(tmp_path, folder, capsys):
    texts = list(TEXTS.values())
    img_dir = tmp_path / "imgs"
    img_dir.mkdir()
    write_bmp(img_dir / "a.bmp", np.zeros((6, 8, 3), np.uint8))
    rec = loaders._empty_image(0, "a.bmp", 8, 6)
    rec["bboxes"] = [{"label": s, "xtl": 1.0, "ytl": 1.0, "xbr": 4.0, "ybr": 4.0} for s in texts]
    out = os.path.join(str(tmp_path), folder)
    path = coco_to_yolo.xml_to_yolo(images=[rec], ann_type="bbox", label_names=texts, img_dir=str(img_dir),
                                    output_dir=out, val_ratio=0.2, random_seed=42)
    with open(os.fsencode(path), "rb") as f:
        desc = yaml.safe_load(f)
    assert desc["names"] == [yaml_form(s) for s in texts]
    assert desc["nc"] == len(texts)
    assert desc["path"] == (out if yaml_form(out) == out else ".")  # "." is the description's own folder
    printed = capsys.readouterr().out
    assert "WARNING: YAML cannot carry every character of the class name '\\ud800day'" in printed
    assert "of the class name 'car'" not in printed
    records, labels = loaders.load_dataset(path, None, "yolo", None)
    assert labels == sorted(set(yaml_form(s) for s in texts))


def test_merged_references_read_back(tmp_path):
    out = tmp_path / "m.xml"
    parts = [os.path.join(FIXTURES, "merge", name) for name in ("refs_a.xml", "refs_b.xml")]
    assert merge_xml_annotations.main(parts + ["--out", str(out)]) == 0
    root = ET.parse(out).getroot()
    assert [im.get("name") for im in root.findall("image")] == ["x\ny.png", "c\rr\t.png"]
    assert root.find("image/box").get("label") == "a\nb"
    assert root.find("image/tag").get("label") == "t\tab"
    assert root.find("image/polyline").get("label") == "c\rr"
    assert [n.text for n in root.findall("meta/task/labels/label/name")] == ["a\nb", "t\tab", "c\rr"]


def test_texts_of_a_bundle_make_the_same_trip(tmp_path):
    root = tmp_path / "run"
    (root / "orvane_tag").mkdir(parents=True)
    (root / "orvane_tag" / "best.pt").write_bytes(b"x")
    fmt = "bad\udcff\ud800\U0001f697"
    path = bundle.write_bundle(str(root), {"tag": str(root / "orvane_tag" / "best.pt")}, present_types=[fmt],
                               dataset_format=fmt, log_fn=lambda s: None)
    for _ in range(2):
        payload = bundle.load_bundle(path)
        assert payload["dataset_format"] == fmt and payload["present_types"] == [fmt]
        path = bundle.write_bundle(str(root), {"tag": str(root / "orvane_tag" / "best.pt")},
                                   present_types=payload["present_types"], dataset_format=payload["dataset_format"],
                                   log_fn=lambda s: None)


def test_tag_names_make_the_same_trip(training_run, make_record, tmp_path):
    torch = pytest.importorskip("torch")
    from orvane_engine.orvane_tag import train_tag
    tags = ["\ud800day", "bad\udcff", "\U0001f697car", "ctl\x01", "new\nline"]
    _, images = training_run(INPUT_SIZE=32, TAG_BATCH_SIZE=2, TAG_EPOCHS=1, TAG_PRETRAINED=False)
    records = []
    for i in range(6):
        name = "im%d.bmp" % i
        write_bmp(images / name, np.full((32, 32, 3), 40 * i, np.uint8))
        records.append(make_record(name, name, 32, 32, tags=[{"label": tags[i % len(tags)]}]))
    best = train_tag.train(records, log_fn=lambda s: None)
    folder = os.path.dirname(best)
    with open(os.path.join(folder, "tag_names.json"), encoding="utf-8") as f:
        assert json.load(f) == sorted(tags)
    assert torch.load(best, map_location="cpu", weights_only=False)["tag_names"] == sorted(tags)
    run = os.path.dirname(folder)
    path = bundle.write_bundle(run, {"tag": best}, log_fn=lambda s: None)
    m = OrvaneModel(path, device="cpu")
    assert m.class_names() == sorted(tags)
    r = m.predict(np.zeros((32, 32, 3), np.uint8))
    r[0][:] = [{"type": "tag", "label": t, "score": 0.5} for t in m.class_names()]
    r.save(str(tmp_path / "out"))
    with open(tmp_path / "out" / "predictions_coco.json", encoding="utf-8") as f:
        assert [c["name"] for c in json.load(f)["categories"]] == sorted(tags)
    cvat = ET.parse(tmp_path / "out" / "predictions_cvat.xml").getroot()
    assert sorted(t.get("label") for t in cvat.iter("tag")) == sorted(xml_form(t) for t in tags)
