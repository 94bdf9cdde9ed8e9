"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/).

Tiny valid files of every format (some copied from tests/fixtures), the
regression inputs of hostile shapes, and the bundles, made with the project's
own writer and signer. Run from the repository root, after a build:

    PYTHONPATH=build/python /usr/bin/python3 fuzz/make_corpus.py

It only adds or rewrites the files it names; inputs merged in by scripts/fuzz
stay. The same run writes the same bytes, except the bundles' zip time stamps.
"""
import hashlib
import io
import os
import pickle
import shutil
import struct
import sys
import tempfile
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "data")

# The regression shapes are sized to about 150 KB: big enough that work
# quadratic in their size shows as a time-out, small enough to commit.
N_KEYS = 15000


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def copy(target, name, fixture):
    with open(os.path.join(FIXTURES, fixture), "rb") as f:
        put(target, name, f.read())


# ---- XML: CVAT, Pascal VOC, the merge tool ----------------------------------

CVAT_TINY = """<?xml version="1.0" encoding="utf-8"?>
<annotations>
  <version>1.1</version>
  <meta><task><name>t</name><labels><label><name>car</name></label><label><name>lane</name></label></labels></task></meta>
  <image id="0" name="a.jpg" width="8" height="6">
    <box label="car" xtl="1" ytl="1" xbr="4" ybr="3" occluded="0"/>
    <polygon label="car" points="1,1;4,1;4,3"/>
    <polyline label="lane" points="0,5;7,5"/>
    <points label="car" points="2,2"/>
    <tag label="day"/>
  </image>
  <image id="1" name="b.jpg" width="8" height="6"/>
</annotations>
"""

VOC_TINY = """<annotation>
  <filename>a.jpg</filename>
  <size><width>8</width><height>6</height><depth>3</depth></size>
  <object><name>car</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>4</xmax><ymax>3</ymax></bndbox></object>
  <object><name>bike</name><bndbox><xmin>x</xmin></bndbox></object>
</annotation>
"""


def attrs(n):
    return " ".join('a%d="%d"' % (i, i) for i in range(n))


# One element with many attributes, and a root with many attributes and many
# children: work per attribute that scans the others is quadratic.
XML_MANY_ATTRIBUTES = '<annotations><image id="0" name="a.jpg" width="1" height="1" %s/></annotations>' % attrs(N_KEYS)
XML_ROOT_ATTRIBUTES_AND_IMAGES = "<annotations %s>%s</annotations>" % (attrs(N_KEYS // 2), "<image/>" * (N_KEYS // 2))


def xml_corpora():
    put("cvat", "tiny.xml", CVAT_TINY)
    copy("cvat", "export_1_1.xml", "cvat/cvat_export_1_1.xml")
    copy("cvat", "rules.xml", "cvat/rules.xml")
    copy("cvat", "namespaced.xml", "cvat/namespaced.xml")
    put("voc", "tiny.xml", VOC_TINY)
    for name in ("2007_000027.xml", "2007_000032.xml", "road_0001.xml"):
        copy("voc", name, "readers/voc_export/VOC2012/Annotations/" + name)
    copy("merge_xml", "part_a.xml", "merge/part_a.xml")
    copy("merge_xml", "part_b.xml", "merge/part_b.xml")
    copy("merge_xml", "merged.xml", "merge/expected_merged.xml")
    for target in ("cvat", "voc", "merge_xml", "detect"):
        put(target, "many_attributes.xml", XML_MANY_ATTRIBUTES)
        put(target, "root_attributes_and_images.xml", XML_ROOT_ATTRIBUTES_AND_IMAGES)


# ---- JSON: COCO, LabelMe ----------------------------------------------------

COCO_TINY = """{"images": [{"id": 1, "file_name": "a.jpg", "width": 8, "height": 6}, {"id": "2", "file_name": "b.jpg", "width": 8.0, "height": "6"}],
 "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "lane"}],
 "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 1, 3, 2]},
                 {"id": 2, "image_id": 1, "category_id": 1, "segmentation": [[1, 1, 4, 1, 4, 3]]},
                 {"id": 3, "image_id": 1, "category_id": 2, "keypoints": [1, 2, 2, 3, 4, 0]},
                 {"id": 4, "image_id": 9, "category_id": 1, "bbox": [0, 0, 1, 1]}]}
