"""Writes that fail, for the Python tests of the writers: a child process
under a file-size limit (RLIMIT_FSIZE with SIGXFSZ ignored, so that a write
past the limit fails with EFBIG; no privileges needed), and what a folder
holds, to compare before and after."""
import errno
import os
import resource
import signal
import subprocess

# A write that would take a file past this many bytes fails.
SIZE_LIMIT = 16


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    _soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, hard))


def run_size_limited(args, **kwargs):
    """subprocess.run(args) with the file-size limit set in the child (the
    signal left ignored across exec); output captured as text."""
    return subprocess.run(args, capture_output=True, text=True, preexec_fn=_limit_file_size,
                          restore_signals=False, **kwargs)


# The Python prelude of a child that sets the limit itself, once it has
# imported and prepared what it needs: call limit_file_size() first.
PRELUDE = """\
import resource, signal


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

""" % SIZE_LIMIT


def too_large(path):
    """The host's OSError text for `path`, as a program's last line ends."""
    return "OSError: [Errno %d] %s: %r" % (errno.EFBIG, os.strerror(errno.EFBIG), str(path))


def files_under(folder):
    """Every regular file under `folder`: relative path -> bytes."""
    out = {}
    for root, _dirs, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out


def limited_as_from_a_shell(limit):
    """A preexec_fn that sets the file-size limit to `limit` bytes with
    SIGXFSZ left as a shell leaves it (its default, which ends the process):
    what a program meets under `ulimit -f`."""
    def prepare():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return prepare
