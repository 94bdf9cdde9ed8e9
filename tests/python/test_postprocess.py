import math
import subprocess
import sys

import numpy as np
import pytest

from orvane_infer import postprocess as pp


def _map(channels, h, w, fill=0.0):
    return np.full((channels, h, w), fill, dtype=np.float32)


def test_constants():
    assert pp.MIN_CHAIN_LEN == 5
    assert pp.DP_EPSILON == 1.5
    assert pp.POLYLINE_GAP_BRIDGE == 16.0
    assert pp.POLYLINE_MAX_TURN_DEG == 35.0
    assert pp.POLYLINE_TANGENT_PIXELS == 5
    assert pp._IMAGENET_MEAN.dtype == np.float32
    np.testing.assert_array_equal(pp._IMAGENET_MEAN, np.array([0.485, 0.456, 0.406], np.float32))
    np.testing.assert_array_equal(pp._IMAGENET_STD, np.array([0.229, 0.224, 0.225], np.float32))
    assert list(pp._NEIGHBOR_OFFSETS) == [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]


def test_backend_is_none_until_the_first_thinning():
    code = (
        "import numpy as np\n"
        "from orvane_infer import postprocess as pp\n"
        "print(pp._SKELETONIZE_BACKEND)\n"
        "pp.skeletonize(np.zeros((4, 4), np.uint8))\n"
        "print(pp._SKELETONIZE_BACKEND)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["None", "ximgproc"]
    with pytest.raises(AttributeError):
        pp.no_such_name


def test_preprocess_shape_and_normalisation():
    img = np.zeros((300, 500, 3), np.uint8)
    img[:, :250] = 255
    before = img.copy()
    x = pp.preprocess(img, 64, "cpu")
    assert x.shape == (1, 3, 64, 64) and x.dtype == np.float32
    np.testing.assert_allclose(x[0, :, 10, 5], [2.2489, 2.4286, 2.6400], atol=1e-4)
    np.testing.assert_allclose(x[0, :, 10, 60], [-2.1179, -2.0357, -1.8044], atol=1e-4)
    np.testing.assert_array_equal(img, before)
    with pytest.raises(ValueError):
        pp.preprocess(np.zeros((4, 4), np.uint8), 8, "cpu")


def test_seg_probs_with_a_callable():
    seen = []

    def net(x):
        seen.append(x.shape)
        logits = np.zeros((1, 2, 32, 32), np.float32)
        logits[0, 1] = 50.0
        return logits

    m = pp.seg_probs(net, np.zeros((300, 500, 3), np.uint8), 32, "cpu", 300, 500)
    assert seen == [(1, 3, 32, 32)]
    assert m.shape == (2, 300, 500) and m.dtype == np.float32
    assert np.all(m[0] == 0.5) and np.all(m[1] == 1.0)
    m[0, 0, 0] = 0.25  # the caller owns a writable array
    with pytest.raises(TypeError):
        pp.seg_probs(42, np.zeros((8, 8, 3), np.uint8), 8, "cpu", 8, 8)


def test_seg_probs_passes_errors_of_the_callable_through():
    def net(x):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        pp.seg_probs(net, np.zeros((8, 8, 3), np.uint8), 8, "cpu", 8, 8)


def test_polygon_record_keys_and_types():
    m = _map(1, 100, 200, 0.75)
    (d,) = pp.decode_polygons(m, ["a"], 100, 200)
    assert list(d) == ["type", "points", "score", "label", "_diag_area_pct", "_diag_n_vertices"]
    assert d["type"] == "polygon" and d["label"] == "a"
    assert isinstance(d["points"], list) and all(isinstance(p, tuple) and len(p) == 2 for p in d["points"])
    assert all(isinstance(v, float) for p in d["points"] for v in p)
    assert isinstance(d["_diag_n_vertices"], int) and d["_diag_n_vertices"] == 4
    assert d["_diag_area_pct"] == pytest.approx(98.505)
    assert isinstance(d["score"], float)
    assert pp.decode_polygons(m, [], 100, 200) == []


@pytest.mark.parametrize("eps_ratio, shown", [(-0.01, "-0.01"), (float("nan"), "nan"), (float("inf"), "inf")])
def test_a_polygon_tolerance_opencv_cannot_take_is_a_value_error(eps_ratio, shown):
    m = _map(1, 40, 40)
    m[0, 5:30, 5:30] = 0.9
    for probs in (m, _map(1, 40, 40)):  # with a contour or without
        with pytest.raises(ValueError) as e:
            pp.decode_polygons(probs, ["a"], 40, 40, eps_ratio=eps_ratio)
        assert str(e.value) == "decode_polygons: eps_ratio must be a finite number of at least 0, got " + shown


def test_decoders_accept_float64_maps():
    m = np.zeros((1, 30, 30))
    m[0, 5:16, 5:16] = 0.8
    assert len(pp.decode_polygons(m, ["a"], 30, 30)) == 1


def test_keypoint_records():
    m = _map(2, 20, 20)
    m[0, 7, 12] = 0.7
    m[1, 7, 12] = 0.9
    out = pp.decode_keypoints(m, ["eye", "nose"], 20, 20, 20)
    assert [list(d) for d in out] == [["type", "x", "y", "score", "label"]] * 2
    assert (out[0]["x"], out[0]["y"], out[0]["label"]) == (12.0, 7.0, "eye")
    assert out[0]["score"] == float(np.float32(0.7))
    with pytest.raises(ValueError):
        pp.decode_keypoints(m, ["a"], 20, 20, 0)
    with pytest.raises(IndexError):
        pp.decode_keypoints(m, ["a", "b", "c"], 20, 20, 20)


def _ring():
    r = np.hypot(*(np.mgrid[0:32, 0:32] - 16.0))
    return ((r >= 6) & (r <= 8)).astype(np.float32)[None]


def _l_shape():
    m = _map(1, 32, 32)
    m[0, 5:25, 5:9] = 1.0
    m[0, 21:25, 5:25] = 1.0
    return m


def _touching_disks():
    yy, xx = np.mgrid[0:40, 0:40]
    m = _map(1, 40, 40)
    for cx in (15, 22):
        m[0][(xx - cx) ** 2 + (yy - 20) ** 2 <= 9] = 1.0
    return m


def _anti_diagonal_pair():
    m = _map(1, 8, 8)
    m[0, 2, 3] = m[0, 3, 2] = 1.0
    return m


# Saturated plateaus whose centre lies off them (the ring's hole, between the
# L's arms, on the edge where the disks meet) or is drawn off them (the pair
# touching along the anti-diagonal has its centre (2.5, 2.5) drawn at (2, 2)):
# the point is the plateau pixel nearest the centre, the first in row-major
# order of equally near ones.
@pytest.mark.parametrize("make, point", [(_ring, (16.0, 10.0)), (_l_shape, (8.0, 18.0)),
                                         (_touching_disks, (18.0, 20.0)), (_anti_diagonal_pair, (3.0, 2.0))])
def test_a_plateau_whose_centre_is_off_it_gives_its_pixel_nearest_the_centre(make, point):
    m = make()
    h, w = m.shape[1:]
    out = pp.decode_keypoints(m, ["a"], h, w, w)
    assert [(d["x"], d["y"], d["score"]) for d in out] == [point + (1.0,)]
    assert m[0, int(point[1]), int(point[0])] == 1.0


def test_a_plateau_point_is_drawn_on_its_plateau():
    # The drawing puts a keypoint where its coordinates truncate to. On
    # small random plateaus (up to 6 touching pixels of 1.0, one in each 8 x 8
    # cell, so none touch), that pixel must be one of the plateau's, whether
    # the point is the plateau's centre or its pixel nearest the centre.
    rng = np.random.default_rng(2024)
    steps = [(dx, dy) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dx or dy]
    for _ in range(200):
        m = _map(1, 48, 48)
        for cy in range(0, 48, 8):
            for cx in range(0, 48, 8):
                x = y = 2
                m[0, cy + y, cx + x] = 1.0
                for _ in range(rng.integers(1, 6)):
                    dx, dy = steps[rng.integers(8)]
                    x, y = min(max(x + dx, 0), 4), min(max(y + dy, 0), 4)
                    m[0, cy + y, cx + x] = 1.0
        out = pp.decode_keypoints(m, ["a"], 48, 48, 48, 0.5, 0)
        assert len(out) == 36
        for d in out:
            assert m[0, int(d["y"]), int(d["x"])] == 1.0, (d["x"], d["y"])


def test_skeleton_tracing_and_simplification():
    skel = np.zeros((8, 8), np.uint8)
    skel[2, 0:7] = 255
    skel[3:7, 3] = 255
    chains = pp.trace_polylines(skel, 0)
    assert chains == [[(0, 2), (1, 2), (2, 2)], [(6, 2), (5, 2), (4, 2)],
                      [(3, 6), (3, 5), (3, 4), (3, 3)], [(3, 2)]]
    assert pp.trace_polylines(skel) == []
    # Any nonzero value counts as skeleton, whatever the dtype.
    assert pp.trace_polylines(skel.astype(bool), 0) == chains
    short = [(1, 1), (2, 2)]
    assert pp.simplify_chain(short) is short
    assert pp.simplify_chain([(x, 0) for x in range(10)]) == [(0, 0), (9, 0)]
    ell = [(x, 0) for x in range(6)] + [(5, y) for y in range(1, 6)]
    assert pp.simplify_chain(ell) == [(0, 0), (5, 0), (5, 5)]


@pytest.mark.parametrize("shape", [(0, 30), (30, 0), (0, 0)])
def test_an_empty_map_gives_empty_results_of_its_shape_through_the_skeleton_tools(shape):
    mask = np.zeros(shape, np.uint8)
    for thin in (pp.skeletonize, pp._skeletonize_fallback):
        skel = thin(mask)
        assert skel.shape == shape and skel.dtype == np.uint8, thin.__name__
        assert pp.trace_polylines(skel, 0) == []
        assert pp.trace_polylines(skel.astype(bool), 0) == []
    probs = np.zeros((1,) + shape, np.float32)
    assert pp.decode_polylines(probs, ["a"], *shape, -1.0) == []
    assert pp.decode_polygons(probs, ["a"], *shape, -1.0) == []
    assert pp.decode_keypoints(probs, ["a"], *shape, 512, -1.0) == []


def test_skeletonize_backends_agree():
    mask = np.zeros((40, 60), np.uint8)
    mask[15:22, 5:55] = 255
    mask[5:35, 28:33] = 255
    a = pp.skeletonize(mask)
    b = pp._skeletonize_fallback(mask)
    assert a.dtype == np.uint8 and set(np.unique(a)) <= {0, 255}
    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError):
        pp.skeletonize(mask.astype(np.float32))


