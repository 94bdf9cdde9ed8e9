"""orvane_infer.bundle from Python: writing, loading, unpacking, the inspector,
and file-format interop with PyTorch's own loader."""
import os
import subprocess

import pytest

from orvane_infer import bundle, signing

HEADS = {
    "bbox": "orvane_bb/train/weights/best.pt",
    "polygon": "orvane_polygon/best_polygon_seg.pt",
    "keypoint": "orvane_keypoint/best_seg.pt",
    "polyline": "orvane_polyline/best_seg.pt",
    "tag": "orvane_tag/best.pt",
}
SIDECARS = {
    "polygon": "orvane_polygon/polygon_classes.json",
    "keypoint": "orvane_keypoint/kp_classes.json",
    "polyline": "orvane_polyline/polyline_classes.json",
    "tag": "orvane_tag/tag_names.json",
}


@pytest.fixture
def run(tmp_path):
    root = tmp_path / "run"
    contents = {}
    for head, key in HEADS.items():
        contents[key] = bytes(range(256)) + head.encode()
        if head in SIDECARS:
            contents[SIDECARS[head]] = b'["%s"]' % head.encode()
    for key, data in contents.items():
        (root / key).parent.mkdir(parents=True, exist_ok=True)
        (root / key).write_bytes(data)
    results = {head: str(root / key) for head, key in HEADS.items()}
    return root, results, contents


def test_write_load_verify_unpack(run, tmp_path):
    root, results, contents = run
    priv, pub = signing.generate_keypair(str(tmp_path / "keys" / "k.key"))
    lines = []
    path = bundle.write_bundle(str(root), results, present_types={"bbox"}, dataset_format="cvat",
                               log_fn=lines.append, sign_key=priv, bundle_name="lettuce",
                               train_meta={"orvane_version": "0.3.3", "split": {"scheme": "name-sha1-v1"}})
    assert path == os.path.join(str(root), "lettuce.pt")
    assert lines[0].startswith("  [bundle] wrote 9 file(s) (0.0 MB) → ")
    assert lines[-1] == "    • signed (ed25519) — recipients verify with the matching .pub"

    payload = bundle.load_bundle(path, verify_key=pub)
    assert list(payload) == ["format", "dataset_format", "present_types", "tasks", "files", "train_meta",
                             "signature"]
    assert payload["present_types"] == ["bbox"]
    assert payload["train_meta"]["split"] == {"scheme": "name-sha1-v1"}
    assert payload["tasks"]["tag"] == {"weights": HEADS["tag"], "kind": "tag", "sidecars": [SIDECARS["tag"]]}
    assert payload["files"] == contents
    bundle.load_bundle(path, require_signature=True)

    into = tmp_path / "out"
    assert bundle.unpack_bundle(path, into, verify_key=open(pub, "rb").read()) is into
    for key, data in contents.items():
        assert (into / key).read_bytes() == data


@pytest.mark.parametrize("fmt", ["COCO", " yolo ", "LabelMe"])
def test_signed_bundle_with_any_loader_format_form_verifies(run, tmp_path, fmt):
    root, results, _ = run
    priv, pub = signing.generate_keypair(str(tmp_path / "k.key"))
    path = bundle.write_bundle(str(root), results, dataset_format=fmt, log_fn=lambda s: None, sign_key=priv)
    payload = bundle.load_bundle(path, verify_key=pub, require_signature=True)
    assert payload["dataset_format"] == fmt  # stored as given


