"""The start-up protocol, checked for every extension module of the package.

Tests that could leave the process in a strange state run in a fresh interpreter.
"""
import importlib
import importlib.util
import inspect
import sys
import types

import pytest

from conftest import extension_modules, run_python

MODULES = extension_modules()


def test_modules_are_discovered():
    assert "zelvo.utils.strings" in MODULES


@pytest.fixture(params=MODULES)
def name(request):
    return request.param


def test_import_gives_the_registered_module(name):
    module = importlib.import_module(name)
    assert sys.modules[name] is module
    assert module.__name__ == name
    assert module.__spec__.name == name
    assert module.__file__ == module.__spec__.origin
    assert module.__loader__ is module.__spec__.loader
    assert module.__package__ == name.rpartition(".")[0]


def test_repeated_create_returns_the_same_object_and_exec_is_a_no_op(name):
    module = importlib.import_module(name)
    spec = importlib.util.find_spec(name)
    assert spec.loader.create_module(spec) is module
    before = dict(vars(module))
    spec.loader.exec_module(module)
    after = vars(module)
    assert before.keys() == after.keys()
    assert all(after[key] is value for key, value in before.items())


def test_only_the_first_module_object_can_be_executed(name):
    run_python(f"""
        import importlib, importlib.util, sys
        name = {name!r}
        spec = importlib.util.find_spec(name)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        assert name not in sys.modules
        spec.loader.exec_module(first)
        assert sys.modules[name] is first          # registered itself
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            assert name in str(exc), exc
        else:
            raise AssertionError("second exec succeeded")
        spec.loader.exec_module(first)             # repeated exec: no-op
        assert importlib.util.module_from_spec(spec) is first
        assert importlib.import_module(name) is first
    """)


def test_existing_sys_modules_entry_is_left_alone(name):
    run_python(f"""
        import importlib.util, sys
        name = {name!r}
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        placeholder = object()
        sys.modules[name] = placeholder
        spec.loader.exec_module(module)
        assert sys.modules[name] is placeholder
    """)


def test_failing_body_keeps_nothing(name):
    run_python(f"""
        import builtins, importlib, importlib.util, sys
        name = {name!r}
        spec = importlib.util.find_spec(name)
        real_import = builtins.__import__

        def poisoned(*args, **kwargs):
            raise ImportError("poisoned by the test")

        # Through the import system ...
        builtins.__import__ = poisoned
        try:
            importlib.import_module(name)
        except ImportError as exc:
            assert str(exc) == "poisoned by the test", exc
        else:
            raise AssertionError("import succeeded")
        finally:
            builtins.__import__ = real_import
        assert name not in sys.modules

        # ... and by hand, where the module registers itself.
        failed = importlib.util.module_from_spec(spec)
        builtins.__import__ = poisoned
        try:
            spec.loader.exec_module(failed)
        except ImportError:
            pass
        else:
            raise AssertionError("exec succeeded")
        finally:
            builtins.__import__ = real_import
        assert name not in sys.modules

        module = importlib.import_module(name)
        assert module is not failed
        assert sys.modules[name] is module
        assert importlib.util.module_from_spec(spec) is module
    """)


def test_version_mismatch_only_warns(name):
    run_python(f"""
        import importlib, sys, warnings
        name = {name!r}
        importlib.import_module(name.rpartition(".")[0])
        real = sys.version_info

        class Skewed(tuple):
            # Reads as another major.minor by index and by name; compares as the real version.
            def __getitem__(self, index):
                if index in (0, 1):
                    return (real[0], real[1] + 1)[index]
                return tuple.__getitem__(self, index)

            # Named fields, for modules that the body imports (pkg_resources reads them).
            major = property(lambda self: self[0])
            minor = property(lambda self: self[1])
            micro = property(lambda self: self[2])
            releaselevel = property(lambda self: self[3])
            serial = property(lambda self: self[4])

        sys.version_info = Skewed(real)
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                module = importlib.import_module(name)
        finally:
            sys.version_info = real
        mine = [w for w in caught if name in str(w.message)]
        assert len(mine) == 1, [str(w.message) for w in caught]
        assert mine[0].category is RuntimeWarning
        assert sys.modules[name] is module
    """)


def test_no_warning_on_the_interpreter_it_was_built_for(name):
    run_python(f"""
        import importlib, warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            importlib.import_module({name!r})
    """)


def test_second_interpreter_gets_import_error(name):
    inner = (
        f"try:\n"
        f"    import {name}\n"
        f"except ImportError as exc:\n"
        f"    message = str(exc)\n"
        f"else:\n"
        f"    raise AssertionError('imported in a second interpreter')\n"
        f"if {name!r} not in message or 'interpreter' not in message:\n"
        f"    raise AssertionError(message)\n"
    )
    run_python(f"""
        import importlib
        import sys
        # An interpreter that shares the main one's settings, so that the module's own refusal is
        # what answers (an isolated one would be refused by the interpreter before the module runs).
        try:
            import _interpreters as interpreters          # 3.13
            make = lambda: interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters     # 3.10 to 3.12
            make = (lambda: interpreters.create(isolated=False)) if sys.version_info >= (3, 12) else interpreters.create
        importlib.import_module({name!r})
        interp = make()
        try:
            failure = interpreters.run_string(interp, {inner!r})
            if failure is not None:                       # 3.13 reports instead of raising
                raise AssertionError(getattr(failure, "formatted", failure))
        finally:
            interpreters.destroy(interp)
    """)


