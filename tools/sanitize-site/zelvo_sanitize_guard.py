"""pytest plugin of tools/sanitize: stops the run unless every extension module of the installed
distribution is imported from the sanitized tree (ZELVO_SANITIZE_TREE), and keeps the name of the
test that is running in the file ZELVO_SANITIZE_RUNNING (empty between tests), where a run that a
sanitizer aborts leaves it."""
import importlib
import importlib.machinery
import importlib.metadata
import os

import pytest

_checked = []


def _extension_modules():
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in importlib.metadata.files("zelvo.utils") or ():
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix is not None and path.parts[0] == "zelvo":
            names.add(".".join(path.parts[:-1] + (path.name[: -len(suffix)],)))
    return sorted(names)


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    tree = os.path.realpath(os.environ["ZELVO_SANITIZE_TREE"]) + os.sep
    names = _extension_modules()
    if not names:
        pytest.exit("sanitize: the installed zelvo.utils lists no extension modules", returncode=3)
    elsewhere = []
    for name in names:
        origin = os.path.realpath(importlib.import_module(name).__file__)
        if not origin.startswith(tree):
            elsewhere.append(f"{name} from {origin}")
    if elsewhere:
        pytest.exit("sanitize: not the sanitized build: " + "; ".join(elsewhere), returncode=3)
    _checked[:] = [len(names), tree]


def pytest_report_header(config):
    if _checked:
        return f"sanitized build: {_checked[0]} extension modules from {_checked[1]}"
    return None


class _Running:
    """The file that holds the running test's node id: one pwrite per test, so it survives an abort."""

    fd = None

    @classmethod
    def note(cls, text):
        if cls.fd is None:
            path = os.environ.get("ZELVO_SANITIZE_RUNNING")
            if not path:
                return
            cls.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        data = text.encode("utf-8", "backslashreplace")
        os.pwrite(cls.fd, data, 0)
        os.ftruncate(cls.fd, len(data))


def pytest_runtest_logstart(nodeid, location):
    _Running.note(nodeid)


def pytest_runtest_logfinish(nodeid, location):
    _Running.note("")