def test_written_bundle_loads_in_pytorch(run, tmp_path):
    """PyTorch's own loader reads the bundle with the same keys and bytes.

    python3-torch 1.13 is the interpreter's torch; its weights-only unpickler
    predates support for byte strings, so the full loader reads the file here.
    """
    root, results, contents = run
    path = bundle.write_bundle(str(root), results, log_fn=lambda s: None, dataset_format="coco")
    script = (
        "import sys, torch\n"
        "p = torch.load(sys.argv[1], map_location='cpu')\n"
        "print(repr((list(p), p['dataset_format'], sorted(p['files'].items()))))\n"
    )
    out = subprocess.run(["/usr/bin/python3", "-c", script, path], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == repr((["format", "dataset_format", "present_types", "tasks", "files"], "coco",
                                       sorted(contents.items())))


def test_pytorch_written_payload_loads_here(tmp_path):
    target = tmp_path / "py.pt"
    script = (
        "import sys, torch\n"
        "torch.save({'format': 'orvane-bundle/v1', 'dataset_format': None, 'present_types': [],"
        " 'tasks': {}, 'files': {'orvane_tag/best.pt': b'\\x00tag'}}, sys.argv[1])\n"
    )
    subprocess.run(["/usr/bin/python3", "-c", script, str(target)], check=True)
    p = bundle.load_bundle(str(target))
    assert p["files"] == {"orvane_tag/best.pt": b"\x00tag"} and p["dataset_format"] is None


def test_refusals_map_to_host_exceptions(run, tmp_path):
    root, results, _ = run
    path = bundle.write_bundle(str(root), results, log_fn=lambda s: None)
    with pytest.raises(RuntimeError) as e:
        bundle.load_bundle(path, require_signature=True)
    assert str(e.value) == f"{path}: bundle is not signed (require_signature=True)"
    with pytest.raises(RuntimeError, match="^bundle is not signed, but a verification key was supplied"):
        bundle.unpack_bundle(path, tmp_path / "never", verify_key=b"")
    assert not (tmp_path / "never").exists()
    with pytest.raises(ValueError, match=r"^invalid model name 'c:x\.pt': give a plain filename"):
        bundle.write_bundle(str(root), results, bundle_name="c:x.pt", log_fn=lambda s: None)
    with pytest.raises(FileNotFoundError):
        bundle.load_bundle(str(tmp_path / "missing.pt"))
    with pytest.raises(RuntimeError, match="^unsafe path in bundle: '/etc/passwd'$"):
        bundle.unpack_payload({"files": {"/etc/passwd": b"x"}}, str(tmp_path / "t"))
    with pytest.raises(KeyError):
        bundle.unpack_payload({}, str(tmp_path / "t2"))


def test_log_callable_default_and_failure(run, capsys):
    root, results, _ = run
    assert bundle.write_bundle(str(root), {}) is None
    assert capsys.readouterr().out == "  [bundle] nothing to bundle — no checkpoints found.\n"

    def broken(line):
        raise OSError("log closed")

    path = bundle.write_bundle(str(root), results, log_fn=broken)
    assert os.path.isfile(path)


def test_helpers():
    assert bundle._clean_bundle_name(None) is None
    assert bundle._clean_bundle_name("  x.PT ") == "x.PT"
    assert bundle._kind_for("orvane_bb/train/weights/best.pt") == "yolo"
    assert bundle._relkey("/r/sub/../x.pt", "/r") == "x.pt"
    assert bundle._inside_key("/elsewhere/x.pt", "/r") is None


def test_cli_from_python(run, capsys):
    root, results, _ = run
    path = bundle.write_bundle(str(root), results, log_fn=lambda s: None)
    bundle._cli([path, "--list"])
    out = capsys.readouterr().out
    assert out.startswith("format         : orvane-bundle/v1\n")
    assert "  polygon    seg   orvane_polygon/best_polygon_seg.pt  (+ orvane_polygon/polygon_classes.json)\n" in out
    with pytest.raises(SystemExit) as e:
        bundle._cli(["--nope"])
    assert e.value.code == 2


def test_native_inspector(run, tmp_path):
    root, results, _ = run
    path = bundle.write_bundle(str(root), results, log_fn=lambda s: None)
    import orvane_infer
    exe = os.path.join(os.path.dirname(orvane_infer.__file__), "..", "bin", "orvane-bundle")
    if not os.path.exists(exe):
        pytest.skip("orvane-bundle not built")
    out = subprocess.run([exe, path, "--unpack", "--into", str(tmp_path / "u")], capture_output=True, text=True)
    assert out.returncode == 0
    assert out.stdout == f"signature      : unsigned\nunpacked → {tmp_path / 'u'}\n"
    assert (tmp_path / "u" / HEADS["bbox"]).is_file()


@pytest.mark.parametrize("value", ["1", "0", ""])
def test_unsafe_torch_variable_changes_nothing(run, monkeypatch, value):
    root, results, _ = run
    path = bundle.write_bundle(str(root), results, log_fn=lambda s: None)
    monkeypatch.setenv("ORVANE_ALLOW_UNSAFE_TORCH", value)
    bundle._assert_safe_loader()
    assert bundle.load_bundle(path)["format"] == "orvane-bundle/v1"
    with pytest.raises(RuntimeError, match="bundle is not signed"):
        bundle.load_bundle(path, require_signature=True)
