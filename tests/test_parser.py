"""zelvo.utils.parser: argparse's names, the propagating parser and the help formatter."""
import argparse
import functools
import subprocess
import sys

import pytest

from zelvo.utils import parser as zparser
from zelvo.utils.parser import ArgsPropagationParser, Zelvo_HelpFormatter


# ---- The module -----------------------------------------------------------------------------------


def test_every_public_name_of_argparse_is_the_same_object():
    for name in argparse.__all__:
        assert getattr(zparser, name) is getattr(argparse, name), name


def test_module_binds_its_helpers_and_has_no_all_or_docstring():
    assert zparser.sys is sys
    import gettext
    import re

    assert zparser.gettext is gettext.gettext
    assert zparser.re is re
    assert not hasattr(zparser, "__all__")
    assert zparser.__doc__ is None
    assert ArgsPropagationParser.__bases__ == (argparse.ArgumentParser,)
    assert Zelvo_HelpFormatter.__bases__ == (argparse.RawTextHelpFormatter,)


def test_argparse_without_all_gives_its_public_names_as_a_star_import_does():
    # Whatever the module table holds under "argparse" is read as `from argparse import *` reads
    # it: without __all__, the names of its __dict__ that do not begin with an underscore.
    code = '''
import argparse, sys, types
stand_in = types.SimpleNamespace(**{name: getattr(argparse, name) for name in argparse.__all__}, _hidden=1)
sys.modules["argparse"] = stand_in
from zelvo.utils import parser
assert parser.ArgumentParser is argparse.ArgumentParser
assert not hasattr(parser, "_hidden")
print(sorted(set(argparse.__all__) - set(vars(parser))))
'''
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == "[]", proc.stderr


def test_star_import_gives_argparse_names_helpers_and_classes():
    namespace = {}
    exec("from zelvo.utils.parser import *", namespace)
    for name in [*argparse.__all__, "sys", "gettext", "re", "ArgsPropagationParser", "Zelvo_HelpFormatter"]:
        assert name in namespace, name


# ---- ArgsPropagationParser ------------------------------------------------------------------------


@pytest.fixture
def argv(monkeypatch):
    """Sets sys.argv for one test (monkeypatch puts the original back)."""

    def set_argv(values):
        monkeypatch.setattr(sys, "argv", list(values))
        return sys.argv

    return set_argv


def make_parser(**kwargs):
    parser = ArgsPropagationParser(prog="prog", **kwargs)
    parser.add_argument("--foo")
    parser.add_argument("-v", "--verbose", action="store_true")
    return parser


@pytest.mark.parametrize(
    "command_line, known, left",
    [
        (["prog", "--foo", "1"], {"foo": "1", "verbose": False}, ["prog"]),
        (["prog", "--foo", "1", "--bar", "2"], {"foo": "1", "verbose": False}, ["prog", "--bar", "2"]),
        (["prog", "--bar", "2", "-v", "extra"], {"foo": None, "verbose": True}, ["prog", "--bar", "2", "extra"]),
        (["prog"], {"foo": None, "verbose": False}, ["prog"]),
    ],
)
def test_parse_args_leaves_unknown_arguments_in_argv(argv, command_line, known, left):
    old = argv(command_line)
    namespace = make_parser().parse_args()
    assert vars(namespace) == known
    assert sys.argv == left
    assert sys.argv is not old
    assert old == command_line  # the old list object is not modified


def test_explicit_args_replace_argv_but_stay_unchanged(argv):
    argv(["program-name", "--anything"])
    args = ["--foo", "1", "--other"]
    namespace = make_parser().parse_args(args)
    assert namespace.foo == "1"
    assert sys.argv == ["program-name", "--other"]
    assert args == ["--foo", "1", "--other"]


def test_empty_argv_with_explicit_args_becomes_the_leftovers(argv):
    argv([])
    make_parser().parse_args(args=["--foo", "1", "--x", "y"])
    assert sys.argv == ["--x", "y"]


