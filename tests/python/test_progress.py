import pytest

from orvane_engine import config, progress


@pytest.fixture
def store(monkeypatch, fresh_config):
    monkeypatch.delenv("ORVANE_PROGRESS", raising=False)


def test_event_lines(store):
    lines = []
    progress.emit(lines.append, "PLAN", heads="bbox,polygon,tag")
    progress.emit(lines.append, "HEAD_START", head="polygon", index=2, total=3)
    progress.emit(lines.append, "HEAD_END", head="polygon", status="ok")
    progress.emit(lines.append, "EPOCH", head="bbox", epoch=3, total=50)
    progress.emit(lines.append, "PLAN", heads="")
    progress.emit(lines.append, "DONE")
    progress.emit(lines.append, "X", msg="two words \t", f=0.5, n=None)
    assert lines == [
        "ORVANE_PLAN heads=bbox,polygon,tag",
        "ORVANE_HEAD_START head=polygon index=2 total=3",
        "ORVANE_HEAD_END head=polygon status=ok",
        "ORVANE_EPOCH head=bbox epoch=3 total=50",
        "ORVANE_PLAN heads=",
        "ORVANE_DONE",
        "ORVANE_X msg=two words \t f=0.5 n=None",
    ]


def test_switch(store, monkeypatch):
    lines = []
    progress.emit(None, "PLAN", heads="bbox")
    assert progress.enabled() is True
    config.PROGRESS_EVENTS = False
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == [] and progress.enabled() is False
    config.apply_overrides(progress_events="false")  # a flag word, read as a run reads it: off
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == []
    config.apply_overrides(progress_events="On")
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == ["ORVANE_PLAN heads=bbox"]
    config._reset_for_testing()
    monkeypatch.setenv("ORVANE_PROGRESS", "0")
    assert progress.enabled() is False


def test_emit_never_raises(store, capsys):
    def broken(line):
        raise RuntimeError("log is down")

    class BadStr:
        def __str__(self):
            raise ValueError("no text")

    lines = []
    assert progress.emit(broken, "PLAN", heads="bbox") is None
    progress.emit(lines.append, "PLAN", heads=BadStr())
    progress.emit(42, "PLAN")
    assert lines == []
    assert capsys.readouterr() == ("", "")


def test_interrupts_pass_through(store):
    def interrupted(line):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        progress.emit(interrupted, "PLAN", heads="bbox")


def test_ordered():
    all_types = ["bbox", "polygon", "keypoint", "polyline", "tag"]
    assert progress.ordered(all_types, ["tag", "bbox"]) == ["bbox", "tag"]
    assert progress.ordered(all_types, {"tag", "zzz", "polygon"}) == ["polygon", "tag"]
    assert progress.ordered(all_types, ("tag", "tag")) == ["tag"]
    assert progress.ordered(["a", "b", "a"], ["a"]) == ["a", "a"]
    assert progress.ordered(all_types, []) == []
    # Keys of any hashable kind, matched by the host's equality.
    assert progress.ordered([1, "a", (2, 3), None], {1.0, (2, 3), None}) == [1, (2, 3), None]
    assert progress.ordered(iter(all_types), iter(["tag"])) == ["tag"]
    assert progress.ordered(all_types, "tag") == []  # a text is a collection of characters
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        progress.ordered(all_types, [["bbox"]])
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        progress.ordered(all_types, 3)
