"""Bundles that name far more than they hold are refused from Python as from
the command line: at the cost of reading them, before any network is built,
with or without a key."""
import os

import pytest

from orvane_infer import OrvaneModel, bundle

COSTLY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "costly")


@pytest.mark.parametrize("kwargs", [{"verify_key": b"\x01" * 32}, {"require_signature": True}, {}])
def test_overlapping_members_refused_as_read(kwargs):
    path = os.path.join(COSTLY, "train_meta_overlapping_members.pt")
    with pytest.raises(RuntimeError, match="zip members archive/data/0 and archive/data/1 overlap"):
        bundle.load_bundle(path, **kwargs)
    with pytest.raises(RuntimeError, match="overlap"):
        OrvaneModel(path, device="cpu", **kwargs)


@pytest.mark.parametrize("name, message", [
    ("tag_names_past_rows.pt", "lists 1000 names, but the tag classifier in .* stores 2 rows"),
    ("seg_classes_past_rows.pt", "lists 3 classes, but its classifier stores 2 rows"),
    ("detector_wide_convolutions.pt", "weights do not fit the model: missing keys"),
    ("tag_view_past_storage.pt", "show more data than the file holds"),
])
def test_heads_refused_before_building(name, message):
    with pytest.raises(RuntimeError, match=message):
        OrvaneModel(os.path.join(COSTLY, name), device="cpu")
