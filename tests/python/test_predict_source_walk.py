"""The nested lists and tuples of a predict source: a list that holds itself,
directly or through others, and nesting beyond the bound are refused with
ValueError when the walk reaches them; a list met twice without a cycle is
walked twice. The calls run in a child interpreter."""
import pytest

from child_process_util import outcomes_in_child
from infer_fixture_util import make_run

_SETUP = """\
import numpy as np
from orvane_infer import OrvaneModel

m = OrvaneModel(%r, device="cpu")
img = np.zeros((8, 8, 3), np.uint8)


def nested(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


def count(source):
    n = len(m.predict(source))
    raise LookupError(n)  # the count, as the outcome


loop = []
loop.append(loop)
loop_after_image = [img]
loop_after_image.append(loop_after_image)
inner = [img]
through_tuple = (img, [inner])
inner.append(through_tuple)
missing_then_loop = ["/no/such/image.png"]
missing_then_loop.append(missing_then_loop)
shared = [img]
"""

_SELF = "ValueError: predict source holds a list that contains itself"
_DEEP = "ValueError: predict source nests lists more than 1000 deep"

# (call over _SETUP's names, its outcome)
_SOURCES = [
    ("count(loop)", _SELF),
    ("count(loop_after_image)", _SELF),
    ("count(through_tuple)", _SELF),
    ("count(nested(100000, img))", _DEEP),
    ("count(nested(1001, img))", _DEEP),
    ("count(nested(999, [img, img]))", "LookupError: 2"),
    ("count([shared, (shared, shared)])", "LookupError: 3"),
    # The walk reaches a missing file before the loop, as the host's would.
    ("count(missing_then_loop)", "FileNotFoundError: predict source not found: '/no/such/image.png'"),
]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    bundle = make_run(tmp_path_factory.mktemp("run"), "--fixed", "--only", "tag")
    calls = [call for call, _ in _SOURCES]
    return dict(zip(calls, outcomes_in_child(_SETUP % bundle, calls)))


@pytest.mark.parametrize("call, outcome", _SOURCES, ids=[c for c, _ in _SOURCES])
def test_nested_sources(outcomes, call, outcome):
    assert outcomes[call] == outcome