def test_stitching():
    c0 = [(x, 0) for x in range(11)]
    c1 = [(x, 0) for x in range(14, 25)]
    assert pp.stitch_chains([c0, c1], 16) == [c0 + c1]
    assert pp.stitch_chains([c0, c1[::-1]], 16) == [c0 + c1]
    chains = [c0, c1]
    assert pp.stitch_chains(chains, 0) is chains
    assert pp.stitch_chains(chains, 3.9) == [c0, c1]
    assert pp._endpoint_tangent(c0, True) == (1.0, 0.0)
    assert pp._endpoint_tangent([(3, 3)], False) == (0.0, 0.0)
    assert pp._endpoint_tangent([(-2**63, 0), (2**63 - 1, 0)], True) == (1.0, 0.0)
    with pytest.raises(ValueError, match="k must be at least 0, got -3"):
        pp._endpoint_tangent([(0, 0), (1, 0), (2, 0), (3, 0), (4, 0)], True, -3)
    # A gap that is no number: refused whatever the chains, before the
    # chains come back as they are.
    for some in ([c0, c1], [c0], []):
        with pytest.raises(ValueError) as e:
            pp.stitch_chains(some, float("nan"))
        assert str(e.value) == "stitch_chains: gap_bridge must be a number, got nan"
    with pytest.raises(ValueError, match="gap_bridge must be a number, got nan"):
        pp.decode_polylines(_map(1, 6, 10, 0.9), ["lane"], 6, 10, gap_bridge=float("nan"))


