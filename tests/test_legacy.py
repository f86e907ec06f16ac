"""zelvo.utils.import_utils.legacy: the legacy-name import hook (LegacyImporter, LegacyLoader).

The hook's rules are process-wide class attributes that only grow, so the unit tests work on a
subclass with rules of its own and on a stand-in `sys`; imports through the real hook run in a
fresh interpreter.
"""
import importlib.abc
import importlib.machinery
import importlib.util
import inspect
import logging
import sys
import types

import pytest

from conftest import run_python
from zelvo.utils.import_utils import legacy
from zelvo.utils.import_utils.legacy import LegacyImporter, LegacyLoader

REGISTER_MESSAGE = (
    "Must supply two functions to register: \n  - one to translate from legacy to modern\n"
    "  - one to translate from modern to legacy\nGot: {}"
)


@pytest.fixture
def importer(monkeypatch):
    """A hook class with empty rules of its own, which the loader also uses."""

    class Importer(LegacyImporter):
        _importmap = {}
        _reverse_importmap = {}
        _custom_translators = []
        _custom_reverse_translators = []

    monkeypatch.setattr(legacy, "LegacyImporter", Importer)
    return Importer


def state(importer):
    return (
        dict(importer._importmap), dict(importer._reverse_importmap),
        list(importer._custom_translators), list(importer._custom_reverse_translators),
    )


# ---- The module and its classes ---------------------------------------------------------------------

def test_namespace_in_order():
    names = [name for name in vars(legacy) if not name.startswith("__")]
    assert names == [
        "sys", "logging", "find_spec", "Loader", "MetaPathFinder", "ModuleSpec", "logger",
        "LegacyLoader", "LegacyImporter",
    ]
    assert legacy.find_spec is importlib.util.find_spec
    assert legacy.logger is logging.getLogger("zelvo.utils.import_utils.legacy")


def test_classes_and_their_members():
    assert LegacyImporter.__bases__ == (importlib.abc.MetaPathFinder,)
    assert LegacyLoader.__bases__ == (importlib.abc.Loader,)
    members = [n for n in vars(LegacyImporter) if not n.startswith("__") and n != "_abc_impl"]
    assert members == [
        "_importmap", "_reverse_importmap", "_custom_translators", "_custom_reverse_translators",
        "translate", "reverse_translate", "register", "find_spec", "invalidate_caches", "install",
    ]
    assert [n for n in vars(LegacyLoader) if n in ("__init__", "exec_module", "create_module")] == [
        "__init__", "exec_module", "create_module",
    ]
    for name in ("translate", "reverse_translate", "register", "find_spec", "invalidate_caches", "install"):
        assert isinstance(vars(LegacyImporter)[name], classmethod)
    # Nothing is registered when the module is imported.
    assert type(LegacyImporter._importmap) is dict and type(LegacyImporter._custom_translators) is list


def test_docstrings():
    assert LegacyLoader.__doc__ == (
        "LegacyLoader\n\n    Import Loader, ditches the old module creation process and replaces it\n"
        "    with actual new module\n    "
    )
    assert LegacyImporter.translate.__doc__ == "translates an old import string to a new import string"
    assert LegacyImporter.reverse_translate.__doc__ == "translates a new import string to an old import string"
    assert LegacyImporter.register.__doc__.startswith("registers a new import mapping")
    assert "from legacy.package.path import X" in LegacyImporter.__doc__
    for method in (LegacyImporter.find_spec, LegacyImporter.invalidate_caches, LegacyImporter.install,
                   LegacyLoader.exec_module, LegacyLoader.create_module):
        assert method.__doc__ == "undocumented, do not use"
    assert LegacyLoader.__init__.__doc__ is None


def test_signatures():
    assert str(inspect.signature(LegacyImporter.find_spec)) == "(name, path=None, target=None)"
    assert str(inspect.signature(LegacyImporter.register)) == "(*args, **kwargs)"
    assert str(inspect.signature(LegacyLoader)) == "(module_name)"


# ---- Translation ------------------------------------------------------------------------------------