def test_namespace_passed_in_is_filled_and_returned(argv):
    argv(["prog", "--foo", "2"])
    namespace = argparse.Namespace(preset=True)
    assert make_parser().parse_args(None, namespace) is namespace
    assert (namespace.preset, namespace.foo) == (True, "2")


def test_two_stages_parse_what_the_first_left(argv):
    argv(["prog", "--foo", "1", "--stage2", "x", "--rest"])
    first = make_parser().parse_args()
    second = ArgsPropagationParser(prog="prog")
    second.add_argument("--stage2")
    namespace = second.parse_args()
    assert first.foo == "1" and namespace.stage2 == "x"
    assert sys.argv == ["prog", "--rest"]


@pytest.mark.parametrize("command_line", [["prog", "--foo"], ["prog", "--help"]])
def test_errors_and_help_exit_with_argv_unchanged(argv, command_line, capsys):
    old = argv(command_line)
    with pytest.raises(SystemExit):
        make_parser().parse_args()
    assert sys.argv is old and old == command_line


def test_parse_args_takes_at_most_two_arguments():
    with pytest.raises(TypeError):
        make_parser().parse_args([], None, None)


def test_parse_known_args_is_called_through_the_instance(argv):
    class Three(ArgsPropagationParser):
        def parse_known_args(self, args=None, namespace=None):
            return argparse.Namespace(), [], "extra"

    old = argv(["prog", "x"])
    with pytest.raises(ValueError, match="too many values to unpack"):
        Three().parse_args()
    assert sys.argv is old


def test_argv_that_cannot_be_extended_by_a_list_raises_type_error(monkeypatch):
    monkeypatch.setattr(sys, "argv", ("prog", "--foo", "1"))
    with pytest.raises(TypeError):
        make_parser().parse_args(["--foo", "1"])
    assert sys.argv == ("prog", "--foo", "1")


# ---- Zelvo_HelpFormatter: usage ---------------------------------------------------------------------


def usage(parser, width):
    """The usage text of `parser` as the formatter makes it (format_usage trims its end)."""
    formatter = Zelvo_HelpFormatter(parser.prog, width=width)
    return formatter._format_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups, None)


def parser_with(prog, positionals=(), options=(), flags=()):
    parser = argparse.ArgumentParser(prog=prog, add_help=False)
    for name in positionals:
        parser.add_argument(name)
    for name in options:
        parser.add_argument(name, metavar="V")
    for name in flags:
        parser.add_argument(name, action="store_true")
    return parser


POS4 = ("pos_a", "pos_b", "pos_c", "pos_d")
OPT4 = ("--opt0", "--opt1", "--opt2", "--opt3")