def test_polyline_records():
    m = _map(1, 6, 10)
    m[0, 0, 0:3] = 0.9
    m[0, 0, 4:6] = 0.9
    (d,) = pp.decode_polylines(m, ["lane"], 6, 10)
    assert list(d) == ["type", "points", "score", "label"]
    assert d["points"] == [(0.0, 0.0), (5.0, 0.0)]
    assert d["score"] == pytest.approx(0.9)
    assert pp.decode_polylines(m, ["lane"], 6, 10, gap_bridge=0) == []


def _tee():
    m = _map(1, 64, 64)
    m[0, 15, 10:55] = 1
    m[0, 15:56, 32] = 1
    return m


def _diagonal_band(width):
    m = _map(1, 64, 64)
    for y in range(10, 50):
        m[0, y, y : y + width] = 1
    return m


def _posts_and_connector():
    m = _map(1, 60, 64)
    m[0, 5:55, 10] = 1
    m[0, 5:55, 50] = 1
    for x in range(10, 51):
        m[0, int(round(40 - (x - 10) / 6)), x] = 1
    return m


def _bands(*strokes, size=160, clear_columns=None):
    """Round-capped strokes (x0, y0, x1, y1, width) painted on one map; the
    columns `clear_columns` are cleared after the first stroke."""
    yy, xx = np.mgrid[0:size, 0:size]
    m = _map(1, size, size)
    for i, (x0, y0, x1, y1, w) in enumerate(strokes):
        dx, dy = x1 - x0, y1 - y0
        t = np.clip(((xx - x0) * dx + (yy - y0) * dy) / (dx * dx + dy * dy), 0, 1)
        m[0][np.hypot(xx - x0 - t * dx, yy - y0 - t * dy) <= w / 2] = 1
        if i == 0 and clear_columns:
            m[0, :, clear_columns[0]:clear_columns[1]] = 0
    return m


