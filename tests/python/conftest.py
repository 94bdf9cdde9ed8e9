import os
import sys

# The modules come from the build folder (scripts/test sets PYTHONPATH too).
_build = os.environ.get("ORVANE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
_python = os.path.abspath(os.path.join(_build, "python"))
if _python not in sys.path:
    sys.path.insert(0, _python)