"""

LABELME_TINY = """{"version": "5.4.1", "flags": {"day": true}, "imagePath": "a.jpg", "imageWidth": 8, "imageHeight": 6,
 "shapes": [{"label": "car", "points": [[1, 1], [4, 3]], "shape_type": "rectangle"},
            {"label": "car", "points": [[1, 1], [4, 1], [4, 3]], "shape_type": "polygon"},
            {"label": "lane", "points": [[0, 5], [7, 5]], "shape_type": "linestrip"},
            {"label": "car", "points": [[2, 2]], "shape_type": "point"},
            {"label": "car", "points": [[2, 2], [3, 3]], "shape_type": "circle"}]}
"""

# An object of many keys beside the expected ones: a lookup that scans the
# keys is quadratic.
COCO_PAD = '{"images":[],"annotations":[],"pad":{%s}}' % ",".join('"k%d":0' % i for i in range(N_KEYS))


def json_corpora():
    put("coco", "tiny.json", COCO_TINY)
    copy("coco", "export.json", "readers/coco_export/instances_default.json")
    put("coco", "pad_keys.json", COCO_PAD)
    put("labelme", "tiny.json", LABELME_TINY)
    copy("labelme", "street_01.json", "readers/labelme_export/street_01.json")
    copy("labelme", "street_02.json", "readers/labelme_export/street_02.json")
    copy("labelme", "not_labelme.json", "readers/labelme_export/label_config.json")


# ---- format detection -------------------------------------------------------

def detect_corpus():
    put("detect", "cvat.xml", CVAT_TINY)
    put("detect", "voc.xml", VOC_TINY)
    put("detect", "coco.json", COCO_TINY)
    put("detect", "labelme.json", LABELME_TINY)
    put("detect", "data.yaml", "names: [cat]\n")
    put("detect", "utf16.xml", "\ufeff<annotations/>".encode("utf-16-le"))
    put("detect", "prolog.xml", '<?xml version="1.0"?><!-- c --><!DOCTYPE a [<!ENTITY e "x">]><annotation a="1" b=\'2\'/>')
    put("detect", "namespaced.xml", '<annotations xmlns="urn:x"/>')
    put("detect", "pad_keys.json", COCO_PAD)
    # A root start tag of many attributes: detection reads it to the end.
    put("detect", "root_attributes.xml", "<annotations %s/>" % " ".join('%s=""' % short_name(i) for i in range(20000)))


def short_name(i):
    """The i-th name of one or more letters."""
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    out = ""
    while True:
        out += letters[i % 52]
        i //= 52
        if not i:
            return out


# ---- YOLO: a data.yaml, a NUL, then the label file ---------------------------

# The target passes over a data.yaml holding '/' or "..", so none here does.
YOLO_SEEDS = {
    "dict_names": ("path: .\ntrain: images\nval: images\nnames:\n  0: cat\n  1: dog\n",
                   "0 0.5 0.5 0.2 0.2\n1 0.1 0.1 0.5 0.1 0.5 0.5\n7 0.5 0.5 0.1 0.1\n0 1.5 0.5 0.1 0.1\nx y\n"),
    "list_names": ("names: [cat, dog]\ntrain: [images]\n", "1 0.5 0.5 0.5 0.5\r\n0 nan 0.5 0.1 0.1\n"),
    "pose": ("kpt_shape: [17, 3]\nnames: {0: person}\n", "0 0.5 0.5 0.1 0.1 0.5 0.5 2\n0 0.5 0.5 0.2 0.2\n"),
    "typed_scalars": ("names:\n  0x1: a\n  0b10: b\n  '3': c\n  4.0: d\n  true: e\nflag: yes\nn: ~\nf: .inf\n",
                      "1 0.5 0.5 0.2 0.2\n2 0 0 1 1\n"),
    "anchors": ("base: &b [cat, dog]\nnames: *b\ntest: !!str images\n", "0 0.25 0.25 0.5 0.5\n"),
}


def alias_bomb(levels):
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for n in range(1, levels):
        lines.append("a%d: &a%d [%s]" % (n, n, ", ".join(["*a%d" % (n - 1)] * 10)))
    lines.append("names: [cat]")
    return "\n".join(lines) + "\n"


YOLO_REGRESSIONS = {
    "comma": ",",
    "list_comma": "[cat, dog],",
    "alias_bomb_7": alias_bomb(7),
    "alias_bomb_9": alias_bomb(9),
    "sexagesimal": "x: 1:0:0:0:0:0:0:0:0:0:0:0\n",
    "tagged_int_text": "x: !!int abc\n",
    "tagged_int_long": "x: !!int 1" + "0" * 400 + "\n",
    "many_keys": "names: [cat]\n" + "".join("k%d: 0\n" % i for i in range(N_KEYS)),
}


def yolo_corpus():
    for name, (yaml, labels) in YOLO_SEEDS.items():
        assert "/" not in yaml and ".." not in yaml
        put("yolo", name, yaml + "\0" + labels)
    for name, yaml in YOLO_REGRESSIONS.items():
        put("yolo", name, yaml)


# ---- image headers ------------------------------------------------------------

def png(w, h):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + b"\0" * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def jpeg_header(w, h, marker=0xC0):
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    sof = bytes([0xFF, marker]) + struct.pack(">HBHHB", 11, 8, h, w, 1) + b"\x01\x11\x00"
    return b"\xff\xd8" + app0 + sof + b"\xff\xd9"


def bmp(w, h):
    row = (w * 3 + 3) // 4 * 4
    pixels = b"\0" * row * abs(h)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + len(pixels), 0, 0, 54) + info + pixels


def tiff(w, h, little=True):
    e = "<" if little else ">"
    entries = [(256, 3, 1, w), (257, 4, 1, h)]
    ifd = struct.pack(e + "H", len(entries))
    for tag, typ, count, value in entries:
        ifd += struct.pack(e + "HHI", tag, typ, count) + (struct.pack(e + "HH", value, 0) if typ == 3 else struct.pack(e + "I", value))
    ifd += struct.pack(e + "I", 0)
    return (b"II*\0" if little else b"MM\0*") + struct.pack(e + "I", 8) + ifd


def webp(kind):
    if kind == "VP8 ":
        body = b"\0\0\0" + b"\x9d\x01\x2a" + struct.pack("<HH", 5, 4) + b"\0" * 8
    elif kind == "VP8L":
        bits = (5 - 1) | ((4 - 1) << 14)
        body = b"\x2f" + struct.pack("<I", bits) + b"\0" * 8
    else:
        body = b"\0" * 4 + struct.pack("<I", 4)[:3] + struct.pack("<I", 3)[:3] + b"\0" * 4
    chunk = kind.encode() + struct.pack("<I", len(body)) + body
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def image_corpus():
    put("image_size", "tiny.png", png(4, 3))
    put("image_size", "baseline.jpg", jpeg_header(5, 4))
    put("image_size", "progressive.jpg", jpeg_header(5, 4, 0xC2))
    put("image_size", "lossless.jpg", jpeg_header(5, 4, 0xC3))
    put("image_size", "bottom_up.bmp", bmp(3, 2))
    put("image_size", "top_down.bmp", bmp(3, -2))
    put("image_size", "tiny.gif", b"GIF89a" + struct.pack("<HH", 3, 2) + b"\0\0\0;")
    put("image_size", "tiny.psd", b"8BPS" + struct.pack(">H", 1) + b"\0" * 6 + struct.pack(">HIIHH", 3, 2, 3, 8, 3))
    put("image_size", "tiny.pgm", b"P5\n3 2\n255\n" + b"\0" * 6)
    put("image_size", "tiny.ppm", b"P6 # c\n3 2 255\n" + b"\0" * 18)
    put("image_size", "little.tif", tiff(3, 2))
    put("image_size", "big.tif", tiff(3, 2, little=False))
    put("image_size", "lossy.webp", webp("VP8 "))
    put("image_size", "lossless.webp", webp("VP8L"))
    put("image_size", "extended.webp", webp("VP8X"))
    # Regressions.
    put("image_size", "fill_bytes.jpg", bytes.fromhex("ffffd8ffffffffffc400ac00ffffff"))
    put("image_size", "huge_width.pgm", b"P5\n99999999999 1\n255\n")


# ---- the weight-file codec ------------------------------------------------------

def safetensors(header):
    text = header.encode()
    return struct.pack("<Q", len(text)) + text


def codec_corpora():
    put("safetensors", "shape_overflow.safetensors", safetensors(
        '{"t":{"dtype":"U8","shape":[0,4611686018427387904,4611686018427387904,4],"data_offsets":[0,0]}}'))
    put("safetensors", "many_keys.safetensors", safetensors(
        "{%s}" % ",".join('"t%d":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}' % i for i in range(N_KEYS // 4))))
    tuple_keys = pickle.dumps({(i,): 0 for i in range(N_KEYS)}, 2)
    put("pickle", "tuple_keys.pkl", tuple_keys)
    put("archive", "tuple_keys.pt", torch_zip(tuple_keys))
    for name, text in (("ascii", b"plain text"), ("latin1", "caf\u00e9 \u00ff".encode()),
                       ("invalid", b"\xc3\x28 \xc2"), ("wide", "\u20ac\U0001f600".encode())):
        put("latin1", name, text)


def torch_zip(data_pkl, name="archive"):
    """A torch-format archive holding the given pickle and no storage."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr(name + "/data.pkl", data_pkl)
        z.writestr(name + "/version", b"3\n")
    return out.getvalue()


