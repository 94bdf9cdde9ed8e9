import os

import numpy as np
import pytest

import orvane_infer.models as models

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "models")


def _fixture(name):
    rows = []
    with open(os.path.join(FIXTURES, name)) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            key, shape = line.rstrip("\n").split("\t")
            rows.append((key, () if shape == "scalar" else tuple(int(s) for s in shape.split("x"))))
    return rows


@pytest.fixture
def caches(tmp_path, monkeypatch):
    for var in ("HF_HOME", "HUGGINGFACE_HUB_CACHE", "XDG_CACHE_HOME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "torch"))
    monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path / "hf"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return tmp_path


@pytest.fixture(scope="module")
def seg():
    return models.HRNetSegModel(backbone="hrnet_w18", num_classes=2, pretrained=False).eval()


def test_seg_state_dict_keys_and_shapes(seg):
    sd = seg.state_dict()
    keys = list(sd)
    want = _fixture("hrnet_w18_features_state_dict.tsv")
    assert [(k, sd[k].shape) for k in keys[:1926]] == [("encoder." + k, s) for k, s in want]
    assert keys[1926:] == ["fuse.0.weight", "fuse.1.weight", "fuse.1.bias", "fuse.1.running_mean",
                           "fuse.1.running_var", "fuse.1.num_batches_tracked",
                           "classifier.weight", "classifier.bias"]
    assert sd["fuse.0.weight"].shape == (256, 1920, 1, 1)
    assert sd["classifier.weight"].shape == (2, 256, 1, 1)
    assert sd["classifier.bias"].shape == (2,)
    assert sd["fuse.1.num_batches_tracked"].dtype == np.int64
    assert seg.encoder_channels == [64, 128, 256, 512, 1024]


@pytest.mark.parametrize("shape", [(1, 3, 100, 67), (2, 3, 64, 64)])
def test_seg_logits_at_input_size(seg, shape):
    x = np.random.default_rng(0).random(shape, dtype=np.float32)
    y = seg(x)
    assert isinstance(y, np.ndarray) and y.dtype == np.float32
    assert y.shape == (shape[0], 2, shape[2], shape[3])
    assert np.array_equal(y, seg.forward(x))


def test_seg_errors():
    with pytest.raises(RuntimeError, match=r"^Unknown model \(hrnet_w7\)$"):
        models.HRNetSegModel(backbone="hrnet_w7", num_classes=1, pretrained=False)
    with pytest.raises(ValueError):
        models.HRNetSegModel(backbone="hrnet_w18", num_classes=0, pretrained=False)
    with pytest.raises(TypeError):
        models.HRNetSegModel(backbone="hrnet_w18", num_classes=1)  # no defaults


def test_seg_rejects_non_nchw(seg):
    with pytest.raises(ValueError, match="shape"):
        seg(np.zeros((3, 32, 32), np.float32))


def test_tag_classifier_shapes_and_modes():
    tag = models.TagClassifier(num_tags=4, pretrained=False)
    assert tag.training
    assert tag.eval() is tag and not tag.training
    y = tag(np.zeros((2, 3, 64, 64), np.float32))
    assert y.shape == (2, 4) and y.dtype == np.float32
    sd = tag.state_dict()
    assert [(k, v.shape) for k, v in sd.items()][:358] == [
        ("backbone." + k, s) for k, s in _fixture("efficientnet_b0_trunk_state_dict.tsv")]
    assert [(k, v.shape) for k, v in list(sd.items())[358:]] == [
        ("head.1.weight", (256, 1280)), ("head.1.bias", (256,)),
        ("head.4.weight", (4, 256)), ("head.4.bias", (4,))]
    assert tag.num_parameters() == 4007548 + 256 * 1280 + 256 + 4 * 256 + 4


def test_load_state_dict_round_trip_and_strict_errors():
    a = models.HRNetSegModel(backbone="hrnet_w18", num_classes=1, pretrained=False).eval()
    b = models.HRNetSegModel(backbone="hrnet_w18", num_classes=1, pretrained=False).eval()
    x = np.random.default_rng(1).random((1, 3, 48, 40), dtype=np.float32)
    assert not np.array_equal(a(x), b(x))
    assert b.load_state_dict(a.state_dict()) == ([], [])
    assert np.array_equal(a(x), b(x))

    wrong = models.HRNetSegModel(backbone="hrnet_w18", num_classes=3, pretrained=False).state_dict()
    with pytest.raises(RuntimeError, match=r"size mismatch for classifier\.weight: copying a param with shape "
                                           r"torch\.Size\(\[3, 256, 1, 1\]\)"):
        b.load_state_dict(wrong)
    assert np.array_equal(a(x), b(x))  # nothing copied


def test_pretrained_without_cache_logs_once(caches):
    lines = []
    models.TagClassifier(num_tags=2, pretrained=True, log=lines.append)
    assert len(lines) == 1 and "random initialisation" in lines[0]


def test_pretrained_from_a_torch_saved_checkpoint(caches):
    torch = pytest.importorskip("torch")
    ckpt = caches / "torch" / "hub" / "checkpoints"
    ckpt.mkdir(parents=True)
    w = torch.full((32, 3, 3, 3), 0.5)
    torch.save({"features.0.0.weight": w, "classifier.1.weight": torch.zeros(1000, 1280)},
               ckpt / "efficientnet_b0_rwightman-7f5810bc.pth")
    lines = []
    tag = models.TagClassifier(num_tags=2, pretrained=True, log=lines.append)
    assert lines == []
    assert np.array_equal(tag.state_dict()["backbone.features.0.0.weight"], w.numpy())