def _y_fork(width):
    arms = [(80, 80, 80 + 50 * math.cos(math.radians(a)), 80 + 50 * math.sin(math.radians(a)), width)
            for a in (90, 210, 330)]
    return _bands(*arms), [((x0, y0), (x1, y1), w) for x0, y0, x1, y1, w in arms]


def _case(*strokes, **kw):
    return lambda: (_bands(*strokes, **kw), [((x0, y0), (x1, y1), w) for x0, y0, x1, y1, w in strokes])


def _thin(build, strokes):
    return lambda: (build(), [(a, b, 1) for a, b in strokes])


@pytest.mark.parametrize(
    "build",
    [
        _thin(_tee, [((10, 15), (54, 15)), ((32, 15), (32, 55))]),
        _thin(lambda: _diagonal_band(2), [((10.5, 10), (49.5, 49))]),
        _thin(lambda: _diagonal_band(4), [((11.5, 10), (50.5, 49))]),
        _thin(_posts_and_connector, [((10, 5), (10, 54)), ((50, 5), (50, 54)), ((10, 40), (50, 33))]),
        lambda: _y_fork(7),
        lambda: _y_fork(3),
        _case((10, 30, 150, 30, 5), *[(x, 30, x, 100, 5) for x in (40, 50, 60, 70)]),
        _case((10, 30, 150, 30, 9), *[(x, 30, x, 100, 9) for x in (40, 55, 70, 85)]),
        _case((8, 40, 120, 40, 5), (8, 90, 120, 90, 5), (16, 30, 16, 100, 5), (112, 30, 112, 100, 5)),
        _case((20, 80, 140, 80, 5), (80, 20, 80, 87, 5)),
        _case((20, 80, 87, 80, 5), (80, 20, 80, 87, 5)),
        _case((15, 80, 145, 80, 5), (62.6, 17.4, 97.4, 142.6, 5), clear_columns=(90, 95)),
    ],
    ids=["T", "45-degree band 2 wide", "45-degree band 4 wide", "two posts and a connector",
         "Y fork 7 wide", "Y fork 3 wide", "comb", "comb 9 wide", "ladder, rails past the posts",
         "a stroke running past a crossing", "both strokes running past", "a gap near a crossing"],
)
def test_one_polyline_per_painted_stroke(build):
    m, strokes = build()
    out = pp.decode_polylines(m, ["a"], m.shape[1], m.shape[2])
    assert len(out) == len(strokes), [d["points"] for d in out]
    for a, b, width in strokes:
        # Some line runs from about one end of the stroke to the other.
        gap = min(
            min(max(math.dist(d["points"][0], a), math.dist(d["points"][-1], b)),
                max(math.dist(d["points"][0], b), math.dist(d["points"][-1], a)))
            for d in out
        )
        assert gap <= 3 + width / 2, (a, b, [d["points"] for d in out])


