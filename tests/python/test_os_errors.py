"""An OSError the system raises for a failed call carries errno, strerror and
filename as the host's own does for the same call, its str() unchanged; one
that no failed call caused carries none of them."""
import os
import subprocess

import pytest

from orvane_infer import bundle, signing


def raised(call):
    try:
        call()
    except OSError as e:
        return e
    raise AssertionError("no OSError")


# The name written, from the test's folder, which holds a folder "folder" and
# a file "plain".
WRITES = [
    ("a missing folder", lambda t: str(t / "missing" / "k.bin")),
    ("a folder at the name", lambda t: str(t / "folder")),
    ("a file in the way", lambda t: str(t / "plain" / "k.bin")),
    ("a name that is not UTF-8", lambda t: str(t / "missing") + "/k\udcff.bin"),
    ("a name too long", lambda t: str(t / ("n" * 300))),
]


@pytest.mark.parametrize("name", [w[1] for w in WRITES], ids=[w[0] for w in WRITES])
def test_a_failed_write_is_the_hosts_oserror_for_it(tmp_path, name):
    (tmp_path / "folder").mkdir()
    (tmp_path / "plain").write_bytes(b"P")
    path = name(tmp_path)
    ours = raised(lambda: signing._write_bytes(path, b"x"))
    host = raised(lambda: open(path, "wb"))
    assert type(ours) is type(host)
    assert (str(ours), ours.errno, ours.strerror, ours.filename) == (
        str(host), host.errno, host.strerror, host.filename)
    assert sorted(os.listdir(tmp_path)) == ["folder", "plain"]


def test_an_oserror_no_call_caused_carries_no_errno(tmp_path):
    # A key given as a pipe that holds more than a key file may.
    key = tmp_path / "key.fifo"
    os.mkfifo(key)
    writer = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import sys\ntry:\n open(sys.argv[1], 'wb').write(b'k' * (1 << 21))\nexcept BrokenPipeError:\n pass",
         str(key)],
        stderr=subprocess.DEVNULL)
    try:
        e = raised(lambda: signing.sign_payload({}, str(key)))
    finally:
        writer.kill()
        writer.wait()
    assert type(e) is OSError
    assert str(e) == f"File holds more than 1048576 bytes: '{key}'"
    assert (e.errno, e.strerror, e.filename, e.args) == (None, None, None, (str(e),))
