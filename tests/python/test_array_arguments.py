"""Every binding that copies or converts an array, given one whose copy
cannot be made (a broadcast view costs nothing to make, its copy a terabyte)
or whose sizes an image cannot have: MemoryError or ValueError naming the
size, never a crash. Each call runs in a child interpreter."""
import re

import pytest

from child_process_util import outcomes_in_child
from infer_fixture_util import make_run

_SETUP = """\
import numpy as np
from orvane_infer import Results, OrvaneModel, draw, models
from orvane_infer import postprocess as pp
from orvane_engine import master_test
from orvane_engine import test_polyline_seg as tps
from orvane_engine.orvane_tag import train_tag

HUGE = (10**6, 10**6)


def huge(value, tail=()):
    return np.broadcast_to(value, HUGE + tail)


def image_results(image):
    return Results([("image", image, [], {"width": 1, "height": 1})], {}, [])


small = np.zeros((4, 4, 3), np.uint8)
"""

_NUMPY_MEMORY_ERROR = r"MemoryError: Unable to allocate .+ for an array with shape \("

# (call, what it must raise), the call written against _SETUP's names.
_HUGE_COPIES = [
    ("pp.skeletonize(huge(np.uint8(255)))", _NUMPY_MEMORY_ERROR),
    ("pp._skeletonize_fallback(huge(np.uint8(255)))", _NUMPY_MEMORY_ERROR),
    ("pp.trace_polylines(huge(np.uint8(1)))", _NUMPY_MEMORY_ERROR),
    ("pp.trace_polylines(huge(True))", _NUMPY_MEMORY_ERROR),
    ("pp.trace_polylines(huge(np.float32(1)))", _NUMPY_MEMORY_ERROR),
    ("pp.preprocess(huge(np.uint8(0), (3,)), 8, 'cpu')", _NUMPY_MEMORY_ERROR),
    ("pp.seg_probs(lambda x: np.broadcast_to(np.float32(0), (1, 1) + HUGE), small, 8, 'cpu', 4, 4)",
     _NUMPY_MEMORY_ERROR),
    ("pp.decode_polygons(np.broadcast_to(np.float32(1), (1,) + HUGE), ['a'], 10**6, 10**6)", _NUMPY_MEMORY_ERROR),
    ("pp.decode_keypoints(np.broadcast_to(np.float64(1), (1,) + HUGE), ['a'], 10**6, 10**6, 8)",
     _NUMPY_MEMORY_ERROR),
    ("pp.decode_polylines(np.broadcast_to(np.float32(1), (1,) + HUGE), ['a'], 10**6, 10**6)", _NUMPY_MEMORY_ERROR),
    ("pp.decode_tags(huge(np.float32(0)), ['a'])", _NUMPY_MEMORY_ERROR),
    ("pp.decode_tags(huge(np.float64(0)), ['a'])", _NUMPY_MEMORY_ERROR),
    ("draw.annotate(huge(np.uint8(0), (3,)), [])", _NUMPY_MEMORY_ERROR),
    ("image_results(huge(np.uint8(0), (3,))).plot(0)", _NUMPY_MEMORY_ERROR),
    ("image_results(huge(np.uint8(0), (3,))).annotated()", _NUMPY_MEMORY_ERROR),
    ("models.TagClassifier(num_tags=2, pretrained=False)(np.broadcast_to(np.float32(0), (1, 3) + HUGE))",
     _NUMPY_MEMORY_ERROR),
    ("models.TagClassifier(num_tags=2, pretrained=False).load_state_dict({'head.4.bias': huge(np.float32(0))})",
     _NUMPY_MEMORY_ERROR),
    ("train_tag._per_class_thresholds(huge(np.float32(0)), huge(np.float32(0)))", _NUMPY_MEMORY_ERROR),
    ("train_tag.TagDataset([('a.png', np.broadcast_to(np.float32(1), (10**12,)))], '.', 8, ['a'])",
     _NUMPY_MEMORY_ERROR),
    ("master_test.draw_predictions(huge(np.uint8(0), (3,)), [])", _NUMPY_MEMORY_ERROR),
    ("tps._draw_annotations(huge(np.uint8(0), (3,)), {}, [])", _NUMPY_MEMORY_ERROR),
    # Sizes no image can have are refused before anything is copied.
    ("pp.skeletonize(np.broadcast_to(np.uint8(0), (1, 2**31)))",
     r"ValueError: mask_uint8 of 1 x 2147483648 pixels is too large: an image has at most 2147483647 rows and "
     r"columns$"),
    ("pp.trace_polylines(np.broadcast_to(np.float32(0), (2**31, 1)))",
     r"ValueError: skel_uint8 of 2147483648 x 1 pixels is too large"),
    ("pp.preprocess(np.broadcast_to(np.uint8(0), (2**31, 1, 3)), 8, 'cpu')",
     r"ValueError: bgr of 2147483648 x 1 pixels is too large"),
    ("draw.annotate(np.broadcast_to(np.uint8(0), (1, 2**31, 3)), [])",
     r"ValueError: image of 1 x 2147483648 pixels is too large"),
]


@pytest.fixture(scope="module")
def outcomes():
    """What each call of _HUGE_COPIES raised, all made in one child (a call
    that ends its child is reported, and the next one gets a new child)."""
    calls = [call for call, _ in _HUGE_COPIES]
    return dict(zip(calls, outcomes_in_child(_SETUP, calls)))


@pytest.mark.parametrize("call, raised", _HUGE_COPIES, ids=[c for c, _ in _HUGE_COPIES])
def test_a_copy_that_cannot_be_made_is_refused(outcomes, call, raised):
    assert re.match(raised, outcomes[call]), outcomes[call]


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("run"), "--fixed", "--only", "tag")


def test_predict_on_a_huge_broadcast_image_is_a_memory_error(bundle):
    got = outcomes_in_child(_SETUP + "m = OrvaneModel(%r, device='cpu')\n" % bundle, [
        "m.predict(huge(np.uint8(0), (3,)))",
        "m.predict([small, [huge(np.uint8(0), (3,))]])",
        "m.predict(small)",  # the model is still usable
    ])
    assert re.match(_NUMPY_MEMORY_ERROR, got[0]), got[0]
    assert re.match(_NUMPY_MEMORY_ERROR, got[1]), got[1]
    assert got[2] == "returned"