def test_strokes_touching_at_pixel_corners_are_not_lost():
    d = 4 * 2 ** 0.5
    m = _bands((20, 10, 110, 100, 3), (20 + d, 10, 110 + d, 100, 3))
    out = pp.decode_polylines(m, ["a"], 160, 160)
    assert 1 <= len(out) <= 2
    for x0, y0, x1, y1 in ((20, 10, 110, 100), (20 + d, 10, 110 + d, 100)):
        # Every line point near a stroke, and each stroke's ends reached.
        assert any(min(math.dist(p, (x0, y0)) for p in l["points"]) <= 5 for l in out)
        assert any(min(math.dist(p, (x1, y1)) for p in l["points"]) <= 5 for l in out)


def test_tags():
    logits = np.array([[0.0, np.log(4.0), 3.0]], np.float32)
    out = pp.decode_tags(logits, ["a", "b", "c"])
    assert [d["label"] for d in out] == ["b", "c"]
    assert list(out[0]) == ["type", "label", "score"]
    assert out[0]["score"] == pytest.approx(0.8)
    assert [d["label"] for d in pp.decode_tags(logits, ["a", "b", "c"], [0.2, 0.9, 0.99])] == ["a"]
    assert [d["label"] for d in pp.decode_tags(np.array([[2.0]], np.float32), ["solo"])] == ["solo"]
    with pytest.raises(IndexError):
        pp.decode_tags(logits, ["a", "b", "c", "d"])
    with pytest.raises(IndexError):
        pp.decode_tags(logits, ["a", "b", "c"], [0.5])
    with pytest.raises(TypeError):
        pp.decode_tags(logits, ["a", "b", "c"], object())


def test_seg_probs_runs_a_segmentation_network():
    from orvane_infer.models import HRNetSegModel

    net = HRNetSegModel(backbone="hrnet_w18", num_classes=2, pretrained=False)
    net.eval()
    m = pp.seg_probs(net, np.full((50, 70, 3), 128, np.uint8), 32, "cpu", 50, 70)
    assert m.shape == (2, 50, 70) and m.dtype == np.float32
    assert m.min() >= 0.0 and m.max() <= 1.0


# Each decoder on a map of h x w pixels, with a threshold every pixel passes.
DECODERS = {
    "polygons": lambda m, h, w: pp.decode_polygons(m, ["a"], h, w, -1.0),
    "keypoints": lambda m, h, w: pp.decode_keypoints(m, ["a"], h, w, 8, -1.0),
    "polylines": lambda m, h, w: pp.decode_polylines(m, ["a"], h, w, -1.0),
}


@pytest.mark.parametrize("decoder", DECODERS)
@pytest.mark.parametrize("h, w", [(0, 5), (5, 0), (0, 0)])
def test_an_empty_map_has_no_set_pixel(decoder, h, w):
    assert DECODERS[decoder](np.zeros((1, h, w), np.float32), h, w) == []


