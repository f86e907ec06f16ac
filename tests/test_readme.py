"""The README's Python examples run as doctests."""
import doctest
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
TEXT = README.read_text(encoding="utf-8")
# (line number of the block's first line, block text) for every ```python block.
BLOCKS = [
    (TEXT.count("\n", 0, match.start(1)), match.group(1))
    for match in re.finditer(r"^```python\n(.*?)^```", TEXT, re.M | re.S)
]


def test_readme_has_python_examples():
    assert BLOCKS


@pytest.mark.parametrize("lineno, block", BLOCKS, ids=[f"line{n + 1}" for n, _ in BLOCKS])
def test_readme_example(lineno, block):
    test = doctest.DocTestParser().get_doctest(block, {}, f"README.md:{lineno + 1}", str(README), lineno)
    assert test.examples, "a python block without >>> examples"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
