"""zelvo.utils.stravex with objects of shapes it did not make: attributes a caller replaced, a caller's
module-level classes, subclasses with their own iteration, and data or schemas nested deeper than a
thread's stack holds.  Each case once crashed the interpreter, so each runs in a fresh interpreter:
the result is what Python's own protocols give, or a Python exception, never a crash.
"""
import pytest

from conftest import run_python

# ---- schemas of And and Or: an ordinary attribute, iterated as Python iterates it --------------------

SCHEMAS = {
    "list": ("[int, str]", "'x'", "'x'"),
    "text": ("'ab'", "'b'", "'b'"),
    "tuple subclass with its own iteration": ("Backwards((str, int))", "'x'", "'x'"),
    "generator": ("(s for s in (int, str))", "'x'", "'x'"),
    "dict": ("{int: 1, str: 2}", "'x'", "'x'"),
    "empty list": ("[]", "'x'", "SchemaError"),
    "not iterable": ("5", "'x'", "TypeError"),
}


@pytest.mark.parametrize("schemas, data, expected", SCHEMAS.values(), ids=SCHEMAS.keys())
def test_or_iterates_whatever_its_schemas_hold(schemas, data, expected):
    proc = run_python(f"""
        from zelvo.utils.exceptions import SchemaError
        from zelvo.utils.stravex import Or, Schema

        class Backwards(tuple):
            def __iter__(self):
                return iter(list(tuple.__iter__(self))[::-1])

        # The Or alone, as a dict value, and as an alternative of another Or.
        for wrap, argument, unwrap in [(lambda o: o, lambda d: d, lambda r: r),
                                       (lambda o: Schema({{"k": o}}), lambda d: {{"k": d}}, lambda r: r["k"]),
                                       (lambda o: Or(float, o), lambda d: d, lambda r: r)]:
            alternatives = Or()
            alternatives.schemas = {schemas}
            try:
                print(repr(unwrap(wrap(alternatives).validate(argument({data}), False))))
            except (SchemaError, TypeError) as exc:
                print(type(exc).__name__)
    """)
    assert proc.stdout.split() == [expected] * 3


AND_SCHEMAS = {
    "list": ("[int, lambda x: x + 1]", "2"),
    "text": ("'a'", "'a'"),            # the data is checked against the literal 'a'
    "tuple subclass with its own iteration": ("Backwards((lambda x: x * 10, lambda x: x + 1))", "20"),
    "generator": ("(s for s in (int, lambda x: x + 1))", "2"),
    "not iterable": ("5", "TypeError"),
}


@pytest.mark.parametrize("schemas, expected", AND_SCHEMAS.values(), ids=AND_SCHEMAS.keys())
def test_and_iterates_whatever_its_schemas_hold(schemas, expected):
    proc = run_python(f"""
        from zelvo.utils.stravex import And, Schema

        class Backwards(tuple):
            def __iter__(self):
                return iter(list(tuple.__iter__(self))[::-1])

        for make in (lambda a: a, lambda a: Schema(a)):
            combined = And()
            combined.schemas = {schemas}
            try:
                print(repr(make(combined).validate("a" if {schemas!r} == "'a'" else 1, False)))
            except TypeError as exc:
                print("TypeError")
    """)
    assert proc.stdout.split() == [expected] * 2


# ---- a caller's ListDict at the module level ----------------------------------------------------------


def test_a_listdict_whose_entries_give_key_paths_as_lists():
    proc = run_python("""
        from zelvo.datastructures import ListDict
        from zelvo.utils import stravex
        from zelvo.utils.stravex import Any, Default, Fallback, Optional, Schema

        class Lists(ListDict):
            def __iter__(self):
                return iter([(list(path), value) for path, value in super().__iter__()])

            def __getitem__(self, index):
                path, value = super().__getitem__(index)
                return [list(path), value]

        stravex.ListDict = Lists
        print(Schema({"a": Default(int, 1)}).validate(None))
        print(Schema({"a": Default(int, 1), "b": {"c": Default(str, "x")}}).validate({"b": {}}))
        print(Schema({Any(): {"p": Default(int, 22)}}).validate({"h": {}}))
        try:
            Schema({"a": Fallback(int, "b"), Optional("b"): int}).validate({"b": 2})
        except TypeError as exc:
            print(exc)   # the set of the fall-backs' own key paths cannot hold lists
    """)
    assert proc.stdout.splitlines() == ["{'a': 1}", "{'b': {'c': 'x'}, 'a': 1}", "{'h': {'p': 22}}",
                                        "unhashable type: 'list'"]


