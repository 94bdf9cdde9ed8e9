"""orvane_infer.signing from Python: key files, digest, signing, verification."""
import os
import stat

import pytest

from orvane_infer import signing

GOLDEN = "8c9948074b2ccc6f588ef64cecb77205541205c1d02990963156ea33680633da"


def golden_payload():
    return {
        "format": "orvane-bundle/v1",
        "dataset_format": "cvat",
        "present_types": ["tag", "bbox"],
        "tasks": {},
        "files": {"orvane_tag/best.pt": b"T", "orvane_bb/train/weights/best.pt": b"B"},
    }


def test_digest_golden_value_and_bytes_like_files():
    assert signing.payload_digest(golden_payload()) == GOLDEN
    p = golden_payload()
    p["files"] = {k: bytearray(v) for k, v in p["files"].items()}
    assert signing.payload_digest(p) == GOLDEN


def test_generate_sign_verify_round_trip(tmp_path):
    priv, pub = signing.generate_keypair(str(tmp_path / "keys" / "signer.key"))
    assert pub == priv + ".pub"
    assert stat.S_IMODE(os.stat(priv).st_mode) == 0o600
    raw_pub = open(pub, "rb").read()
    assert len(raw_pub) == 32 and signing._load_key_bytes(priv) == open(priv, "rb").read()

    p = golden_payload()
    block = signing.sign_payload(p, priv)
    assert list(block) == ["alg", "digest", "sig", "public_key"]
    assert block["digest"] == GOLDEN and isinstance(block["sig"], bytes) and len(block["sig"]) == 64
    assert "signature" not in p
    p["signature"] = block
    assert signing.is_signed(p)
    assert signing.verify_payload(p, pub) is True
    assert signing.verify_payload(p, raw_pub) is True
    assert signing.verify_self_signed(p) == raw_pub


def test_failures_are_runtime_errors_with_exact_messages(tmp_path):
    priv, pub = signing.generate_keypair(str(tmp_path / "k.key"))
    p = golden_payload()
    p["signature"] = signing.sign_payload(p, open(priv, "rb").read())
    p["files"]["orvane_tag/best.pt"] = b"X"
    with pytest.raises(RuntimeError, match="^bundle contents do not match its signed digest — tampered$"):
        signing.verify_payload(p, pub)
    p["signature"]["digest"] = signing.payload_digest(p)
    with pytest.raises(RuntimeError) as e:
        signing.verify_self_signed(p)
    assert str(e.value) == "bundle signature is invalid — tampered or forged"
    assert e.value.__cause__ is not None

    unsigned = golden_payload()
    assert not signing.is_signed(unsigned)
    with pytest.raises(RuntimeError, match="^bundle is not signed$"):
        signing.verify_self_signed(unsigned)
    unsigned["signature"] = {"alg": "rsa"}
    with pytest.raises(RuntimeError, match="^unsupported signature algorithm: 'rsa'$"):
        signing.verify_payload(unsigned, pub)


def test_key_argument_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        signing.sign_payload(golden_payload(), str(tmp_path / "missing.key"))
    with pytest.raises(ValueError):
        signing.sign_payload(golden_payload(), b"short")
    with pytest.raises(TypeError):
        signing.generate_keypair(tmp_path / "k.key")  # only text paths
    assert not (tmp_path / "k.key").exists()
    with pytest.raises(TypeError):
        signing.payload_digest(["not", "a", "dict"])


def test_git_warning_goes_to_host_stderr(tmp_path, capsys):
    (tmp_path / ".git").mkdir()
    signing.generate_keypair(str(tmp_path / "s.key"))
    err = capsys.readouterr().err
    assert err == (
        f"WARNING: the private key '{tmp_path / 's.key'}' is inside a git repository ({tmp_path}). "
        "Never commit it - .gitignore it. Anyone who can read it can forge signed bundles.\n"
    )


def test_private_file_helpers(tmp_path):
    target = tmp_path / "k.bin"
    target.write_bytes(b"old content that is longer")
    for data in (b"\x00\x01key", bytearray(b"\x00\x01key"), memoryview(b"\x00\x01key")):
        assert signing._write_bytes(str(target), data) is None
        assert target.read_bytes() == b"\x00\x01key"  # truncated, then written
    signing._write_bytes(tmp_path / "p.bin", b"x")  # any path-like
    assert (tmp_path / "p.bin").read_bytes() == b"x"
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        signing._write_bytes(str(tmp_path / "s.bin"), "text")
    with pytest.raises(FileNotFoundError):
        signing._write_bytes(str(tmp_path / "missing" / "k.bin"), b"x")