def test_no_rules_translate_nothing(importer):
    assert importer.translate("kest.utils") is None
    assert importer.reverse_translate("zelvo.utils") is None
    assert importer.find_spec("kest.utils") is None


@pytest.mark.parametrize(
    "name, expected",
    [
        ("kest", "zelvo"),                        # the exact key
        ("kest.utils", "zelvo.utils"),            # a prefix followed by "."
        ("kest.kest.x", "zelvo.kest.x"),          # one replacement, at the front
        ("kestrel.x", None),                      # the key must be followed by a dot
        ("other", None),
    ],
)
def test_translate_by_key_and_prefix(importer, name, expected):
    importer.register(kest="zelvo")
    assert importer.translate(name) == expected


@pytest.mark.parametrize(
    "name, expected",
    [
        ("zelvo", "kest"),
        ("zelvo.utils.strings", "kest.utils.strings"),
        ("zelvos", None),
    ],
)
def test_reverse_translate_mirrors_the_registration(importer, name, expected):
    importer.register(kest="zelvo")
    assert importer.reverse_translate(name) == expected


def test_first_prefix_in_insertion_order_wins_and_exact_key_comes_first(importer):
    importer.register(**{"kest": "zelvo", "kest.utils": "special.utils"})
    assert importer.translate("kest.utils.strings") == "zelvo.utils.strings"  # not the longer key
    assert importer.translate("kest.utils") == "special.utils"                # exact key first


def test_translators_are_asked_in_order_after_the_maps(importer):
    asked = []

    def first(name):
        asked.append(("first", name))
        return "" if name == "empty" else None

    def second(name):
        asked.append(("second", name))
        return "by.second"

    importer.register(first, lambda name: None)
    importer.register(second, lambda name: None)
    importer.register(kest="zelvo")
    assert importer.translate("kest.x") == "zelvo.x" and asked == []          # a map key applies
    assert importer.translate("empty") == "" and asked == [("first", "empty")]  # a false answer counts
    asked.clear()
    assert importer.translate("else") == "by.second"
    assert asked == [("first", "else"), ("second", "else")]


def test_translator_errors_propagate(importer):
    def broken(name):
        raise LookupError(name)

    importer.register(broken, broken)
    with pytest.raises(LookupError):
        importer.translate("x")
    with pytest.raises(LookupError):
        importer.reverse_translate("x")


def test_str_subclass_names_translate_like_text(importer):
    class Name(str):
        pass

    importer.register(kest="zelvo")
    assert importer.translate(Name("kest.utils")) == "zelvo.utils"


# ---- Registration -----------------------------------------------------------------------------------

def translator(name):
    return None


@pytest.mark.parametrize(
    "args, context",
    [
        ((translator,), ValueError),                               # not enough values to unpack
        ((translator, translator, translator), ValueError),        # too many values to unpack
        ((translator, "zelvo"), AssertionError),                   # not callable
        (("kest", translator), AssertionError),
    ],
)
def test_register_refuses_anything_but_two_callables(importer, args, context):
    importer.register(a="b")
    before = state(importer)
    with pytest.raises(ValueError) as info:
        importer.register(*args, c="d")
    exc = info.value
    assert str(exc) == REGISTER_MESSAGE.format(repr(args))
    assert type(exc.__context__) is context and exc.__cause__ is None and not exc.__suppress_context__
    assert state(importer) == before          # keyword pairs of the call are not applied either


def test_register_error_context_inside_a_callers_except_block(importer):
    try:
        raise KeyError("being handled")
    except KeyError:
        with pytest.raises(ValueError) as info:
            importer.register(translator)
    assert type(info.value.__context__) is ValueError
    assert str(info.value.__context__) == "not enough values to unpack (expected 2, got 1)"


def test_register_two_callables_and_keywords_in_one_call(importer):
    def forward(name):
        return None

    def backward(name):
        return None

    assert importer.register(forward, backward, a="b") is None
    assert state(importer) == ({"a": "b"}, {"b": "a"}, [forward], [backward])


def test_register_without_arguments_changes_nothing(importer):
    importer.register()
    assert state(importer) == ({}, {}, [], [])


