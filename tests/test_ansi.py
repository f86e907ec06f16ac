"""zelvo.utils.ansi: removal of ANSI control sequences."""
import inspect
import re

import pytest

from zelvo.utils import ansi
from zelvo.utils.ansi import ESCAPE_SEQUENCE, escape

ESC = "\x1b"
CSI8 = "\x9b"


def test_module_binds_its_names_in_order():
    names = [n for n in vars(ansi) if not n.startswith("__")]
    assert names == ["re", "ESCAPE_SEQUENCE", "escape"]
    assert ansi.re is re


def test_pattern_is_the_documented_expression():
    assert ESCAPE_SEQUENCE.pattern == r"(\x9B|\x1B\[)[0-?]*[ -\/]*[@-~]"
    assert len(ESCAPE_SEQUENCE.pattern) == 31
    assert ESCAPE_SEQUENCE.flags == re.compile("").flags  # no flags of its own
    assert ESCAPE_SEQUENCE.groups == 1


@pytest.mark.parametrize(
    "line, expected",
    [
        (f"{ESC}[31mred{ESC}[0m", "red"),
        (f"{ESC}[1;32mOK", "OK"),
        (f"{ESC}[?25l{ESC}[2J{ESC}[Kscreen", "screen"),  # hide cursor, erase display, erase line
        (f"{CSI8}0mplain", "plain"),
        (f"{ESC}[abc", "bc"),  # a letter right after the introducer is the final character
        (f"a{ESC}[1;2 !@b", "ab"),  # parameters, intermediates, final
        (f"{ESC}]0;title\x07", f"{ESC}]0;title\x07"),  # operating-system command: untouched
        (f"{ESC}(B", f"{ESC}(B"),  # character-set selection: untouched
        (f"lone {ESC} escape", f"lone {ESC} escape"),
        (f"cut {ESC}[31", f"cut {ESC}[31"),  # no final character at the end
        (f"{ESC}[31\nnext", f"{ESC}[31\nnext"),  # a line feed is no final character
        ("no sequences here", "no sequences here"),
        ("", ""),
        (f"{ESC}[0m{ESC}[0m", ""),  # adjacent sequences, matched one after the other
    ],
)
def test_escape(line, expected):
    assert escape(line) == expected
    assert escape(line=line) == expected


@pytest.mark.parametrize("line", [b"\x1b[0m", 5, None])
def test_escape_refuses_what_is_not_text(line):
    with pytest.raises(TypeError):
        escape(line)


def test_escape_looks_the_pattern_up_at_each_call(monkeypatch):
    monkeypatch.setattr(ansi, "ESCAPE_SEQUENCE", re.compile("x"))
    assert escape("xax") == "a"


def test_escape_signature_and_docstring():
    assert str(inspect.signature(escape)) == "(line)"
    assert escape.__doc__ == "\n    escape ansi by removing escape sequences. \n    "
    with pytest.raises(TypeError, match=r"escape\(\) missing 1 required positional argument: 'line'"):
        escape()
