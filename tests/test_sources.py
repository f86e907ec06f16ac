"""Rules the C++ sources keep, checked by reading them.

The interpreter's raw item and size macros read an object's memory as the named type without
looking at it; a list where a tuple was expected, or a subclass with its own `__iter__`, then crashes
the interpreter.  They belong to the checked helpers of `include/zelvo/`, which test the exact type
first and otherwise take the generic protocol.  Differences between interpreter versions belong to
`include/zelvo/compat.hpp`.
"""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in {".cpp", ".hpp"})
HEADERS = sorted((ROOT / "include" / "zelvo").glob("*.hpp"))

# Raw access: the upper-case accessor macros of the concrete object types, the fast-sequence
# protocol (which reads a list or tuple subclass's storage, bypassing its own methods), the
# borrowed item getters, and casts to a type object of an object nobody checked to be one.
RAW_ACCESS = re.compile(
    r"\bPy(?:Tuple|List|Dict|Set|Unicode|Bytes|ByteArray|Float|Long|Sequence_Fast)_[A-Z][A-Z0-9_]*\b"
    r"|\bPySequence_Fast\w*"
    r"|\bPy(?:List|Tuple)_GetItem\b"
    r"|reinterpret_cast<\s*PyTypeObject\s*\*\s*>"
)
# Constants that share the macros' shape but read nothing.
ALLOWED = {"PyUnicode_1BYTE_KIND", "PyUnicode_2BYTE_KIND", "PyUnicode_4BYTE_KIND"}

VERSION_CHECK = re.compile(r"\bPY_VERSION_HEX\b")


def code_lines(path):
    """(number, line) of every line of `path`, with comments and string literals blanked."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group()), text, flags=re.S)
    for number, line in enumerate(text.splitlines(), 1):
        line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        yield number, line.split("//", 1)[0]


def offences(path, pattern, allowed=()):
    name = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
    return [
        f"{name}:{number}: {match.group()}"
        for number, line in code_lines(path)
        for match in pattern.finditer(line)
        if match.group() not in allowed
    ]


def test_sources_are_found():
    assert any(p.name == "strings.cpp" for p in SOURCES)
    assert any(p.name == "zelvo.hpp" for p in HEADERS)


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT / "src")))
def test_modules_read_objects_through_checked_helpers(path):
    assert offences(path, RAW_ACCESS, ALLOWED) == []


@pytest.mark.parametrize("path", SOURCES + HEADERS, ids=lambda p: str(p.relative_to(ROOT)))
def test_version_checks_live_in_the_compatibility_header(path):
    if path.name == "compat.hpp":
        return
    assert offences(path, VERSION_CHECK) == []


def test_the_pattern_finds_what_it_forbids(tmp_path):
    sample = tmp_path / "sample.cpp"
    sample.write_text(
        "py::handle x = PyTuple_GET_ITEM(t, 0);  // PyList_GET_SIZE in a comment\n"
        'const char *s = "PyList_GET_ITEM in a string";\n'
        "auto *type = reinterpret_cast<PyTypeObject *>(obj);\n"
        "PyObject *items = PySequence_Fast(obj, \"\");\n",
        encoding="utf-8",
    )
    found = [line.split(": ", 1)[1] for line in offences(sample, RAW_ACCESS, ALLOWED)]
    assert found == ["PyTuple_GET_ITEM", "reinterpret_cast<PyTypeObject *>", "PySequence_Fast"]
