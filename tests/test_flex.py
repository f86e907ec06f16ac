"""zelvo.utils.import_utils.flex: FlexImporter loads modules by name, object and file."""
import importlib.machinery
import inspect
import json
import logging
import os
import sys
import types
import uuid

import pytest

from zelvo.utils.import_utils import flex
from zelvo.utils.import_utils.flex import FlexImporter

NOT_FOUND = "failure to load {}.\n> Did you provide a valid file or module name?"


@pytest.fixture
def imports(monkeypatch):
    """sys.path as a copy for the test; the modules that the test adds are forgotten afterwards."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]


@pytest.fixture
def script(tmp_path, imports):
    """Writes a source file with a unique name into its own directory; returns its path."""

    def write(source="", suffix=".py", stem=None):
        directory = tmp_path / uuid.uuid4().hex
        directory.mkdir()
        path = directory / ((stem or f"script_{uuid.uuid4().hex}") + suffix)
        path.write_text(source)
        return path

    return write


def test_namespace_in_order():
    names = [name for name in vars(flex) if not name.startswith("__")]
    assert names == ["os", "sys", "types", "logging", "import_module", "SourceFileLoader", "logger", "FlexImporter"]
    assert flex.SourceFileLoader is importlib.machinery.SourceFileLoader
    assert flex.logger is logging.getLogger("zelvo.utils.import_utils.flex")
    assert not hasattr(flex, "__all__")


def test_class_surface():
    assert FlexImporter.__bases__ == (object,)
    assert [n for n in vars(FlexImporter) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "load", "load_module_from_file",
    ]
    assert "module_prefix" in FlexImporter.__doc__
    assert FlexImporter.load.__doc__.startswith("Load object into module")
    assert FlexImporter.load_module_from_file.__doc__.startswith("load module from file")
    assert FlexImporter.__init__.__doc__ is None
    assert str(inspect.signature(FlexImporter)) == "(module_prefix='')"
    assert str(inspect.signature(FlexImporter.load)) == "(self, obj)"


@pytest.mark.parametrize(
    "args, expected",
    [((), ""), (("",), ""), (("tests",), "tests."), (("tests.",), "tests."), (("a.b",), "a.b."), ((None,), None)],
)
def test_prefix(args, expected):
    assert FlexImporter(*args).module_prefix == expected


# ---- load -------------------------------------------------------------------------------------------

def test_load_by_name_of_a_loaded_module_returns_the_table_entry(monkeypatch, capsys):
    monkeypatch.setattr(flex, "import_module", None)   # nothing is imported
    assert FlexImporter().load("json") is json
    monkeypatch.setitem(sys.modules, "zelvo_none_entry", None)
    assert FlexImporter().load("zelvo_none_entry") is None
    assert capsys.readouterr().out == ""


def test_load_a_module_object_returns_it():
    module = types.ModuleType("not_in_the_table")
    assert FlexImporter().load(module) is module


def test_load_by_name_imports(script, capsys):
    path = script("X = 'imported'\n")
    sys.path.insert(0, str(path.parent))
    module = FlexImporter().load(path.stem)
    assert module.X == "imported" and module is sys.modules[path.stem]
    assert capsys.readouterr().out == ""


def test_load_file_executes_it_each_time_and_prints_the_module(script, capsys):
    path = script("COUNT = globals().get('COUNT', 0) + 1\nimport sys\nSEEN = sys.modules[__name__]\n")
    importer = FlexImporter()
    first = importer.load(str(path))
    assert capsys.readouterr().out == f"{first!r}\n"
    second = importer.load(str(path))
    capsys.readouterr()
    assert first is not second and first.COUNT == 1 and second.COUNT == 1
    assert sys.modules[path.stem] is second and second.SEEN is second


def test_load_uses_an_overridden_file_loader(script, capsys):
    path = script()

    class Recording(FlexImporter):
        def load_module_from_file(self, target):
            self.target = target
            return types.ModuleType("recorded")

    importer = Recording()
    module = importer.load(str(path))
    assert module.__name__ == "recorded" and importer.target == str(path)
    assert "recorded" in capsys.readouterr().out


def test_load_logs_before_and_after(caplog):
    caplog.set_level(logging.DEBUG, logger="zelvo.utils.import_utils.flex")
    FlexImporter().load("json")
    assert [r.getMessage() for r in caplog.records] == ["Loading: json", f"Loaded: {json!r}"]


@pytest.mark.parametrize("name", ["zelvo_no_such_module", "zelvo_no_such.dotted.name", "~/nowhere_zelvo"])
def test_load_missing_module_raises_plain_exception_without_context(imports, name):
    with pytest.raises(Exception) as info:
        FlexImporter().load(name)
    exc = info.value
    assert type(exc) is Exception and str(exc) == NOT_FOUND.format(name)
    assert exc.__cause__ is None and exc.__suppress_context__
    assert isinstance(exc.__context__, ModuleNotFoundError)


def test_load_directory_is_tried_as_a_module_name(tmp_path, imports):
    with pytest.raises(Exception, match="^failure to load "):
        FlexImporter().load(str(tmp_path))


def test_load_module_not_found_inside_a_found_module_is_reported_the_same(script):
    path = script("import zelvo_missing_dependency\n")
    sys.path.insert(0, str(path.parent))
    with pytest.raises(Exception) as info:
        FlexImporter().load(path.stem)
    assert str(info.value) == NOT_FOUND.format(path.stem)


def test_load_other_import_errors_propagate(script):
    path = script("raise ImportError('its own')\n")
    sys.path.insert(0, str(path.parent))
    with pytest.raises(ImportError, match="^its own$"):
        FlexImporter().load(path.stem)


@pytest.mark.parametrize("obj, error", [(["unhashable"], TypeError), ("", ValueError), (".relative", TypeError)])
def test_load_refused_names_propagate(imports, obj, error):
    with pytest.raises(error):
        FlexImporter().load(obj)


# ---- load_module_from_file ---------------------------------------------------------------------------

def test_load_module_from_file_with_prefix(script):
    path = script("NAME = __name__\n")
    module = FlexImporter("pre").load_module_from_file(str(path))
    fullname = "pre." + path.stem
    assert module.__name__ == module.NAME == fullname
    assert sys.modules[fullname] is module
    assert module.__file__ == str(path)
    assert sys.path[-1] == str(path.parent)


def test_load_module_from_file_relative_path_is_made_absolute(script, monkeypatch):
    path = script()
    monkeypatch.chdir(path.parent.parent)
    module = FlexImporter().load_module_from_file(os.path.join(path.parent.name, path.name))
    assert module.__file__ == str(path)


def test_directory_is_appended_once(script):
    path = script()
    sys.path.append(str(path.parent))
    before = list(sys.path)
    FlexImporter().load_module_from_file(str(path))
    assert sys.path == before


@pytest.mark.parametrize(
    "stem, suffix, name",
    [("A.B", ".py", "A.B"), ("S", "", "S"), ("N", ".txt", "N")],
)
def test_module_name_is_the_file_name_without_its_last_extension(script, stem, suffix, name):
    unique = uuid.uuid4().hex
    path = script("X = 1\n", suffix=suffix, stem=f"u{unique}{stem}")
    module = FlexImporter().load_module_from_file(str(path))
    assert module.__name__ == f"u{unique}{name}" and module.X == 1


def test_load_module_from_file_expands_the_home_directory(script, monkeypatch):
    path = script("X = 'home'\n")
    monkeypatch.setenv("HOME", str(path.parent))
    module = FlexImporter().load_module_from_file("~/" + path.name)
    assert module.X == "home" and module.__file__ == str(path)


def test_new_module_has_nothing_but_its_file_before_it_runs(script):
    path = script("SEEN = (__loader__, __spec__, __package__, __file__)\n")
    module = FlexImporter().load_module_from_file(str(path))
    loader, spec, package, file = module.SEEN
    assert spec is None and file == str(path)
    assert package is None


@pytest.mark.parametrize("source, error", [("raise KeyError('boom')\n", KeyError), ("def (:\n", SyntaxError)])
def test_failing_file_leaves_no_module_behind(script, source, error):
    path = script(source)
    with pytest.raises(error):
        FlexImporter().load(str(path))
    assert path.stem not in sys.modules
    assert str(path.parent) in sys.path        # the directory stays


def test_failing_file_restores_the_entry_it_replaced(script, monkeypatch):
    path = script("raise RuntimeError('half done')\n")
    earlier = types.ModuleType(path.stem)
    monkeypatch.setitem(sys.modules, path.stem, earlier)
    with pytest.raises(RuntimeError, match="half done"):
        FlexImporter().load_module_from_file(str(path))
    assert sys.modules[path.stem] is earlier


def test_failing_file_is_not_served_later_as_loaded(script):
    path = script("PARTLY = True\nraise RuntimeError\n")
    with pytest.raises(RuntimeError):
        FlexImporter().load(str(path))
    sys.path.remove(str(path.parent))
    with pytest.raises(Exception, match="^failure to load "):
        FlexImporter().load(path.stem)


def test_missing_file_propagates_the_loaders_error(tmp_path, imports):
    with pytest.raises(FileNotFoundError):
        FlexImporter().load_module_from_file(str(tmp_path / "absent.py"))
    assert "absent" not in sys.modules


def test_none_prefix_fails_on_a_file(script):
    with pytest.raises(TypeError):
        FlexImporter(None).load_module_from_file(str(script()))
