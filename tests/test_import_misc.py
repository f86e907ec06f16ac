"""zelvo.utils.import_utils.misc: import_from_name, on_import, translate_host and str_or_list."""
import collections
import importlib
import inspect
import json
import os.path
import socket
import sys
import types

import pytest

from conftest import run_python
import zelvo.utils.import_utils as import_utils
from zelvo.utils.import_utils import misc
from zelvo.utils.import_utils.misc import import_from_name, on_import, str_or_list, translate_host


def test_namespace_in_order():
    names = [name for name in vars(misc) if not name.startswith("__")]
    assert names == ["socket", "import_module", "import_from_name", "on_import", "translate_host", "str_or_list"]
    assert misc.socket is socket and misc.import_module is importlib.import_module
    assert not hasattr(misc, "__all__")


def test_package_offers_the_helpers():
    assert import_utils.import_from_name is import_from_name
    assert import_utils.on_import is on_import
    from zelvo.utils.import_utils.legacy import LegacyImporter
    assert import_utils.LegacyImporter is LegacyImporter
    assert {"import_from_name", "on_import", "LegacyImporter"} <= set(dir(import_utils))
    with pytest.raises(AttributeError, match="has no attribute 'nothing_here'"):
        import_utils.nothing_here


def test_package_imports_a_module_when_one_of_its_names_is_asked_for():
    run_python("""
        import sys
        import zelvo.utils.import_utils.flex
        assert "zelvo.utils.import_utils.legacy" not in sys.modules
        assert "zelvo.utils.import_utils.misc" not in sys.modules
        from zelvo.utils.import_utils import import_from_name
        assert "zelvo.utils.import_utils.misc" in sys.modules
        assert "zelvo.utils.import_utils.legacy" not in sys.modules
        import zelvo.utils.import_utils as package
        assert package.LegacyImporter.__module__ == "zelvo.utils.import_utils.legacy"
    """)


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A directory on sys.path for small packages written by the tests; forgotten afterwards."""
    monkeypatch.syspath_prepend(str(tmp_path))
    before = set(sys.modules)
    yield tmp_path
    for name in set(sys.modules) - before:
        del sys.modules[name]


def write(root, relative, text):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


# ---- import_from_name -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, expected",
    [
        ("json", json),
        ("os.path", os.path),                       # a module, at the first attempt
        ("os.path.join", os.path.join),             # no module: the attribute of os.path
        ("importlib.reload", importlib.reload),
        ("collections.OrderedDict", collections.OrderedDict),
    ],
)
def test_import_from_name_finds_modules_and_attributes(name, expected):
    assert import_from_name(name) is expected


@pytest.mark.parametrize(
    "name, cause",
    [
        ("nosuchmodule_zelvo", ModuleNotFoundError),   # no dot: the name is imported again
        ("os.nosuch", AttributeError),
        ("nosuchpackage_zelvo.thing", ModuleNotFoundError),
    ],
)
def test_import_from_name_failure_is_chained_to_the_second_attempt(name, cause):
    with pytest.raises(ImportError) as info:
        import_from_name(name)
    exc = info.value
    assert type(exc) is ImportError
    assert str(exc) == f"Failed to import '{name}'"
    assert type(exc.__cause__) is cause and exc.__context__ is exc.__cause__
    # The first attempt's error is dropped for good.
    assert exc.__cause__.__context__ is None and exc.__cause__.__cause__ is None


def test_module_failing_with_its_own_import_error_is_retried_as_an_attribute(package):
    write(package, "zbroken/__init__.py", "")
    write(package, "zbroken/sub.py", "import zelvo_missing_dependency\n")
    with pytest.raises(ImportError, match=r"^Failed to import 'zbroken\.sub'$") as info:
        import_from_name("zbroken.sub")
    assert type(info.value.__cause__) is AttributeError
    assert "zelvo_missing_dependency" not in repr(info.value.__cause__)


@pytest.mark.parametrize(
    "source, error",
    [("raise ValueError('from the module body')\n", ValueError), ("def broken(:\n", SyntaxError)],
)
def test_other_errors_of_the_first_import_propagate_unchanged(package, source, error):
    write(package, "zfailing.py", source)
    with pytest.raises(error) as info:
        import_from_name("zfailing")
    assert info.value.__cause__ is None


def test_other_errors_of_the_second_attempt_propagate_unchanged(package):
    write(package, "zsecond/__init__.py", "def __getattr__(name):\n    raise KeyError(name)\n")
    with pytest.raises(KeyError):
        import_from_name("zsecond.anything")


def test_import_module_is_looked_up_at_each_call(monkeypatch):
    calls = []

    def fake(name):
        calls.append(name)
        if name == "a.b":
            raise ImportError("no module a.b")
        return types.SimpleNamespace(b="found")

    monkeypatch.setattr(misc, "import_module", fake)
    assert import_from_name("a.b") == "found"
    assert calls == ["a.b", "a"]


def test_import_from_name_signature():
    assert str(inspect.signature(import_from_name)) == "(name)"
    assert import_from_name(name="json") is json
    with pytest.raises(TypeError):
        import_from_name()
    with pytest.raises(TypeError):
        import_from_name("json", "os")
    with pytest.raises(TypeError):
        import_from_name(module="json")


# ---- on_import --------------------------------------------------------------------------------------

def test_on_import_runs_the_function_once_and_returns_it():
    calls = []

    @on_import
    def start():
        calls.append("ran")
        return "ignored"

    assert calls == ["ran"]
    assert start.__name__ == "start" and start() == "ignored"


def test_on_import_passes_errors_through():
    class Failure(Exception):
        pass

    def fail():
        raise Failure

    with pytest.raises(Failure):
        on_import(fail)
    with pytest.raises(TypeError):
        on_import(lambda needed: None)


# ---- translate_host ---------------------------------------------------------------------------------

@pytest.mark.parametrize("address", ["127.0.0.1", "10.1.2.3"])
def test_translate_host_gives_an_address_literal_back(address):
    assert translate_host(address) == address


def test_translate_host_resolves_localhost():
    assert translate_host("localhost") in {"127.0.0.1", "::1"}


def test_translate_host_takes_the_first_entry_of_any_family(monkeypatch):
    calls = []

    def getaddrinfo(*args, **kwargs):
        calls.append((args, kwargs))
        return [
            (socket.AF_INET6, socket.SOCK_STREAM, 6, "", ("2001:db8::1", 0, 0, 0)),
            (socket.AF_INET, socket.SOCK_STREAM, 6, "", ("192.0.2.1", 0)),
        ]

    monkeypatch.setattr(misc, "socket", types.SimpleNamespace(getaddrinfo=getaddrinfo))
    assert translate_host("dual.example") == "2001:db8::1"
    assert calls == [(("dual.example", None), {})]


def test_translate_host_passes_resolver_errors_through(monkeypatch):
    def getaddrinfo(host, port):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(misc, "socket", types.SimpleNamespace(getaddrinfo=getaddrinfo))
    with pytest.raises(socket.gaierror):
        translate_host("nowhere.invalid")


# ---- str_or_list ------------------------------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("value", ["a", "", Text("t")])
def test_str_or_list_wraps_text_in_a_new_list(value):
    result = str_or_list(value)
    assert result == [value] and result[0] is value


@pytest.mark.parametrize(
    "value", [["a"], ("a",), None, 3, b"bytes", collections.UserString("u"), {"a": 1}]
)
def test_str_or_list_leaves_everything_else_alone(value):
    assert str_or_list(value) is value