@pytest.mark.parametrize(
    "parser, width, expected",
    [
        pytest.param(parser_with("prog"), 40, "usage: prog\n\n", id="no actions"),
        pytest.param(
            parser_with("prog", ["src", "dst"], ["--out"], ["-v"]),
            80,
            "usage: prog src dst [--out V] [-v]\n\n",
            id="one line, positionals first",
        ),
        pytest.param(
            parser_with("prog", ["src", "dst"], ["--out"], ["-v"]),
            34,
            "usage: prog src dst [--out V] [-v]\n\n",
            id="exactly fits",
        ),
        pytest.param(
            parser_with("prog", ["src", "dst"], ["--out"], ["-v"]),
            33,
            "usage: prog src dst\n            [--out V] [-v]\n\n",
            id="one over wraps",
        ),
        pytest.param(
            parser_with("p", POS4, OPT4),
            40,
            "usage: p pos_a pos_b pos_c pos_d\n"
            "         [--opt0 V] [--opt1 V]\n"
            "         [--opt2 V] [--opt3 V]\n\n",
            id="short layout, options start a new line",
        ),
        pytest.param(
            parser_with("p", POS4, OPT4),
            30,
            "usage: p pos_a pos_b pos_c\n"
            "         pos_d\n"
            "         [--opt0 V] [--opt1 V]\n"
            "         [--opt2 V] [--opt3 V]\n\n",
            id="short layout, positionals wrap",
        ),
        pytest.param(
            parser_with("p", (), OPT4),
            30,
            "usage: p [--opt0 V] [--opt1 V]\n         [--opt2 V] [--opt3 V]\n\n",
            id="short layout without positionals",
        ),
        pytest.param(
            parser_with("x" * 23, ["src"], ["--opt"]),
            40,
            "usage: " + "x" * 23 + " src\n" + " " * 31 + "[--opt V]\n\n",
            id="prefix and prog exactly three quarters: short",
        ),
        pytest.param(
            parser_with("y" * 24, ["src"], ["--opt"]),
            40,
            "usage: " + "y" * 24 + "\n       src [--opt V]\n\n",
            id="long prog, arguments on one line",
        ),
        pytest.param(
            parser_with("y" * 24, POS4, OPT4),
            40,
            "usage: " + "y" * 24 + "\n"
            "       pos_a pos_b pos_c pos_d\n"
            "       [--opt0 V] [--opt1 V] [--opt2 V]\n"
            "       [--opt3 V]\n\n",
            id="long prog, positional lines then option lines",
        ),
    ],
)
def test_usage_layouts(parser, width, expected):
    assert usage(parser, width) == expected


def test_usage_lines_stay_within_the_width():
    # Parts without blanks inside: a line with a blank after its indent holds more than one part.
    parser = parser_with("prog", [f"positional{i}" for i in range(9)], flags=[f"--option-{i}" for i in range(9)])
    for width in range(12, 120, 3):
        lines = usage(parser, width).rstrip("\n").split("\n")
        assert all(len(line) <= width or " " not in line.strip() for line in lines), width


def test_a_width_that_is_not_an_int_is_compared_as_a_number():
    parser = parser_with("p", POS4, OPT4)
    formatter = Zelvo_HelpFormatter("p", width=30.0)
    assert formatter._format_usage(None, parser._actions, [], None) == usage(parser, 30)


def test_mutually_exclusive_group_is_one_unbroken_part():
    parser = parser_with("p", ["src"])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--alpha", action="store_true")
    group.add_argument("--beta", action="store_true")
    assert usage(parser, 80) == "usage: p src [--alpha | --beta]\n\n"
    assert usage(parser, 20) == "usage: p src\n         [--alpha | --beta]\n\n"


def test_given_template_is_formatted_and_never_wrapped():
    parser = argparse.ArgumentParser(prog="tool", usage="%(prog)s " + "[x] " * 30)
    assert usage(parser, 20) == "usage: tool " + "[x] " * 30 + "\n\n"


def test_prefix_is_translated_by_the_module_gettext_at_each_call(monkeypatch):
    monkeypatch.setattr(zparser, "gettext", lambda text: "utilisation: ")
    assert usage(parser_with("prog", ["src"]), 80) == "utilisation: prog src\n\n"


def test_explicit_prefix_is_used():
    formatter = Zelvo_HelpFormatter("prog", width=80)
    parser = parser_with("prog", ["src"])
    assert formatter._format_usage(None, parser._actions, [], ">> ") == ">> prog src\n\n"


def test_parts_that_do_not_split_back_raise_assertion_error():
    parser = argparse.ArgumentParser(prog="p", add_help=False)
    parser.add_argument("src", metavar="A  B")
    parser.add_argument("--long-option-name", metavar="VALUE")
    with pytest.raises(AssertionError):
        usage(parser, 20)