# ---- subclasses that iterate in their own way -----------------------------------------------------------


def test_list_and_path_subclasses_are_read_through_their_own_iteration():
    proc = run_python("""
        from zelvo.utils.stravex import Any, ListOf, Path

        class Shown(list):
            def __iter__(self):
                return iter(["1", "2"])

        class Reordered(Path):
            def __iter__(self):
                return iter(list(tuple.__iter__(self))[::-1])

        print(ListOf(str).validate(Shown([1, 2, 3])))
        print(Reordered(("t", Any())).missing_from([("h", "x")]), Reordered(("t", Any())).is_dynamic())
        print(Reordered(("b", "a")) == Path(("a", "b")), Path(("a", "b")) == Reordered(("b", "a")))
    """)
    assert proc.stdout.splitlines() == ["['1', '2']", "[('h', 't')] True", "True True"]


# ---- nesting deeper than a stack holds ---------------------------------------------------------------------

DEEP = {
    "dict schema and data": ("nest_dicts(SCHEMA_DEPTH, int)", "nest_dicts(SCHEMA_DEPTH, 1)", "validate"),
    "list schemas": ("nest(SCHEMA_DEPTH, ListOf, int)", "nest_lists(SCHEMA_DEPTH, 1)", "validate"),
    "alternatives": ("nest(SCHEMA_DEPTH, lambda s: Or(float, s), int)", "1", "validate"),
    "conjunctions": ("nest(SCHEMA_DEPTH, And, int)", "1", "validate"),
    "schema objects": ("nest(SCHEMA_DEPTH, Schema, int)", "1", "validate"),
    "default along a long key path": ("nest_dicts(6000, Default(int, 1))", "{}", "validate"),
    "default along a long key path, no data": ("nest_dicts(6000, Default(int, 1))", "None", "apply_defaults"),
    "wildcards": ("Path([Any()] * 20000)", "[('k',) * 20000]", "missing_from"),
}
STACKS = {"512 KiB": 512 * 1024, "1 MiB": 1024 * 1024}
LIMITS = {"default limit": None, "limit 10**8": 10**8}


@pytest.mark.parametrize("limit", LIMITS.values(), ids=LIMITS.keys())
@pytest.mark.parametrize("stack", STACKS.values(), ids=STACKS.keys())
@pytest.mark.parametrize("schema, data, method", DEEP.values(), ids=DEEP.keys())
def test_deep_nesting_ends_in_a_result_or_recursion_error(schema, data, method, stack, limit):
    proc = run_python(f"""
        import sys, threading
        from zelvo.utils.stravex import And, Any, Default, ListOf, Or, Path, Schema

        SCHEMA_DEPTH = 100_000

        def nest(depth, wrap, inner):
            for _ in range(depth):
                inner = wrap(inner)
            return inner

        def nest_dicts(depth, inner):
            return nest(depth, lambda value: {{"k": value}}, inner)

        def nest_lists(depth, inner):
            return nest(depth, lambda value: [value], inner)

        # Everything is made and freed on the main thread: the interpreter frees deep data with its
        # own recursion.
        SCHEMA, DATA, KEPT = {schema}, {data}, []
        TARGET = SCHEMA if {method!r} == "missing_from" else Schema(SCHEMA)

        def attempt():
            try:
                KEPT.append(getattr(TARGET, {method!r})(DATA))
                print("result")
            except RecursionError as exc:
                KEPT.append(exc)
                print("RecursionError")

        if {limit!r} is not None:
            sys.setrecursionlimit({limit!r})
        threading.stack_size({stack})
        thread = threading.Thread(target=attempt)
        thread.start()
        thread.join()
    """, check=False)
    assert proc.returncode == 0 and proc.stdout.strip() in ("result", "RecursionError"), proc.stderr[-2000:]