def test_register_last_legacy_name_wins_in_reverse_and_old_reverse_entries_stay(importer):
    importer.register(**{"kest.a": "zelvo.b", "kest.c": "zelvo.b"})
    assert importer._importmap == {"kest.a": "zelvo.b", "kest.c": "zelvo.b"}
    assert importer._reverse_importmap == {"zelvo.b": "kest.c"}
    importer.register(**{"kest.a": "zelvo.new"})
    assert list(importer._importmap) == ["kest.a", "kest.c"]     # keeps its place
    assert importer._reverse_importmap == {"zelvo.b": "kest.c", "zelvo.new": "kest.a"}


def test_register_unhashable_value_fails_after_the_forward_map(importer):
    with pytest.raises(TypeError):
        importer.register(a="b", c=["unhashable"])
    assert importer._importmap == {"a": "b", "c": ["unhashable"]}
    assert importer._reverse_importmap == {}


def test_subclass_without_own_rules_shares_the_containers(importer):
    class Child(importer):
        pass

    Child.register(kest="zelvo")
    assert importer.translate("kest") == "zelvo"


# ---- install ----------------------------------------------------------------------------------------

@pytest.fixture
def fake_sys(monkeypatch):
    fake = types.SimpleNamespace(meta_path=[object()], modules={})
    monkeypatch.setattr(legacy, "sys", fake)
    return fake


def test_install_puts_the_class_first_once(importer, fake_sys):
    other = fake_sys.meta_path[0]
    importer.install()
    importer.install()
    assert fake_sys.meta_path == [importer, other]


def test_install_leaves_the_class_where_it_is(importer, fake_sys):
    fake_sys.meta_path.append(importer)
    importer.install()
    assert fake_sys.meta_path[1] is importer and len(fake_sys.meta_path) == 2


def test_install_tests_membership_by_equality(importer, fake_sys):
    class Greedy:
        def __eq__(self, other):
            return True

    fake_sys.meta_path[:] = [Greedy()]
    importer.install()          # an entry equal to the class counts as the class
    assert len(fake_sys.meta_path) == 1


def test_invalidate_caches_does_nothing(importer):
    assert importer.invalidate_caches() is None
    importlib.invalidate_caches()


# ---- find_spec and the loader -----------------------------------------------------------------------

@pytest.mark.parametrize("path, target", [(None, None), (["somewhere"], types.ModuleType("t"))])
def test_find_spec_for_an_existing_current_module(importer, path, target):
    importer.register(kest="zelvo")
    spec = importer.find_spec("kest.utils.strings", path, target)
    assert spec.name == "kest.utils.strings"
    assert type(spec.loader) is LegacyLoader and spec.loader._module_name == "zelvo.utils.strings"
    assert spec.origin is None and spec.submodule_search_locations is None


def test_find_spec_declines_a_missing_current_module(importer):
    importer.register(kest="zelvo")
    assert importer.find_spec("kest.nosuchmodule") is None


def test_find_spec_passes_errors_of_the_interpreters_find_spec(importer, monkeypatch):
    importer.register(kest="zelvo_nosuchpackage")
    with pytest.raises(ModuleNotFoundError):
        importer.find_spec("kest.sub")
    monkeypatch.setitem(sys.modules, "zelvo_without_spec", types.ModuleType("zelvo_without_spec"))
    sys.modules["zelvo_without_spec"].__spec__ = None
    importer.register(without="zelvo_without_spec")
    with pytest.raises(ValueError):
        importer.find_spec("without")


def test_create_module_imports_the_current_module_and_returns_none():
    run_python("""
        import sys
        from zelvo.utils.import_utils.legacy import LegacyLoader
        assert "json" not in sys.modules
        assert LegacyLoader("json").create_module(None) is None
        assert "json" in sys.modules
    """)


