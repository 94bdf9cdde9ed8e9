"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/).

Tiny valid files of every format (some copied from tests/fixtures), the
regression inputs of hostile shapes, and the bundles, made with the project's
own writer and signer. Run from the repository root, after a build:

    PYTHONPATH=build/python /usr/bin/python3 fuzz/make_corpus.py [SECTION...]

(the sections named, or all of them: xml, json, detect, yolo, amplification,
ordinary, image, codec, hostile_bundles, costly, bundles; only "bundles" needs the
build). It only adds or rewrites the files it names; inputs merged in by scripts/fuzz
stay. The same run writes the same bytes, except the bundles' zip time stamps.

    /usr/bin/python3 fuzz/make_corpus.py --calibration FOLDER

writes ordinary files of 100, 300 and 1000 kB of each dataset format into
FOLDER/<target>/ instead, for calibrating the replay's memory bound.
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


# ---- amplification: a small file that asks for far more than its size --------
#
# Each reader's records must cost memory and time in proportion to the file.
# These shapes once cost far more, at the sizes below about 0.1-1 MB each, so
# that the replay's bound in proportion to the input sees them (an absolute
# 1 GB bound did not): aliases that nest or fan out past what the text holds,
# a mapping used as a key, one long label carried by every entry.

LONG_LABEL = 100000  # characters of the one label
LABELLED = 4000      # entries carrying it


def yaml_alias_nesting(anchors=56, depth=498, comment=50000):
    """Each anchor's value nests `depth` deep around an alias of the previous
    one: no line goes past the depth limit, but the built value nests
    anchors x depth deep. The comment only adds bytes (and so copy budget)."""
    lines = ["a0: &a0 " + "[" * depth + "x" + "]" * depth]
    for k in range(1, anchors):
        lines.append("a%d: &a%d %s*a%d%s" % (k, k, "[" * depth, k - 1, "]" * depth))
    lines.append("names: [*a%d]" % (anchors - 1))
    lines.append("#" * comment)
    return "\n".join(lines) + "\n"


def yaml_mapping_keys(keys, uses=2):
    """An anchored mapping of `keys` entries, then aliases of it used as the
    keys of another mapping."""
    body = ", ".join("k%d: %d" % (i, i) for i in range(keys))
    complex_keys = "".join("  ? *x\n  : %d\n" % u for u in range(uses))
    return "a: &x {%s}\nb:\n%snames: [c]\n" % (body, complex_keys)


def yaml_fan_out(size, items=1000):
    """A list of `items` nulls, aliased as many times as the copy budget of a
    `size`-byte text allows (1,000,000 + 8 a byte, `items` + 1 an alias),
    then a comment up to `size` bytes."""
    budget = 1000000 + 8 * size
    aliases = budget // (items + 1) - 2
    text = "a: &a\n" + "- \n" * items + "names:\n" + "- *a\n" * aliases
    return text + "#" * max(0, size - len(text) - 1) + "\n"


def labelme_long_label(length=LONG_LABEL, points=LABELLED):
    return '{"shapes":[{"label":"%s","shape_type":"point","points":[%s]}]}' % (
        "x" * length, ",".join(["[0,0]"] * points))


def cvat_long_label(length=LONG_LABEL, points=LABELLED):
    return ('<annotations><image id="0" name="a.jpg" width="1" height="1"><points label="%s" points="%s"/>'
            "</image></annotations>\n" % ("x" * length, ";".join(["0,0"] * points)))


def yolo_long_name(length=LONG_LABEL, lines=LABELLED):
    """One class of a long name, then as many label lines of it."""
    return "names: [%s]\n" % ("x" * length) + "\0" + "0 0.5 0.5 0.1 0.1\n" * lines


def coco_long_name(name_json, annotations=LABELLED, crowd=False):
    """One category, named by `name_json`, on every annotation."""
    ann = '{"image_id":1,"category_id":1,%s}' % ('"iscrowd":1' if crowd else '"bbox":[0,0,1,1]')
    return ('{"images":[{"id":1,"file_name":"a.jpg","width":1,"height":1}],"categories":[{"id":1,"name":%s}],'
            '"annotations":[%s]}' % (name_json, ",".join([ann] * annotations)))


