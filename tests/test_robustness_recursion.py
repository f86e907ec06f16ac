"""Deep recursion and errors raised close to the recursion limit end in RecursionError (or the
normal result, where a function's own rules swallow exceptions), never in a crash.

Every case runs in a fresh interpreter: the faults these tests catch crashed the process, and the
first error raised inside the modules in a process matters.
"""
import textwrap

import pytest

from conftest import run_python

# ---- Deep data through a rebound recursive helper -----------------------------------------------

DEPTH = 300_000

# name: (module, a wrapper with the helper's own signature that calls the original, arguments)
HELPERS = {
    "recursive_update": (
        "dicts",
        "def wrapper(a, b, *, list_extend=False):\n    return original(a, b, list_extend=list_extend)",
        "({}, nest(dict))",
    ),
    "recursive_setdefault": ("dicts", "def wrapper(a, b):\n    return original(a, b)", "(nest(dict), nest(dict))"),
    "recursive_cast": ("dicts", "def wrapper(d, type_):\n    return original(d, type_)", "(nest(dict), dict)"),
    "enforce_max_key_value_length": (
        "dicts",
        "def wrapper(dict_to_check, max_key_length=40, max_value_length=512):\n"
        "    return original(dict_to_check, max_key_length, max_value_length)",
        "(nest(dict),)",
    ),
    "location_deepcopy": ("locations", "def wrapper(d):\n    return original(d)", "(nest(locations.Location),)"),
    "recursive_location_update": (
        "locations",
        "def wrapper(data, new_data, locations, new_locations, list_extend=False):\n"
        "    return original(data, new_data, locations, new_locations, list_extend=list_extend)",
        "(nest(dict), nest(dict), nest(dict), nest(dict))",
    ),
    "recursive_location_setdefault": (
        "locations",
        "def wrapper(data, new_data, locations, new_locations):\n"
        "    return original(data, new_data, locations, new_locations)",
        "(nest(dict), nest(dict), nest(dict), nest(dict))",
    ),
}


# "main" runs on the main thread's stack (8 MiB by default).  "small stack" runs on a thread of
# 512 KiB: with the limit raised to 10**8 the interpreter's own limit never triggers there, and
# since 3.12 the interpreter's C-level recursion counter does not scale with the stack size either,
# so only a guard that measures the C stack keeps the thread alive.
@pytest.mark.parametrize("where", ["main", "small stack"])
@pytest.mark.parametrize("name", list(HELPERS))
def test_rebound_helper_on_deep_data_ends_in_recursion_error(name, where):
    module, wrapper, arguments = HELPERS[name]
    proc = run_python(f"""
        import sys, threading
        from zelvo.utils import dicts, locations

        def nest(cls):
            root = current = cls()
            for _ in range({DEPTH}):
                child = cls()
                current["k"] = child
                current = child
            return root

        module = {module}
        original = module.{name}
{textwrap.indent(wrapper, " " * 8)}
        module.{name} = wrapper
        arguments = {arguments}
        sys.setrecursionlimit(10**8)

        def run():
            try:
                wrapper(*arguments)
            except RecursionError:
                print("RecursionError")
            else:
                print("result")

        if {where!r} == "main":
            run()
        else:
            threading.stack_size(512 * 1024)
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
    """)
    assert proc.stdout.strip() in ("RecursionError", "result"), proc.stdout + proc.stderr


# ---- Every public entry called a few frames below the default limit ----------------------------