# ---- bundles ------------------------------------------------------------------

# The signing key of the signed seed: derived from a fixed text, so the
# harness's public key (fuzz_bundle.cpp) stays valid when this runs again.
CORPUS_KEY = hashlib.sha256(b"orvane fuzz corpus signing key").digest()

BUNDLE_FORMAT = "orvane-bundle/v1"


def written_bundles():
    from orvane_infer import bundle  # the project's own writer and signer

    with tempfile.TemporaryDirectory() as tmp:
        run = os.path.join(tmp, "run")
        os.makedirs(os.path.join(run, "orvane_tag"))
        with open(os.path.join(run, "orvane_tag", "best.pt"), "wb") as f:
            f.write(b"weights")
        with open(os.path.join(run, "orvane_tag", "tag_names.json"), "wb") as f:
            f.write(b'["day"]')
        key = os.path.join(tmp, "corpus.key")
        with open(key, "wb") as f:
            f.write(CORPUS_KEY)
        results = {"tag": os.path.join(run, "orvane_tag", "best.pt")}
        quiet = {"log_fn": lambda s: None, "present_types": {"tag"}, "dataset_format": "cvat"}
        for name, extra in (("unsigned.pt", {}), ("signed.pt", {"sign_key": key})):
            path = bundle.write_bundle(run, results, bundle_name=name, **quiet, **extra)
            with open(path, "rb") as f:
                put("bundle", name, f.read())


