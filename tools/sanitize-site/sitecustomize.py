"""Start-up of every Python process that tools/sanitize runs (it is first on PYTHONPATH).

- `zelvo` and its submodules are imported from sys.path only, so the sanitized tree at the front of
  PYTHONPATH wins even beside an editable install, whose import hook (a finder on sys.meta_path,
  installed by a .pth file before this module runs) would otherwise answer first.
- UBSan's runtime writes its reports to the log directory: loaded beside ASan, it ignores the
  log_path of UBSAN_OPTIONS and would write to stderr, which pytest captures and hides.
"""
import os
import sys
from importlib.machinery import PathFinder


class SanitizedTreeFinder:
    """Finds `zelvo` on sys.path and its submodules on their package's __path__."""

    @staticmethod
    def find_spec(fullname, path=None, target=None):
        if fullname != "zelvo" and not fullname.startswith("zelvo."):
            return None
        return PathFinder.find_spec(fullname, path, target)


sys.meta_path.insert(0, SanitizedTreeFinder)

_ubsan_runtime = os.environ.get("ZELVO_SANITIZE_UBSAN_RUNTIME")
_ubsan_log = os.environ.get("ZELVO_SANITIZE_UBSAN_LOG")
if _ubsan_runtime and _ubsan_log:
    import ctypes

    # The runtime is already loaded (LD_PRELOAD): this finds it, and sets its own report path.
    ctypes.CDLL(_ubsan_runtime).__sanitizer_set_report_path(os.fsencode(_ubsan_log))