def test_assertions_disabled_lay_out_the_parts_found():
    code = (
        "import argparse, functools\n"
        "from zelvo.utils.parser import Zelvo_HelpFormatter\n"
        "parser = argparse.ArgumentParser(prog='p', add_help=False,\n"
        "    formatter_class=functools.partial(Zelvo_HelpFormatter, width=20))\n"
        "parser.add_argument('src', metavar='A  B')\n"
        "parser.add_argument('--long-option-name', metavar='VALUE')\n"
        "print(repr(parser.format_usage()))\n"
    )
    proc = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr("usage: p A B\n         [--long-option-name VALUE]\n")


# ---- Zelvo_HelpFormatter: invocation column and help position -------------------------------------


def invocation(*names, **kwargs):
    action = argparse.ArgumentParser(add_help=False).add_argument(*names, **kwargs)
    return Zelvo_HelpFormatter("prog")._format_action_invocation(action)


@pytest.mark.parametrize(
    "names, kwargs, expected",
    [
        (("-X", "--xxx"), {"action": "store_true"}, "-X, --xxx"),
        (("-X", "--xxx"), {"nargs": "?", "metavar": "FILE"}, "-X, --xxx [FILE]"),
        (("--out",), {"metavar": "PATH"}, "--out PATH"),
        (("-o", "--out"), {}, "-o, --out OUT"),
        (("-p", "--pair"), {"nargs": 2}, "-p, --pair PAIR PAIR"),
        (("-i", "--items"), {"nargs": "*"}, "-i, --items [ITEMS ...]"),
        (("src",), {"metavar": "SOURCE"}, "SOURCE"),
        (("src",), {}, "src"),
        (("src",), {"nargs": "+"}, "src"),
    ],
)
def test_invocation_column(names, kwargs, expected):
    assert invocation(*names, **kwargs) == expected


def test_invocation_of_positional_with_tuple_metavar_of_two_raises_value_error():
    with pytest.raises(ValueError, match="too many values to unpack"):
        invocation("pair", nargs=2, metavar=("A", "B"))


def test_help_shows_invocations_and_help_column_of_thirty():
    parser = ArgsPropagationParser(prog="prog", formatter_class=functools.partial(Zelvo_HelpFormatter, width=100))
    parser.add_argument("-f", "--file", nargs="?", metavar="FILE", help="line one\n  line two")
    parser.add_argument("--a-very-long-option-name", metavar="VALUE", help="long")
    text = parser.format_help()
    assert "  -f, --file [FILE]" in text
    assert "line one\n" + " " * 30 + "  line two" in text  # raw text: the line break is kept
    assert "  --a-very-long-option-name VALUE\n" + " " * 30 + "long" in text


@pytest.mark.parametrize("width, position", [(200, 30), (40, 20)])
def test_help_position_is_thirty_at_most(width, position):
    assert Zelvo_HelpFormatter("prog", width=width)._max_help_position == position


def test_max_help_position_by_keyword_is_refused():
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'max_help_position'"):
        Zelvo_HelpFormatter("prog", max_help_position=10)


def test_max_help_position_by_position_collides_in_the_base():
    with pytest.raises(TypeError):
        Zelvo_HelpFormatter("prog", 2, 10)


def test_nested_get_lines_is_made_per_wrapping_call():
    import gc

    ours = type(vars(ArgsPropagationParser)["parse_args"])  # the function type of this module
    seen = []

    class Prefix(str):
        """Records the nested functions alive whenever its length is taken (get_lines takes it)."""

        def __len__(self):
            seen.append({id(o): o.__qualname__ for o in gc.get_objects() if type(o) is ours})
            return str.__len__(self)

    parser = parser_with("p", POS4, OPT4)
    formatter = Zelvo_HelpFormatter("p", width=30)
    before = {id(o) for o in gc.get_objects() if type(o) is ours}  # the prototype that calls copy
    text = formatter._format_usage(None, parser._actions, [], Prefix("usage: "))
    assert text == usage(parser, 30)
    nested = {key: name for found in seen for key, name in found.items() if "<locals>" in name and key not in before}
    assert list(nested.values()) == ["Zelvo_HelpFormatter._format_usage.<locals>.get_lines"]