def amplification_corpora():
    put("yolo", "alias_nesting_through_anchors", yaml_alias_nesting())
    put("yolo", "alias_mapping_as_key", yaml_mapping_keys(40000))
    put("yolo", "alias_fan_out", yaml_fan_out(1000000))
    put("yolo", "long_name_many_label_lines", yolo_long_name())
    put("labelme", "long_label_many_points.json", labelme_long_label())
    put("cvat", "long_label_many_points.xml", cvat_long_label())
    put("coco", "long_name_many_annotations.json", coco_long_name('"%s"' % ("x" * LONG_LABEL)))
    put("coco", "list_name_crowd_annotations.json", coco_long_name('["%s"]' % ("x" * LONG_LABEL), 500, crowd=True))
    # A path that holds a NUL names no file: nothing may be read for it.
    put("yolo", "nul_in_path", 'names: [a]\ntrain: "images\\0zzz"\n\0' + "0 0.5 0.5 0.1 0.1\n")
    put("coco", "nul_in_file_name.json",
        '{"images":[{"id":1,"file_name":"a.png\\u0000zzz.png"}],"categories":[{"id":1,"name":"a"}],'
        '"annotations":[{"image_id":1,"category_id":1,"bbox":[0,0,1,1]}]}')
    put("labelme", "nul_in_image_path.json",
        '{"imagePath":"a.png\\u0000zzz.png","shapes":[{"label":"a","shape_type":"point","points":[[0,0]]}]}')


# ---- ordinary files of some size ----------------------------------------------
#
# What each reader meets in use, at a given size: the yardstick of the
# replay's memory bound in proportion to the input (fuzz/sources.cmake), and
# in the corpus at 256 kB so that every test run sees the bound leave an
# ordinary file alone. Coordinates follow a fixed pattern, so the same size
# gives the same bytes.

CLASSES = ["class_%d" % c for c in range(20)]


def coords(i, k, scale):
    return round((i * 37 + k * 53) % 997 * scale / 997, 2)


def coco_ordinary(size):
    images = size // 2600 + 1  # ten annotations each
    head = '{"info": {"description": "generated"}, "licenses": [], "categories": [%s],\n"images": [%s],\n"annotations": [' % (
        ", ".join('{"id": %d, "name": "%s", "supercategory": "thing"}' % (c + 1, name) for c, name in enumerate(CLASSES)),
        ",\n".join('{"id": %d, "file_name": "images/frame_%06d.jpg", "width": 1920, "height": 1080}' % (i, i)
                   for i in range(1, images + 1)))
    parts, total, a = [], len(head), 0
    while total + 300 < size:
        a += 1
        x, y = coords(a, 0, 1800), coords(a, 1, 1000)
        ring = ", ".join("%.2f, %.2f" % (x + dx, y + dy) for dx, dy in ((0, 0), (40, 0), (40, 30), (0, 30)))
        parts.append('{"id": %d, "image_id": %d, "category_id": %d, "segmentation": [[%s]], "area": 1200.0, '
                     '"bbox": [%.2f, %.2f, 40.0, 30.0], "iscrowd": 0}' % (a, 1 + a % images, 1 + a % 20, ring, x, y))
        total += len(parts[-1]) + 2
    return head + ",\n".join(parts) + "]}\n"


def labelme_ordinary(size):
    shapes, total, i = [], 200, 0
    while total < size:
        i += 1
        x, y = coords(i, 0, 1800), coords(i, 1, 1000)
        kind = i % 4
        if kind == 0:
            pts, shape_type = [[x, y], [x + 40, y + 30]], "rectangle"
        elif kind == 1:
            pts, shape_type = [[x + dx, y + dy] for dx, dy in ((0, 0), (40, 0), (44, 20), (20, 34), (0, 30))], "polygon"
        elif kind == 2:
            pts, shape_type = [[x, y], [x + 60, y + 5], [x + 120, y + 12]], "linestrip"
        else:
            pts, shape_type = [[x, y]], "point"
        shapes.append('{"label": "%s", "points": [%s], "group_id": null, "description": "", "shape_type": "%s", '
                      '"flags": {}}' % (CLASSES[i % 20], ", ".join("[%.2f, %.2f]" % tuple(p) for p in pts), shape_type))
        total += len(shapes[-1]) + 8
    return ('{"version": "5.4.1", "flags": {"day": true}, "shapes": [\n    %s],\n "imagePath": "frame.jpg", '
            '"imageData": null, "imageHeight": 1080, "imageWidth": 1920}\n' % ",\n    ".join(shapes))


