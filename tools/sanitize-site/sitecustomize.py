"""Start-up of every Python process that tools/sanitize runs (it is first on PYTHONPATH).

- `zelvo` and its submodules are imported from sys.path only, so the sanitized tree at the front of
  PYTHONPATH wins even beside an editable install, whose import hook (a finder on sys.meta_path,
  installed by a .pth file before this module runs) would otherwise answer first.
- A thread started after `threading.stack_size(n)` gets a stack of n times
  ZELVO_SANITIZE_STACK_FACTOR, as the main thread does by the limit tools/sanitize sets: the
  sanitized code's frames are larger
  than the regular build's (ASan's red zones around its locals), and our recursion guards measure
  the stack they are on, so the sanitized modules stop recursing with as much of the stack left as
  they do in the regular build. What the interpreter's own code does in that rest (printing the
  data of an error message nested to the interpreter's C recursion limit) then fits as it fits
  there. `threading.stack_size()` still gives what was asked, and the sizes it refuses are refused
  as before.

This module imports nothing that the interpreter's start-up has not imported: it runs again in every
interpreter that a program initializes after finalizing the previous one, and the tests run such
programs. (UBSan's report path is set by a preloaded library, ubsan_report_path.c beside this.)
"""
import _thread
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


SANITIZED_STACK_FACTOR = int(os.environ.get("ZELVO_SANITIZE_STACK_FACTOR") or 1)


def _sized_for_sanitized_frames(set_stack_size):
    asked = [set_stack_size()]

    def stack_size(*size):
        if not size:
            return asked[0]
        set_stack_size(*size)  # checks the size as the interpreter does
        if size[0]:
            set_stack_size(size[0] * SANITIZED_STACK_FACTOR)
        previous, asked[0] = asked[0], size[0]
        return previous

    stack_size.__doc__ = set_stack_size.__doc__
    return stack_size


_thread.stack_size = _sized_for_sanitized_frames(_thread.stack_size)
if "threading" in sys.modules:
    sys.modules["threading"].stack_size = _thread.stack_size
