"""Shared helpers of the test suite."""
import importlib.machinery
import importlib.metadata
import os
import subprocess
import sys
import textwrap

import pytest


def extension_modules():
    """The dotted names of every extension module that the installed distribution contains."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in importlib.metadata.files("zelvo.utils") or ():
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix is not None and path.parts[0] == "zelvo":
            names.add(".".join(path.parts[:-1] + (path.name[: -len(suffix)],)))
    return sorted(names)


def run_python(code, *, check=True, env=None, options=()):
    """Runs `code` in a fresh interpreter (with the environment `env`, else this one's, and the
    interpreter options `options`, such as ("-W", "error")); returns the completed process."""
    proc = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# What setuptools says when pkg_resources is imported (a DeprecationWarning before setuptools 80.9).
PKG_RESOURCES_NOTICE = "pkg_resources is deprecated as an API"

# A stand-in for pkg_resources that warns `text` with `category` on import, as setuptools does, and
# sets a warning filter of its own, as pkg_resources does; it offers no entry point.
PKG_RESOURCES_STAND_IN = """
import warnings

warnings.warn({text!r}, {category}, stacklevel=2)
warnings.filterwarnings("ignore", message="set by the stand-in", category=RuntimeWarning, append=True)


def iter_entry_points(group, name=None):
    return iter(())
"""


def environment_with_pkg_resources(folder, notice):
    """The environment of a subprocess that imports pkg_resources: the installed one when `notice`
    is None, else a stand-in (in `folder`) that warns `notice`, a (text, category name) pair."""
    env = dict(os.environ)
    if notice is not None:
        text, category = notice
        (folder / "pkg_resources.py").write_text(PKG_RESOURCES_STAND_IN.format(text=text, category=category))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), env.get("PYTHONPATH")]))
    return env


# Imports pkg_resources, or `module` (which imports it), under the warning filters set by the
# interpreter's options, and prints the warning filters that the import added.
_IMPORT_AND_LIST_FILTERS = """
import warnings
notice_ignored = {notice_ignored!r}
if notice_ignored:
    for category in (UserWarning, DeprecationWarning):
        warnings.filterwarnings("ignore", message={notice!r}, category=category)
before = list(warnings.filters)
import {module}
import pkg_resources
# The new filters, each with its place among the filters other than the notice's; then the new
# filters of the notice (none stays).
notice = [f for f in warnings.filters if f[1] is not None and f[1].pattern == {notice!r}]
others = [f for f in warnings.filters if f not in notice]
print(repr([(f[0], f[1] and f[1].pattern, f[2].__name__, f[3] and f[3].pattern, f[4], others.index(f))
            for f in others if f not in before]))
print(repr([f for f in notice if f not in before]))
"""


def check_no_notice_on_import(module, options, folder, notice):
    """Imports `module` in a fresh interpreter with the options `options` (such as ("-W", "error")),
    beside the installed pkg_resources (`notice` None) or a stand-in that warns `notice` on import.
    Fails unless the import succeeds with nothing on stderr about the notice and leaves the warning
    filters as a plain import of pkg_resources does that ignores the notice."""
    env = environment_with_pkg_resources(folder, notice)
    expected = run_python(_IMPORT_AND_LIST_FILTERS.format(notice_ignored=True, notice=PKG_RESOURCES_NOTICE,
                                                          module="warnings"), env=env, options=options)
    proc = run_python(_IMPORT_AND_LIST_FILTERS.format(notice_ignored=False, notice=PKG_RESOURCES_NOTICE,
                                                      module=module), env=env, options=options)
    assert PKG_RESOURCES_NOTICE not in proc.stderr, proc.stderr
    assert proc.stdout == expected.stdout
    return proc