def test_exec_module_aliases_every_reverse_translated_entry(importer, fake_sys):
    current, parent, unrelated = (types.ModuleType(n) for n in ("zelvo.utils", "zelvo", "other"))
    fake_sys.modules.update({
        "zelvo": parent, "zelvo.utils": current, "zelvo.none": None, "other": unrelated,
        "kest.utils": "overwritten", "kest.x": "kept",
    })
    importer.register(kest="zelvo")
    legacy_module = types.ModuleType("kest.utils")
    assert LegacyLoader("zelvo.utils").exec_module(legacy_module) is None
    assert fake_sys.modules == {
        "zelvo": parent, "zelvo.utils": current, "zelvo.none": None, "other": unrelated,
        "kest.utils": current, "kest.x": "kept", "kest": parent, "kest.none": None,
    }
    assert legacy_module.__name__ == "kest.utils"


def test_exec_module_without_the_current_module_raises_key_error(importer, fake_sys):
    with pytest.raises(KeyError):
        LegacyLoader("zelvo.gone").exec_module(types.ModuleType("kest.gone"))


def test_loader_subclass(importer):
    class Verbose(LegacyLoader):
        def __init__(self, module_name):
            super().__init__(module_name)
            self.created = True

    loader = Verbose("zelvo")
    assert loader._module_name == "zelvo" and loader.created


# ---- Imports through the installed hook -------------------------------------------------------------

def test_legacy_import_serves_the_current_modules(tmp_path):
    (tmp_path / "newpkg").mkdir()
    (tmp_path / "newpkg" / "__init__.py").write_text("VALUE = 'new'\n")
    (tmp_path / "newpkg" / "sub.py").write_text("X = 42\n")
    run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        from zelvo.utils.import_utils import LegacyImporter
        LegacyImporter.register(kest="zelvo", oldpkg="newpkg")
        LegacyImporter.install()
        assert sys.meta_path[0] is LegacyImporter

        import kest.utils.strings
        import zelvo, zelvo.utils, zelvo.utils.strings
        assert sys.modules["kest"] is zelvo
        assert sys.modules["kest.utils"] is zelvo.utils
        assert sys.modules["kest.utils.strings"] is zelvo.utils.strings
        assert kest.utils.strings is zelvo.utils.strings
        assert kest.utils.strings.__name__ == "zelvo.utils.strings"
        from kest.utils.strings import wrap_split
        assert wrap_split is zelvo.utils.strings.wrap_split

        from oldpkg.sub import X
        import newpkg.sub
        assert X == 42 and sys.modules["oldpkg.sub"] is newpkg.sub and sys.modules["oldpkg"] is newpkg

        try:
            import kest.nosuchmodule
        except ModuleNotFoundError as exc:
            assert exc.name == "kest.nosuchmodule", exc.name
        else:
            raise AssertionError("imported a missing module")
    """)


def test_modules_loaded_before_are_aliased_at_the_first_legacy_import():
    run_python("""
        import sys
        import zelvo.utils.dicts
        from zelvo.utils.import_utils import LegacyImporter
        LegacyImporter.register(kest="zelvo")
        LegacyImporter.install()
        assert "kest.utils.dicts" not in sys.modules
        import kest
        assert sys.modules["kest.utils.dicts"] is zelvo.utils.dicts
        assert sys.modules["kest.utils.import_utils.legacy"] is sys.modules["zelvo.utils.import_utils.legacy"]
    """)


@pytest.mark.parametrize("stack_size", [None, 512 * 1024, 1024 * 1024], ids=["main", "512 KiB", "1 MiB"])
def test_translation_cycle_ends_in_recursion_error_not_a_crash(stack_size):
    proc = run_python(f"""
        import sys, threading
        from zelvo.utils.import_utils import LegacyImporter

        def swap(name):
            head, _, rest = name.partition(".")
            other = {{"ping": "pong", "pong": "ping"}}.get(head)
            return other and ".".join(filter(None, (other, rest)))

        def run():
            for limit in (sys.getrecursionlimit(), 100_000, 10**8):   # far beyond what a C stack holds
                sys.setrecursionlimit(limit)
                try:
                    import ping.sub
                except RecursionError:
                    pass
                else:
                    raise AssertionError("a cycle of translations imported something")
            print("ok")

        LegacyImporter.register(swap, lambda name: None)
        LegacyImporter.install()
        if {stack_size!r} is None:
            run()
        else:
            threading.stack_size({stack_size!r})
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
    """)
    assert proc.stdout.strip() == "ok"
