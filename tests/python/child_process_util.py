"""Runs Python in a child interpreter, for calls that must not take the test
run down with them when they crash it."""
import os
import subprocess
import sys
import textwrap

# The child's address space is bounded: a copy that a binding should refuse
# fails there instead of filling the machine's memory.
_PRELUDE = """\
import resource
import sys
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))


def outcome(call):
    try:
        call()
    except BaseException as e:
        return "%s: %s" % (type(e).__name__, e)
    return "returned"

"""


def _run(code, memory_gb):
    limit = memory_gb << 30
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", _PRELUDE.format(limit=limit) + code],
                          capture_output=True, text=True, env=env)


def run_in_child(code, memory_gb=8):
    """Runs `code` after a prelude that defines outcome(call) (the exception
    the call raised as "Type: message", or "returned") and returns what it
    printed. Fails the calling test when the child does not exit normally."""
    out = _run(textwrap.dedent(code), memory_gb)
    assert out.returncode == 0, "child ended with status %d\n%s" % (out.returncode, out.stderr[-2000:])
    return out.stdout


def outcomes_in_child(setup, calls, memory_gb=8):
    """The outcome of each call (a Python expression over the names `setup`
    defines), one child interpreter for them all; a call that ends its child
    gives "child ended with status N" and the next call starts a new child."""
    results = []
    while len(results) < len(calls):
        rest = calls[len(results):]
        code = textwrap.dedent(setup) + "".join(
            "print(repr(outcome(lambda: %s)), flush=True)\n" % call for call in rest)
        out = _run(code, memory_gb)
        done = [eval(line) for line in out.stdout.splitlines()]
        results += done
        if len(done) < len(rest):
            assert out.returncode != 0, out.stdout + out.stderr[-2000:]
            results.append("child ended with status %d" % out.returncode)
    return results