def bundle_pickle(files):
    return pickle.dumps({"format": BUNDLE_FORMAT, "present_types": ["tag"], "files": files}, 2)


# Entry names that must never lead out of the unpack folder.
HOSTILE_NAMES = {
    "dotdot": ["../x"],
    "dotdot_deep": ["a/../../x", "a/b/../../../x"],
    "absolute": ["/tmp/orvane_fuzz_escape"],
    "link_like": ["link -> ../../x", "x/..", "./../x", "a//..//..//x", "a\\..\\..\\x", "C:x", "a\0/../x"],
    "dots": [".", "..", "...", "a/.", ""],
}


def hostile_bundles():
    for name, keys in HOSTILE_NAMES.items():
        put("bundle", name + ".pt", torch_zip(bundle_pickle({k: b"escape" for k in keys})))
    # A file and a folder of the same name; and the same key twice in the
    # pickled dict (the second wins).
    put("bundle", "file_then_folder.pt", torch_zip(bundle_pickle({"a": b"1", "a/b": b"2"})))
    one_key_twice = bundle_pickle({"a": b"1", "b": b"2"}).replace(b"X\x01\x00\x00\x00b", b"X\x01\x00\x00\x00a")
    put("bundle", "duplicate_key.pt", torch_zip(one_key_twice))
    # Two archive entries of the same name: the reader must take one, or
    # refuse the archive.
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", bundle_pickle({"a": b"first"}))
        z.writestr("archive/data.pkl", bundle_pickle({"../x": b"second"}))
        z.writestr("archive/version", b"3\n")
    put("bundle", "duplicate_entry.pt", out.getvalue())


def main():
    xml_corpora()
    json_corpora()
    detect_corpus()
    yolo_corpus()
    image_corpus()
    codec_corpora()
    hostile_bundles()
    written_bundles()


if __name__ == "__main__":
    sys.exit(main())