# name: (the call, what it may also give because the function swallows Exception near the limit)
ENTRIES = {
    "force_lower_str": ("strings.force_lower_str('AbC')", ()),
    "force_upper_str": ("strings.force_upper_str('AbC')", ()),
    "wrap_split": ("list(strings.wrap_split('abcdef.g', '.', 2))", ()),
    "wrap_split refused width": ("list(strings.wrap_split('abc', '.', 0))", ()),
    "typecast_str int": ("strings.typecast_str('1')", ("'1'",)),
    "typecast_str float": ("strings.typecast_str('1.5')", ("'1.5'",)),
    "typecast_str bool": ("strings.typecast_str('yes')", ("'yes'",)),
    "typecast_str none": ("strings.typecast_str('None')", ("'None'",)),
    "typecast_str text": ("strings.typecast_str('text')", ()),
    "TypeGuesser.is_type": ("strings.TypeGuesser().is_type('x', int)", ()),
    "decode_cli_string base64": ("strings.decode_cli_string('YWJj')", ("'YWJj'",)),
    "decode_cli_string quoted": ("strings.decode_cli_string('a%20b')", ("'a%20b'",)),
    "decode_cli_string bad base64": ("strings.decode_cli_string('abc')", ()),
    "recursive_update": (
        "dicts.recursive_update({'a': {'x': 1}}, {'a': {'y': 2}, '%EXTEND_LIST{l}': [1]}, list_extend=True)", ()),
    "recursive_setdefault": ("dicts.recursive_setdefault({'a': {'x': 1}}, {'a': {'y': 2}, 'b': 3})", ()),
    "recursive_cast": ("dicts.recursive_cast({'a': {'x': 1}}, OrderedDict)", ()),
    "set_dict_by_key_path": ("dicts.set_dict_by_key_path({}, ['a', 'b'], 1)", ()),
    "set_dict_by_key_path refused": ("dicts.set_dict_by_key_path({'a': 1}, ['a'], 1, append_list=True)", ()),
    "create_extended_dict": ("dicts.create_extended_dict({'a': 2}, {'a': 1})", ()),
    "generate_unique_key_name": ("dicts.generate_unique_key_name('a', 2, {'a': 1, 'a_1': 3})", ()),
    "enforce_max_key_value_length": ("dicts.enforce_max_key_value_length({'a': {'b': [1]}, 'c': [{'d': 1}]})", ()),
    "enforce_max_key_value_length refused": ("dicts.enforce_max_key_value_length({'a' * 50: 1})", ()),
    "load_dict_from_json_string": ("dicts.load_dict_from_json_string('{\"a\": 1}')", ()),
    "load_dict_from_json_string refused": ("dicts.load_dict_from_json_string('[1]')", ()),
    "load_dict_from_kv_string": ("dicts.load_dict_from_kv_string('a=1 b=2')", ()),
    "load_dict_from_list": ("dicts.load_dict_from_list(repr(['{\"a\": 1}', '{\"a\": 2}']))", ()),
    "Location": ("(lambda l: (l, vars(l), str(l), l.extract()))(locations.Location(a=1))", ()),
    "location_deepcopy": ("locations.location_deepcopy({'a': locations.Location(b={'c': 1})})", ()),
    "recursive_location_update": (
        "locations.recursive_location_update({'a': {'x': 1}}, {'a': {'y': 2}, 'b': 1}, {}, {})", ()),
    "recursive_location_setdefault": (
        "locations.recursive_location_setdefault({'a': {'x': 1}}, {'a': {'y': 2}, 'b': 1}, {'a': {}}, "
        "{'a': {}, 'b': {}})", ()),
    "LocSafeLoader": (
        "(lambda tree: (yaml.load('a: [1, {b: 2}]', Loader=lambda s: locations.LocSafeLoader(s, locations=tree)), "
        "repr(tree)))({})", ()),
    "escape": ("ansi.escape('\\x1b[31mred\\x1b[0m')", ()),
    "OrderedSafeDumper": ("yaml.dump(OrderedDict([('b', 1), ('a', 2)]), Dumper=dumper.OrderedSafeDumper)", ()),
}


@pytest.mark.parametrize("name", list(ENTRIES))
def test_entry_called_just_below_the_limit(name):
    call, fallbacks = ENTRIES[name]
    fallbacks = "[" + ", ".join(fallbacks) + "]"
    proc = run_python(f"""
        from collections import OrderedDict
        import yaml
        from zelvo.utils import ansi, dicts, locations, strings
        from zelvo.utils.yaml import dumper

        def outcome():
            try:
                return ("result", {call})
            except RecursionError:
                return ("RecursionError",)
            except Exception as exc:
                return ("raised", type(exc), str(exc))

        seen = []

        def down():
            # Down to the limit, then the entry at each of the deepest levels on the way back.
            try:
                down()
            except RecursionError:
                pass
            if len(seen) < 50:
                seen.append(outcome())

        down()
        # Only now, far from the limit: what the call gives normally.
        allowed = [outcome(), ("RecursionError",)] + [("result", value) for value in {fallbacks}]
        wrong = [o for o in seen if o not in allowed]
        assert len(seen) == 50 and not wrong, (allowed, wrong[:3])
        assert allowed[0][0] != "RecursionError", allowed[0]
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


# ---- Recursion through the modules' own entries -------------------------------------------------

RECURSIONS = {
    # is_int asks the guesser again: at the bottom the call swallows RecursionError and gives the
    # text back, which every level above reads as an int.
    "TypeGuesser through self": ("""
        class Guesser(TypeGuesser):
            def is_int(self, value):
                return self(value)

        result = Guesser()("12")
    """, 12),
    # Nothing swallows here: the error reaches the caller.
    "force_lower_str through lower": ("""
        class Text:
            def lower(self):
                return force_lower_str(Text())

        try:
            result = force_lower_str(Text())
        except RecursionError:
            result = "RecursionError"
    """, "RecursionError"),
    "force_upper_str through upper": ("""
        class Text:
            def upper(self):
                return force_upper_str(Text())

        try:
            result = force_upper_str(Text())
        except RecursionError:
            result = "RecursionError"
    """, "RecursionError"),
    # decode_cli_string swallows Exception: the deepest level gives its text back, the one above
    # decodes it, and the levels above that pass the bytes on.
    "decode_cli_string through parse.unquote": ("""
        class Parse:
            def unquote(self, value):
                return decode_cli_string(value)

        strings.parse = Parse()
        result = decode_cli_string("YWJj")
    """, b"abc"),
}


@pytest.mark.parametrize("limit", [None, 10**6], ids=["default limit", "raised limit"])
@pytest.mark.parametrize("name", list(RECURSIONS))
def test_recursion_through_the_entries(name, limit):
    body, expected = RECURSIONS[name]
    proc = run_python(f"""
        import sys
        from zelvo.utils import strings
        from zelvo.utils.strings import TypeGuesser, decode_cli_string, force_lower_str, force_upper_str
        if {limit!r} is not None:
            sys.setrecursionlimit({limit!r})
{textwrap.indent(textwrap.dedent(body), " " * 8)}
        print(repr(result))
    """)
    assert proc.stdout.strip() == repr(expected)
