"""The README's Python examples run as doctests, each block in a fresh interpreter as a reader would
type it: it prints what it shows and nothing else (no warning, no log line on stderr). The whole
file also runs as `python -m doctest README.md` does, where an example's expected output ends only
at a blank line or the next prompt (so a closing fence right after the output would be part of it)."""
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import run_python

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
TEXT = README.read_text(encoding="utf-8")
# (line number of the block's first line, block text) for every ```python block.
BLOCKS = [
    (TEXT.count("\n", 0, match.start(1)), match.group(1))
    for match in re.finditer(r"^```python\n(.*?)^```", TEXT, re.M | re.S)
]

RUN_BLOCK = """
import doctest, sys

test = doctest.DocTestParser().get_doctest({block!r}, {{}}, {name!r}, {path!r}, {lineno})
if not test.examples:
    sys.exit("a python block without >>> examples")
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
runner.run(test, out=sys.stdout.write)
sys.exit(1 if runner.failures else 0)
"""


def test_readme_has_python_examples():
    assert BLOCKS


@pytest.mark.parametrize("lineno, block", BLOCKS, ids=[f"line{n + 1}" for n, _ in BLOCKS])
def test_readme_example(lineno, block):
    proc = run_python(RUN_BLOCK.format(block=block, name=f"README.md:{lineno + 1}", path=str(README), lineno=lineno),
                      check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""


def test_readme_runs_under_python_m_doctest():
    proc = subprocess.run([sys.executable, "-m", "doctest", README.name], cwd=README.parent,
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", ""), proc.stdout + proc.stderr