def subinterpreter_module():
    """The interpreter's own module that makes sub-interpreters, by the name this version gives it."""
    for candidate in ("_interpreters", "_xxsubinterpreters"):  # 3.13; 3.10 to 3.12
        try:
            __import__(candidate)
        except ImportError:
            continue
        return candidate
    return None


@pytest.mark.skipif(subinterpreter_module() is None, reason="this interpreter offers no sub-interpreters")
def test_main_interpreter_after_a_sub_interpreter_is_told_what_happened(name):
    proc = run_python(f"""
        import sys
        import {subinterpreter_module()} as interpreters
        # One that shares the main one's settings, so that the module itself is what answers.
        if sys.version_info >= (3, 13):
            interp = interpreters.create("legacy")
        elif sys.version_info >= (3, 12):
            interp = interpreters.create(isolated=False)
        else:
            interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import {name}")
            if failure is not None:                       # 3.13 reports instead of raising
                raise AssertionError(getattr(failure, "formatted", failure))
        finally:
            interpreters.destroy(interp)
        try:
            import {name}
        except ImportError as exc:
            print(exc)
        else:
            raise AssertionError("imported in a second interpreter")
    """)
    message = proc.stdout.strip()
    # The module, or the first module of the package that it imports, says what happened.
    assert message.startswith("module zelvo.utils.") and "finalised" not in message
    assert message.endswith(" was loaded first in a sub-interpreter, and it cannot be loaded in more than one interpreter")


# Every field of a code object that a compiled `def` fixes (the line table and the exception table
# only exist from 3.11 on).
CODE_FIELDS = ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_varnames", "co_flags",
               "co_name", "co_filename", "co_firstlineno", "co_code", "co_consts", "co_names", "co_freevars",
               "co_cellvars", "co_stacksize", *(["co_qualname", "co_exceptiontable", "co_linetable"]
                                                if sys.version_info >= (3, 11) else ["co_lnotab"])]


def our_functions(namespace, depth=0):
    """The functions of a module or class made by the module (methods of its classes included, and
    the functions inside their class methods, static methods and properties)."""
    for value in list(vars(namespace).values()):
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            yield from (f for f in (value.fget, value.fset, value.fdel) if f is not None and is_ours(f))
        elif is_ours(value):
            yield value
        elif isinstance(value, type) and depth < 2 and value.__module__.startswith("zelvo"):
            yield from our_functions(value, depth + 1)


def is_ours(value):
    return type(value).__name__ == "function" and type(value) is not types.FunctionType and hasattr(value, "__code__")


def test_functions_are_what_compiling_their_def_gives(name):
    """Functions are made without compiling where their signatures allow: the result must be the same."""
    module = importlib.import_module(name)
    for function in our_functions(module):
        code = function.__code__
        made = {}
        body = "yield" if code.co_flags & inspect.CO_GENERATOR else "pass"  # a generator function's def yields
        source = f"def {code.co_name}{inspect.signature(function)}:\n    {body}\n"
        exec(compile(source, code.co_filename, "exec"), dict(vars(module)), made)
        twin = made[code.co_name]
        twin_code = twin.__code__
        if sys.version_info >= (3, 11):  # a def in a class body has the qualified name of its place
            twin_code = twin_code.replace(co_qualname=function.__qualname__)
        for field in CODE_FIELDS:
            assert getattr(code, field) == getattr(twin_code, field), (function.__qualname__, field)
        assert code == twin_code
        assert function.__defaults__ == twin.__defaults__ and function.__kwdefaults__ == twin.__kwdefaults__
        assert function.__annotations__ == twin.__annotations__, function.__qualname__


def test_a_module_imports_only_the_framework_modules_it_uses():
    run_python("""
        import sys
        import zelvo.utils.objects, zelvo.utils.xferkit.plugins.localhost.ftp.xferkit
        assert "zelvo.datastructures.listdict" not in sys.modules
        import zelvo.datastructures
        assert "ListDict" in dir(zelvo.datastructures)
        from zelvo.datastructures import ListDict
        assert ListDict.__module__ == "zelvo.datastructures.listdict"
        from zelvo.utils import stravex
        assert stravex.ListDict is ListDict is zelvo.datastructures.ListDict
        try:
            zelvo.datastructures.Missing
        except AttributeError as exc:
            assert str(exc) == "module 'zelvo.datastructures' has no attribute 'Missing'", exc
        else:
            raise AssertionError("no AttributeError")
    """)