def cvat_ordinary(size):
    out = ['<?xml version="1.0" encoding="utf-8"?>\n<annotations>\n  <version>1.1</version>\n  <meta><task><labels>%s'
           '</labels></task></meta>\n' % "".join("<label><name>%s</name></label>" % c for c in CLASSES)]
    total, i = len(out[0]), 0
    while total < size:
        i += 1
        lines = ['  <image id="%d" name="img_%06d.jpg" width="1920" height="1080">' % (i, i)]
        for b in range(4):
            x, y = coords(i, b, 1700), coords(i, b + 4, 900)
            lines.append('    <box label="%s" occluded="0" source="manual" xtl="%.2f" ytl="%.2f" xbr="%.2f" ybr="%.2f" '
                         'z_order="0"/>' % (CLASSES[(i + b) % 20], x, y, x + 120.5, y + 80.25))
        x, y = coords(i, 9, 1700), coords(i, 10, 900)
        lines.append('    <polygon label="%s" occluded="0" source="manual" points="%.2f,%.2f;%.2f,%.2f;%.2f,%.2f;%.2f,%.2f" '
                     'z_order="0"/>' % (CLASSES[i % 20], x, y, x + 30.5, y, x + 30.5, y + 40, x, y + 40))
        lines.append('    <polyline label="lane" occluded="0" source="manual" points="%.2f,%.2f;%.2f,%.2f" z_order="0"/>'
                     % (x, y, x + 200, y + 10))
        lines.append('    <points label="%s" occluded="0" source="manual" points="%.2f,%.2f;%.2f,%.2f" z_order="0"/>'
                     % (CLASSES[(i + 3) % 20], x, y, x + 5, y + 5))
        lines.append('    <tag label="day" source="manual"/>\n  </image>\n')
        out.append("\n".join(lines))
        total += len(out[-1])
    return "".join(out) + "</annotations>\n"


def voc_ordinary(size):
    out = ["<annotation>\n  <folder>JPEGImages</folder>\n  <filename>a.jpg</filename>\n"
           "  <size><width>1920</width><height>1080</height><depth>3</depth></size>\n"]
    total, i = len(out[0]), 0
    while total < size:
        i += 1
        x, y = int(coords(i, 0, 1800)), int(coords(i, 1, 1000))
        out.append("  <object>\n    <name>%s</name>\n    <pose>Unspecified</pose>\n    <truncated>0</truncated>\n"
                   "    <difficult>0</difficult>\n    <bndbox><xmin>%d</xmin><ymin>%d</ymin><xmax>%d</xmax>"
                   "<ymax>%d</ymax></bndbox>\n  </object>\n" % (CLASSES[i % 20], x, y, x + 40, y + 30))
        total += len(out[-1])
    return "".join(out) + "</annotation>\n"


def yolo_ordinary(size):
    """A data.yaml naming 80 classes, then one image's label lines (boxes and
    polygons) up to `size` bytes."""
    yaml = "path: .\ntrain: images\nval: images\nnc: 80\nnames:\n" + "".join("  %d: class_%d\n" % (c, c) for c in range(80))
    lines, total, i = [], len(yaml), 0
    while total < size:
        i += 1
        x, y = coords(i, 0, 0.8) + 0.1, coords(i, 1, 0.8) + 0.1
        if i % 3:
            lines.append("%d %.6f %.6f %.6f %.6f\n" % (i % 80, x, y, 0.05, 0.04))
        else:
            lines.append("%d %s\n" % (i % 80, " ".join("%.6f %.6f" % (x + dx, y + dy) for dx, dy in
                                                      ((0, 0), (0.05, 0), (0.05, 0.04), (0, 0.04)))))
        total += len(lines[-1])
    return yaml + "\0" + "".join(lines)


ORDINARY = {
    "coco": ("json", coco_ordinary),
    "labelme": ("json", labelme_ordinary),
    "cvat": ("xml", cvat_ordinary),
    "voc": ("xml", voc_ordinary),
    "yolo": ("", yolo_ordinary),
}


def ordinary_corpora():
    for target, (ext, make) in ORDINARY.items():
        put(target, "ordinary_256k" + ("." + ext if ext else ""), make(256 * 1024))