@pytest.mark.parametrize("decoder", DECODERS)
@pytest.mark.parametrize("bad, kind", [("abc", "str"), (object(), "object"), ([["a"]], "list")])
def test_a_map_that_is_no_array_is_a_type_error_naming_it(decoder, bad, kind):
    with pytest.raises(TypeError, match=rf"^probs must be an array of numbers, not '{kind}'$"):
        DECODERS[decoder](bad, 4, 4)


def test_tensors_that_track_gradients_are_taken():
    torch = pytest.importorskip("torch")
    logits = torch.tensor([[2.0, -2.0]], requires_grad=True) * 1.0
    (d,) = pp.decode_tags(logits, ["a", "b"])
    assert d["label"] == "a" and d["score"] == pytest.approx(float(torch.sigmoid(torch.tensor(2.0))))
    probs = torch.zeros((1, 6, 6), requires_grad=True) + 0.9
    assert len(pp.decode_polygons(probs, ["a"], 6, 6, 0.5, 1)) == 1
    with pytest.raises(TypeError, match=r"^logits must be an array of numbers, not 'str'$"):
        pp.decode_tags("abc", ["a"])


def test_surplus_tag_thresholds_are_not_converted():
    logits = np.array([[2.0, -2.0]], np.float32)
    assert [d["label"] for d in pp.decode_tags(logits, ["a"], [0.5, "x", object()])] == ["a"]
    assert [d["label"] for d in pp.decode_tags(logits, ["a", "b"], (0.5, 0.01, None))] == ["a", "b"]
    with pytest.raises(ValueError):
        pp.decode_tags(logits, ["a", "b"], [0.5, "x"])


def test_a_negative_keypoint_input_size_is_computed_with():
    m = _map(1, 20, 20)
    m[0, 4, 4], m[0, 4, 11], m[0, 12, 4] = 0.9, 0.8, 0.7
    for size in (10, -10):
        out = pp.decode_keypoints(m, ["a"], 20, 20, size, 0.5, 4)
        assert [(d["x"], d["y"]) for d in out] == [(4.0, 4.0), (4.0, 12.0)]


MAP_INT_RANGE = ("a probability map needs channels, height, width and channels * height of at most 2147483647, "
                 "got ")


# Maps of no values, so nothing is allocated: past the int range of the map's
# rows or sizes they are refused naming their sizes, just inside it they decode.
@pytest.mark.parametrize("decoder", DECODERS)
@pytest.mark.parametrize("shape, refused", [
    ((70000, 70000, 0), True),
    ((46341, 46341, 0), True),
    ((46340, 46340, 0), False),
    ((2**32 + 1, 0, 1), True),
    ((2**31 - 1, 1, 0), False),
    ((1, 2**31, 0), True),
])
def test_a_map_past_the_int_range_is_a_value_error_naming_its_sizes(decoder, shape, refused):
    probs = np.zeros(shape, np.float32)
    if not refused:
        assert DECODERS[decoder](probs, 1, 1) == []
        return
    with pytest.raises(ValueError) as e:
        DECODERS[decoder](probs, 1, 1)
    assert str(e.value) == MAP_INT_RANGE + "(%d, %d, %d)" % shape


def test_sizes_past_the_int_range_in_preprocess_and_seg_probs_are_value_errors():
    img = np.zeros((5, 7, 3), np.uint8)
    for size in (715827883, 2**31, 2**32 + 8):
        with pytest.raises(ValueError) as e:
            pp.preprocess(img, size, "cpu")
        assert str(e.value) == "input_size must be at most 715827882, got %d" % size
    calls = []

    def net(x):
        calls.append(x.shape)
        return np.zeros((1, 1, 8, 8), np.float32)

    with pytest.raises(ValueError) as e:
        pp.seg_probs(net, img, 8, "cpu", 2**32 + 5, 5)
    assert str(e.value) == "seg_probs needs a map size of at most 2147483647 x 2147483647, got 4294967301 x 5"
    assert calls == []
    with pytest.raises(ValueError) as e:
        pp.seg_probs(lambda x: np.zeros((1, 2**32 + 1, 0, 0), np.float32), img, 8, "cpu", 1, 1)
    assert str(e.value) == MAP_INT_RANGE + "(4294967297, 1, 1)"