def layers(size):
    """(name, shape) of a network's conv and batch-norm tensors, about `size`
    bytes of float32 in all."""
    out, total, layer = [], 0, 0
    while total < size:
        c = 16 + layer % 4 * 8
        p = "model.%d." % layer
        out.append((p + "conv.weight", (c, c, 3, 3)))
        out += [(p + "bn." + b, (c,)) for b in ("weight", "bias", "running_mean", "running_var")]
        total += (c * c * 9 + 4 * c) * 4
        layer += 1
    return out


def numel(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def state_dict_pickle(tensors):
    """What torch.save writes as data.pkl for a state dict of float32 tensors,
    storage i holding tensor i (protocol 2, as torch writes it)."""
    out = [b"\x80\x02ccollections\nOrderedDict\nq\x00)Rq\x01(", b""]
    memo = [2]

    def put():
        memo[0] += 1
        return b"r" + struct.pack("<I", memo[0] - 1)

    def text(t):
        b = t.encode()
        return b"X" + struct.pack("<I", len(b)) + b

    def ints(xs):
        return b"(" + b"".join(b"J" + struct.pack("<i", x) for x in xs) + b"t"

    for i, (name, shape) in enumerate(tensors):
        stride = [numel(shape[k + 1:]) for k in range(len(shape))]
        out.append(text(name) + b"ctorch._utils\n_rebuild_tensor_v2\n" + put() + b"((" + text("storage") +
                   b"ctorch\nFloatStorage\n" + text(str(i)) + text("cpu") + b"J" + struct.pack("<i", numel(shape)) +
                   b"tQJ\x00\x00\x00\x00" + ints(shape) + ints(stride) + b"\x89ccollections\nOrderedDict\n)Rt" +
                   put() + b"R" + put())
    return b"".join(out) + b"u."


def state_dict_archive(tensors):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", state_dict_pickle(tensors))
        for i, (_, shape) in enumerate(tensors):
            z.writestr("archive/data/%d" % i, b"\x01" * (4 * numel(shape)))
        z.writestr("archive/version", b"3\n")
    return out.getvalue()


def safetensors_ordinary(tensors):
    header, data = {"__metadata__": {"format": "pt"}}, []
    offset = 0
    for name, shape in tensors:
        n = 4 * numel(shape)
        header[name] = {"dtype": "F32", "shape": list(shape), "data_offsets": [offset, offset + n]}
        data.append(b"\x01" * n)
        offset += n
    import json
    return safetensors(json.dumps(header, separators=(",", ":"))) + b"".join(data)


def calibration_files(folder, sizes_kb=(100, 300, 1000)):
    """Ordinary files of each size in folder/<target>/, for measuring the
    replay's bounds (fuzz_replay --measure --target <target> folder/<target>):
    the dataset formats, and weight files of a network's tensors (for the
    pickle target, the state dict's pickle alone of about that size)."""
    def write(target, name, data):
        os.makedirs(os.path.join(folder, target), exist_ok=True)
        with open(os.path.join(folder, target, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    for kb in sizes_kb:
        for target, (ext, make) in ORDINARY.items():
            write(target, "ordinary_%dk%s" % (kb, "." + ext if ext else ""), make(kb * 1024))
        write("archive", "ordinary_%dk.pt" % kb, state_dict_archive(layers(kb * 1024)))
        write("safetensors", "ordinary_%dk.safetensors" % kb, safetensors_ordinary(layers(kb * 1024)))
        # About 190 bytes of pickle a tensor, of 2300 bytes on average.
        write("pickle", "ordinary_%dk.pkl" % kb, state_dict_pickle(layers(kb * 1024 * 2300 // 190)))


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


def png_with_texts(w, h, texts, inflated):
    """A grey PNG of w x h with `texts` compressed texts each inflating to `inflated` bytes, half of them before
    its image data and half after: libpng would inflate and keep every one."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    text = chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"a" * inflated, 9))
    raw = b"".join(b"\0" + b"\x80" * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
            text * (texts // 2) + chunk(b"IDAT", zlib.compress(raw)) + text * (texts - texts // 2) +
            chunk(b"IEND", b""))


def png_data_past_rows(w, h, zeros, missing=0):
    """A grey PNG of w x h whose image data go on past its rows with `zeros`
    zero bytes: in one whole IDAT chunk, or in one declaring `missing`
    bytes more than the file holds (and nothing after it)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    data = zlib.compress(b"".join(b"\0" + b"\x80" * w for _ in range(h)) + bytes(zeros), 9)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
    if missing:
        return head + struct.pack(">I", len(data) + missing) + b"IDAT" + data
    return head + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def exr_one_block(w, lines):
    """An OpenEXR of w x 1 pixels in one half channel, ZIP, whose one block
    holds zeros for `lines` lines (a block of ZIP holds 16)."""
    import runpy
    fixtures = runpy.run_path(os.path.join(ROOT, "tests", "fixtures", "image_headers", "make_fixtures.py"))
    return fixtures["exr_one_block"](w, 1, [b"Y"], lines)


def pam(w, h, depth, maxval, tuple_type):
    samples = bytes((i * 37 + 11) % (maxval + 1) % 256 for i in range(w * h * depth * (2 if maxval > 255 else 1)))
    return (b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" %
            (w, h, depth, maxval, tuple_type) + samples)


def jpeg2000_seeds():
    """Small JPEG 2000 codestreams and files of the shapes whose decoder
    structures the check counts: tiles, precincts, code-blocks, layers, a
    component's own coding (COC), a tile-part's own coding and progression
    changes (POC), written as tests/fixtures/image_headers/make_fixtures.py
    writes them."""
    import runpy
    fixtures = runpy.run_path(os.path.join(ROOT, "tests", "fixtures", "image_headers", "make_fixtures.py"))
    j2k, jp2, cod = fixtures["j2k"], fixtures["jp2"], fixtures["j2k_cod"]
    # Component 1: one level, code-blocks of 4 x 4, precincts of 4 x 4.
    coc = b"\xff\x53" + struct.pack(">H", 11) + bytes([1, 1, 1, 0, 0, 0, 1, 0x22, 0x22])
    poc = b"\xff\x5f" + struct.pack(">H", 16) + bytes([0, 0, 0, 2, 3, 3, 0, 0, 0, 0, 1, 3, 3, 2])

    def empty(marker):
        return bytes([0xff, marker]) + struct.pack(">H", 2)

    def main_poc(stream):  # after SIZ, before COD
        siz_end = 4 + struct.unpack(">H", stream[4:6])[0]
        return stream[:siz_end] + empty(0x5f) + stream[siz_end:]
    return {
        "tiles.j2k": j2k(12, 10, (4, 4), comps=3, levels=1),
        "precincts.j2k": j2k(12, 10, comps=3, levels=2, layers=3, cblk=(2, 2), precincts=0x11),
        "tile_part_coding.j2k": j2k(12, 10, comps=3, levels=1, tile_cod=cod(3, 2, 4, (3, 3), 0x22) + poc),
        "component_coding.j2k": j2k(12, 10, comps=3, levels=1, tile_cod=coc),
        "tiles.jp2": jp2(j2k(12, 10, (8, 8), comps=3, levels=1), 12, 10),
        "grey.jp2": jp2(j2k(12, 10, comps=1, levels=0), 12, 10, 1),
        # Segments of no body (their length field alone) in a tile-part's
        # header, which the decoder refuses: their empty reads.
        "empty_cod.j2k": j2k(4, 3, comps=1, levels=0, tile_cod=empty(0x52)),
        "empty_coc.j2k": j2k(4, 3, comps=1, levels=0, tile_cod=empty(0x53)),
        "empty_poc.j2k": j2k(4, 3, comps=1, levels=0, tile_cod=empty(0x5f)),
        "empty_poc_main.j2k": main_poc(j2k(4, 3, comps=1, levels=0)),
        # A tile-part's own coding behind an empty tile-part, which the
        # decoder passes over; a palette in a second header box.
        "empty_tile_part.j2k": j2k(12, 10, comps=3, levels=1, tile_cod=cod(3, 2, 4, (3, 3), 0x22), empty_first=True),
        "palette_second_box.jp2": jp2(j2k(12, 10, comps=1, levels=0), 12, 10, 1, palette=3, second_box=True),
    }


def image_corpus():
    put("image_size", "tiny.png", png(4, 3))
    # Compressed texts that libpng would inflate and keep, far more than the
    # image (small versions of a 1.9 MB file of 250 texts of 7.9 MB each).
    put("image_size", "png_compressed_texts.png", png_with_texts(64, 64, 40, 1 << 20))
    put("image_size", "png_compressed_text_8mb.png", png_with_texts(16, 16, 2, 7900000))
    # Chunks declaring 2 GB that the file does not hold, which libpng would
    # allocate and clear: a text after the image data, a calibration before.
    whole = png_with_texts(16, 16, 0, 0)
    put("image_size", "png_text_past_the_end.png", whole[:-12] + struct.pack(">I", 0x7fffffff) + b"zTXt" + b"k\0\0")
    put("image_size", "png_calibration_past_the_end.png", whole[:33] + struct.pack(">I", 0x7fffffff) + b"pCAL" + b"\0" * 8)
    # Image data that inflate past the rows (a 5.2 MB file of 1024 x 1024
    # pixels inflates gigabytes of zeros), whole or in a chunk past the
    # file's end; and the rows alone, in a chunk past the end.
    put("image_size", "png_zeros_past_rows.png", png_data_past_rows(16, 16, 1 << 20))
    put("image_size", "png_zeros_past_the_end.png", png_data_past_rows(16, 16, 1 << 20, missing=100))
    put("image_size", "png_rows_past_the_end.png", png_data_past_rows(16, 16, 0, missing=100))
    # One-line OpenEXRs whose one ZIP block holds 1 line (as written) and
    # 16 (its decoder would fill them all).
    put("image_size", "exr_one_line.exr", exr_one_block(64, 1))
    put("image_size", "exr_one_line_block_of_16.exr", exr_one_block(64, 16))
    # PAM forms that OpenCV's reader decodes wrongly, and one it refuses.
    for depth, maxval, tuple_type in ((2, 255, b"GRAYSCALE_ALPHA"), (2, 65535, b"GRAYSCALE_ALPHA"),
                                      (4, 255, b"RGB_ALPHA"), (4, 65535, b"GRAYSCALE"), (2, 255, b"RGB_ALPHA")):
        put("image_size", "pam_%d_%d_%s.pam" % (depth, maxval, tuple_type.decode().lower()),
            pam(33, 7, depth, maxval, tuple_type))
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
    for name, data in sorted(jpeg2000_seeds().items()):
        put("image_size", "jpeg2000_" + name, data)
    # Regressions.
    put("image_size", "fill_bytes.jpg", bytes.fromhex("ffffd8ffffffffffc400ac00ffffff"))
    put("image_size", "huge_width.pgm", b"P5\n99999999999 1\n255\n")
    # Headers that ask for far more pixels than a decoder may be let allocate.
    for name in ("bomb_20000x20000.jpg", "bomb_20000x20000.png", "tiff_width_twice.tif"):
        with open(os.path.join(ROOT, "tests", "fixtures", "images", name), "rb") as f:
            put("image_size", name, f.read())
    # Variants of every format OpenCV decodes, files that get no bound, and
    # files whose decode costs more than the limits let it
    # (tests/fixtures/image_headers).
    for folder in ("decoded", "refused", "costly"):
        path = os.path.join(ROOT, "tests", "fixtures", "image_headers", folder)
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), "rb") as f:
                put("image_size", "headers_" + name, f.read())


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



# ---- bundles and weight files that ask for far more than their size ----------
# Each holds little but names much: a view larger than its storage, zip
# members sharing one region, a description of a large network over no
# weights, a names list longer than its classifier. Reading them must cost
# in proportion to their size, before and after a signature is asked for.


def pickle_value(v):
    """Protocol-2 pickle opcodes for plain values and tensors, as torch.save
    writes them (tensors are ("tensor", key, numel, offset, shape, stride))."""
    if v is None:
        return b"N"
    if v is True or v is False:
        return b"\x88" if v else b"\x89"
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return b"J" + struct.pack("<i", v)
        return b"\x8a\x08" + struct.pack("<q", v)
    if isinstance(v, float):
        return b"G" + struct.pack(">d", v)
    if isinstance(v, str):
        b = v.encode()
        return b"X" + struct.pack("<I", len(b)) + b
    if isinstance(v, bytes):
        return b"B" + struct.pack("<I", len(v)) + v
    if isinstance(v, list):
        return b"](" + b"".join(pickle_value(x) for x in v) + b"e"
    if isinstance(v, dict):
        return b"}(" + b"".join(pickle_value(k) + pickle_value(x) for k, x in v.items()) + b"u"
    if isinstance(v, tuple) and v and v[0] == "tensor":
        _, key, n, offset, shape, stride = v
        pid = (b"(" + pickle_value("storage") + b"ctorch\nFloatStorage\n" + pickle_value(key) + pickle_value("cpu") +
               pickle_value(n) + b"tQ")
        return (b"ctorch._utils\n_rebuild_tensor_v2\n(" + pid + pickle_value(offset) + pickle_tuple(shape) +
                pickle_tuple(stride) + b"\x89ccollections\nOrderedDict\n)RtR")
    raise TypeError(v)


def pickle_tuple(xs):
    return b"(" + b"".join(pickle_value(x) for x in xs) + b"t"


def weight_file(value, storages=()):
    """A torch-format archive of `value` and its storage records."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", b"\x80\x02" + pickle_value(value) + b".")
        for key, data in storages:
            z.writestr("archive/data/" + key, data)
        z.writestr("archive/version", b"3\n")
    return out.getvalue()


def overlapping_weight_file(value, members, region):
    """A torch-format archive whose storage records data/0 ... data/<members-1>
    all lie on one region of `region` bytes: each local header's extra field
    runs on over the headers after it to the shared bytes."""
    names = [("archive/data/%d" % i).encode() for i in range(members)]
    headers_end = sum(30 + len(n) for n in names)
    data = b"\x01" * region
    crc = zlib.crc32(data)
    out, central, at = [], [], 0

    def central_entry(name, crc, size, offset):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, size, size, len(name), 0, 0, 0,
                           0, 0, offset) + name

    for n in names:
        extra = headers_end - (at + 30 + len(n))
        out.append(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, region, region, len(n), extra) + n)
        central.append(central_entry(n, crc, region, at))
        at += 30 + len(n)
    out.append(data)
    at += len(data)
    for name, body in ((b"archive/data.pkl", b"\x80\x02" + pickle_value(value) + b"."), (b"archive/version", b"3\n")):
        c = zlib.crc32(body)
        out.append(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, c, len(body), len(body), len(name), 0) +
                   name + body)
        central.append(central_entry(name, c, len(body), at))
        at += 30 + len(name) + len(body)
    cd = b"".join(central)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), len(cd), at, 0)
    return b"".join(out) + cd + end


def costly_bundle(files, **extra):
    payload = {"format": BUNDLE_FORMAT, "dataset_format": "cvat", "present_types": ["tag"],
               "tasks": {}, "files": files}
    payload.update(extra)
    return weight_file(payload)


def tag_checkpoint(rows):
    """A tag checkpoint whose classifier stores `rows` rows (its other
    weights left out: only the rows matter before anything is built)."""
    return weight_file({"model_state_dict": {"head.4.weight": ("tensor", "0", rows * 256, 0, (rows, 256), (256, 1))}},
                       [("0", b"\x00" * (4 * rows * 256))])


def detector_checkpoint(layers):
    desc = {"nc": 1, "depth_multiple": 1.0, "width_multiple": 1.0, "backbone": layers,
            "head": [[[-1], 1, "Detect", ["nc"]]]}
    record = {"class": "DetectionModel", "yaml": desc, "names": {0: "a"}, "state_dict": {}}
    return weight_file({"model": record, "ema": None, "train_args": {"imgsz": 64, "task": "detect"}})


def costly_files():
    # A 700,000,000-element view with stride 0 over one stored element.
    view = weight_file({"model_state_dict": {"head.4.weight": ("tensor", "0", 1, 0, (700000000,), (0,))}},
                       [("0", b"\x00" * 4)])
    put("archive", "view_past_storage.pt", view)
    put("bundle", "tag_view_past_storage.pt",
        costly_bundle({"orvane_tag/best.pt": view, "orvane_tag/tag_names.json": b'["a", "b"]'}))
    # 1,000 storage records on one 256 kB region, each named by a tensor.
    tensors = {"t%d" % i: ("tensor", str(i), 65536, 0, (65536,), (1,)) for i in range(1000)}
    shared = overlapping_weight_file(tensors, 1000, 262144)
    put("archive", "overlapping_members.pt", shared)
    put("bundle", "tag_overlapping_members.pt",
        costly_bundle({"orvane_tag/best.pt": shared, "orvane_tag/tag_names.json": b'["a", "b"]'}))
    # The same overlap inside the outer payload's train_meta, where it is
    # read before any signature is looked at.
    payload = {"format": BUNDLE_FORMAT, "dataset_format": "cvat", "present_types": ["tag"], "tasks": {},
               "files": {"orvane_tag/tag_names.json": b'["a"]'}, "train_meta": {"tensors": tensors}}
    put("bundle", "train_meta_overlapping_members.pt", overlapping_weight_file(payload, 1000, 262144))
    # Descriptions of large networks over no weights: three 16,384-channel
    # 1x1 convolutions; 31 convolutions 256 -> 256 with 15x15 kernels.
    wide = [[-1, 1, "Conv", [16384, 1, 1]]] * 3
    put("bundle", "detector_wide_convolutions.pt",
        costly_bundle({"orvane_bb/train/weights/best.pt": detector_checkpoint(wide)}))
    big = [[-1, 1, "Conv", [256, 15, 1]]] * 31
    put("bundle", "detector_large_kernels.pt",
        costly_bundle({"orvane_bb/train/weights/best.pt": detector_checkpoint(big)}))
    # 20,000 tag names over a 2-row classifier.
    names = ("[" + ", ".join('"tag%05d"' % i for i in range(20000)) + "]").encode()
    put("bundle", "tag_names_past_rows.pt",
        costly_bundle({"orvane_tag/best.pt": tag_checkpoint(2), "orvane_tag/tag_names.json": names}))


# ---- coordinates that are not numbers ------------------------------------------

def nonfinite_corpora():
    """Annotations at NaN, an infinity and past the float range, which the
    readers drop and count."""
    copy("coco", "nonfinite_boxes.json", "nonfinite/coco_nan_boxes.json")
    copy("labelme", "nonfinite_shapes.json", "nonfinite/labelme_nan_shapes.json")
    put("coco", "nonfinite_every_shape.json",
        '{"categories": [{"id": 1, "name": "c", "keypoints": ["k"]}],'
        ' "images": [{"id": 1, "file_name": "a.jpg", "width": 8, "height": 6}],'
        ' "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, Infinity, 1]},'
        ' {"image_id": 1, "category_id": 1, "bbox": [1e308, 0, 1e308, 1]},'
        ' {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 4, 0, -Infinity, 4]], "bbox": [0, 0, 1, 1]},'
        ' {"image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[0, 0, 1e999, 5]]},'
        ' {"image_id": 1, "category_id": 1, "keypoints": [NaN, 1, 2, 1, 1, 2]},'
        ' {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, NaN, 0, 4, 4]], "bbox": ["x", 0, 1, 1]}]}')
    put("voc", "nonfinite_corners.xml",
        "<annotation><filename>a.jpg</filename><size><width>8</width><height>6</height></size>"
        "<object><name>n</name><bndbox><xmin>nan</xmin><ymin>0</ymin><xmax>2</xmax><ymax>2</ymax></bndbox></object>"
        "<object><name>n</name><bndbox><xmin>0</xmin><ymin>-inf</ymin><xmax>1e999</xmax><ymax>2</ymax></bndbox>"
        "</object></annotation>")
    put("cvat", "nonfinite_shapes.xml",
        '<annotations><image id="0" name="a.jpg" width="8" height="6">'
        '<box label="b" xtl="nan" ytl="0" xbr="1" ybr="1"/><polygon label="p" points="0,0;inf,0;5,5"/>'
        '<polyline label="l" points="0,0;1,-1e999"/><points label="k" points="1,1;nan,2"/></image></annotations>')
    put("yolo", "nonfinite_lines", "names: [a]\n\0" "0 nan 0.5 0.2 0.2\n0 0.5 inf 0.2 0.2\n"
        "0 0.1 0.1 0.9 -Infinity 0.5 0.9\n0 0.5 0.5 1e999 0.2\n")


SECTIONS = {
    "xml": xml_corpora,
    "json": json_corpora,
    "detect": detect_corpus,
    "yolo": yolo_corpus,
    "amplification": amplification_corpora,
    "ordinary": ordinary_corpora,
    "image": image_corpus,
    "codec": codec_corpora,
    "hostile_bundles": hostile_bundles,
    "costly": costly_files,
    "bundles": written_bundles,
    "nonfinite": nonfinite_corpora,
}


def main(argv):
    if argv[1:2] == ["--calibration"] and len(argv) == 3:
        calibration_files(argv[2])
        return 0
    names = argv[1:] or list(SECTIONS)
    unknown = [n for n in names if n not in SECTIONS]
    if unknown:
        print("make_corpus.py: unknown section %s; one of %s" % (", ".join(unknown), ", ".join(SECTIONS)),
              file=sys.stderr)
        return 2
    for name in names:
        SECTIONS[name]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
