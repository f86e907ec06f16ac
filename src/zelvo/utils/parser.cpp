// zelvo.utils.parser: argparse for command lines parsed in stages - every public name of argparse,
// a parser that leaves the arguments it does not know in sys.argv for the next stage, and a help
// formatter that lists positional arguments before options.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup sys{"sys"};
    zelvo::Lookup gettext{"gettext"};
    zelvo::Lookup re{"re"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held get_lines;  // the prototype of _format_usage's nested get_lines
};
// The method code below reads sys, gettext, re and the get_lines prototype through this one
// object. body must therefore bind the three module names and fill get_lines before any of these
// methods runs.
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::borrow;
using zelvo::call;
using zelvo::call_method;
using zelvo::integer;
using zelvo::length;
using zelvo::steal;
using zelvo::truth;

// obj[start:stop]
py::object slice(py::handle obj, py::handle start, py::handle stop) {
    // The step is left null, which means 1, and None as start or stop leaves that end open. The
    // sequence itself applies the slice, so a range past its end is shortened and does not fail.
    py::object range = steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return zelvo::get_item(obj, range);
}

// `from argparse import *`: the names of its __all__, else the public names of its __dict__ (of
// whatever object the module table holds under the name), each bound to the object argparse holds.
void star_import(zelvo::Module m, py::handle source) {
    py::object names = zelvo::optional_attr(source, ZELVO_ID(__all__));
    const bool listed = static_cast<bool>(names);
    // PyMapping_Keys returns a separate list, so the loop below does not walk a live dictionary
    // while names are being bound.
    if (!listed) names = steal(PyMapping_Keys(zelvo::attr(source, ZELVO_ID(__dict__)).ptr()));
    zelvo::for_each(names, [&](py::handle name) {
        if (!PyUnicode_Check(name.ptr())) {
            zelvo::raise(PyExc_TypeError, listed ? "Item in argparse.__all__ must be str, not %.100s"
                                                 : "Key in argparse.__dict__ must be str, not %.100s",
                         Py_TYPE(name.ptr())->tp_name);
        }
        // The underscore rule holds only for names taken from __dict__. A name listed in __all__
        // is bound even when it begins with an underscore.
        if (!listed && zelvo::char_at(name, 0) == '_') return;
        // Binding replaces what the module already has under the same name, so the place of this
        // call among the other assignments in body matters.
        zelvo::check_status(PyObject_SetAttr(m.handle().ptr(), name.ptr(), zelvo::attr(source, name.ptr()).ptr()));
    });
}

// ---- ArgsPropagationParser ----------------------------------------------------------------------

struct ParseArgs {
    static constexpr const char *signature = "parse_args(self, args=None, namespace=None)";
    static constexpr const char *doc =
        "Parse the arguments this parser knows and pass the others on.\n"
        "\n"
        "Unrecognised arguments are not an error: sys.argv becomes the program name\n"
        "followed by them, so that the next parsing stage, reading sys.argv, finds\n"
        "exactly what this one left.\n"
        "\n"
        "Returns the namespace of the recognised arguments.";

    // parse_known_args returns the pair of namespace and unknown arguments. sys.argv is changed
    // only after that pair has been unpacked, so a parse that raises leaves it as it was. The
    // change is also made when the caller passes args explicitly: the program name still comes
    // from sys.argv, the rest from the unknowns of args.
    static py::object call(zelvo::ArgsOf<ParseArgs> a) {
        py::object result =
            call_method(a.get<"self">(), ZELVO_ID(parse_known_args), a.get<"args">(), a.get<"namespace">());
        auto [namespace_, unknowns] = zelvo::unpack_pair(result);
        py::object sys = state.sys.get();
        // Slicing up to 1, rather than indexing 0, gives an empty list instead of an error when
        // argv is empty. With argv ['run', 'a', '--x'] and unknowns ['--x'] the head is ['run']
        // and the new argv ['run', '--x'].
        py::object head = slice(zelvo::attr(sys, ZELVO_ID(argv)), Py_None, integer(1));
        // The sum is a new list bound to sys.argv. Code that kept a reference to the earlier list
        // still sees all the arguments.
        zelvo::set_attr(sys, ZELVO_ID(argv), steal(PyNumber_Add(head.ptr(), unknowns.ptr())));
        return namespace_;
    }
};

// ---- Zelvo_HelpFormatter ------------------------------------------------------------------------

// How the interpreter names a function in its call errors: "module.qualname()".
py::object function_text(py::handle function) {
    py::object qualname = zelvo::optional_attr(function, ZELVO_ID(__qualname__));
    if (!qualname) return steal(PyObject_Str(function.ptr()));
    py::object module = zelvo::optional_attr(function, ZELVO_ID(__module__));
    // A function of builtins, or one whose module is not a string, is named without a module. The
    // string check also matters for the format below, where %U accepts only a str, while %S takes
    // any object for the qualified name.
    if (module && PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0)
        return zelvo::format("%U.%S()", module.ptr(), qualname.ptr());
    return zelvo::format("%S()", qualname.ptr());
}

// Sets the help column limit to 30 and leaves all other arguments to the base class. A caller who
// passes max_help_position gets a TypeError, as with a Python call that names a keyword twice.
struct FormatterInit {
    static constexpr const char *signature = "__init__(self, *args, **kwargs)";

    // super().__init__(*args, max_help_position=30, **kwargs)
    static py::object call(zelvo::ArgsOf<FormatterInit> a) {
        py::handle self = a.get<"self">(), args = a.get<"args">(), kwargs = a.get<"kwargs">();
        zelvo::SuperAttribute init = zelvo::super_lookup(a.owner(), self, ZELVO_ID(__init__));
        // This test has to come before the merge below, because PyDict_Update would silently let
        // the caller's value replace the 30.
        if (zelvo::check_status(PyDict_Contains(kwargs.ptr(), ZELVO_ID(max_help_position))) == 1) {
            zelvo::raise(PyExc_TypeError, "%U got multiple values for keyword argument 'max_help_position'",
                         function_text(init.value).ptr());
        }
        // The keywords are gathered in a new dictionary, so kwargs stays unchanged, and 30 goes in
        // first to keep the keyword order of the Python call.
        py::object keywords = zelvo::new_dict();
        zelvo::set_item(keywords, ZELVO_ID(max_help_position), integer(30));
        zelvo::check_status(PyDict_Update(keywords.ptr(), kwargs.ptr()));
        py::object positional = borrow(args.ptr());
        // An unbound value does not carry the instance, so self must lead the positional
        // arguments. A bound one already supplies it, and adding it again would shift the
        // arguments by one.
        if (init.unbound) {
            py::object first = zelvo::tuple_of(self);
            positional = steal(PySequence_Concat(first.ptr(), args.ptr()));
        }
        steal(PyObject_Call(init.value.ptr(), positional.ptr(), keywords.ptr()));
        return zelvo::none();
    }
};

// The lines of `parts` for one call of _format_usage, whose text width the function carries:
// parts joined by blanks and broken before a part that would pass the width, each line after the
// indent; with a prefix, the first line is written right after it.
struct GetLines {
    static constexpr const char *signature = "get_lines(parts, indent, prefix=None)";

    static py::object call(zelvo::ArgsOf<GetLines> a) {
        py::handle parts = a.get<"parts">(), indent = a.get<"indent">(), prefix = a.get<"prefix">();
        py::object text_width = a.closure("text_width");
        py::object lines = zelvo::new_list();
        py::object line = zelvo::new_list();
        const Py_ssize_t indent_length = length(indent);
        // line_len counts the line so far without a trailing blank. It starts one short because
        // each part adds its length plus one blank, and the first part has no blank before it.
        // With a prefix of 7 and a first part of 3 it goes from 6 to 10, the true length of both
        // together.
        Py_ssize_t line_len = (prefix.is_none() ? indent_length : length(prefix)) - 1;

        // The width is compared as Python compares it; a plain int of machine size, the usual
        // case, is compared directly.
        Py_ssize_t width = 0;
        // An int subclass may define its own comparison, so only an exact int takes the direct
        // road.
        bool exact = PyLong_CheckExact(text_width.ptr());
        if (exact) {
            width = PyLong_AsSsize_t(text_width.ptr());
            // A width of -1 is a legal value as well as the error mark, so the error state
            // decides. A width too large for Py_ssize_t falls back to the Python comparison.
            if (width == -1 && PyErr_Occurred()) {
                zelvo::expect_error(PyExc_OverflowError);
                exact = false;
            }
        }
        auto too_long = [&](Py_ssize_t n) {
            return exact ? n > width : zelvo::compare(integer(n), text_width, Py_GT);
        };
        auto flush = [&] {
            py::object joined = steal(PyUnicode_Join(ZELVO_STR(" "), line.ptr()));
            zelvo::check_status(PyList_Append(lines.ptr(), steal(PyNumber_Add(indent.ptr(), joined.ptr())).ptr()));
        };
        zelvo::for_each(parts, [&](py::handle part) {
            const Py_ssize_t part_length = length(part);
            // The size test keeps a part wider than the whole width from flushing an empty line;
            // such a part stands alone and overruns. With indent 11, prefix 7 and width 24, the
            // parts run, FILE and [-h] bring line_len to 10, 15 and 20. Then [--all] would reach
            // 28, so the line is flushed and [--all] starts the next one, ending at 18.
            if (too_long(line_len + 1 + part_length) && zelvo::size(line) > 0) {
                flush();
                line = zelvo::new_list();
                // Later lines start at the indent even when the first was measured from the
                // prefix.
                line_len = indent_length - 1;
            }
            zelvo::check_status(PyList_Append(line.ptr(), part.ptr()));
            line_len += part_length + 1;
        });
        // The last line is still open when the parts run out. With no parts at all nothing is
        // flushed and the result is an empty list.
        if (zelvo::size(line) > 0) flush();
        if (!prefix.is_none()) {
            // flush put the indent before each line, so it is cut from the first one, where the
            // prefix stands instead. The prefix text itself is not added here, only its length was
            // counted. There must be a first line to cut: the calls that pass a prefix put the
            // program name at the head of the parts.
            py::object first = zelvo::get_item(lines, integer(0));
            zelvo::set_item(lines, integer(0), slice(first, integer(indent_length), Py_None));
        }
        return lines;
    }
};

// The part pattern: a bracketed run up to its first closing bracket (with the closing brackets
// that follow at once), or a run of non-blanks.
constexpr const char *part_pattern = R"(\(.*?\)+|\[.*?\]+|\S+)";

// Python's `assert`: skipped when the interpreter runs with assertions disabled (-O).
bool assertions_enabled() {
    // The lookup returns a borrowed reference, hence no steal. Null without an error means the
    // name is missing, and assertions then count as enabled.
    PyObject *debug = PyDict_GetItemWithError(PyEval_GetBuiltins(), ZELVO_ID(__debug__));
    if (debug == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return debug == nullptr || truth(debug);
}

// Raises a bare AssertionError unless the parts joined by single blanks equal the text. This
// guards the wrapping, which rebuilds lines from the parts: a run of two blanks outside brackets,
// for instance, would be lost in the split and is caught here.
void check_parts(py::handle parts, py::handle text) {
    py::object joined = steal(PyUnicode_Join(ZELVO_STR(" "), parts.ptr()));
    if (!zelvo::compare(joined, text, Py_EQ)) {
        PyErr_SetNone(PyExc_AssertionError);
        zelvo::throw_python();
    }
}

// [head] + rest
py::object prepend(py::handle head, py::handle rest) {
    // rest must be a list, since a list can only be joined to a list by the sum; the result is new
    // and rest is untouched.
    return steal(PyNumber_Add(zelvo::list_of(head).ptr(), rest.ptr()));
}

void extend(py::handle lines, py::handle more) { zelvo::call_method(lines, ZELVO_ID(extend), more); }

// The usage wrapped to the width, from the parts of the options' and the positional arguments'
// usages (each checked to give its text back, unless assertions are off): the short layout when
// the prefix and the program name take at most three quarters of the width, else the long layout.
py::object wrapped_usage(py::handle self, py::handle prefix, py::handle prog, py::handle optionals,
                         py::handle positionals, py::handle groups, py::handle text_width) {
    // The two groups are formatted again, apart from each other, because the one-line usage no
    // longer shows where the positional arguments end and the options begin.
    py::object opt_usage = call_method(self, ZELVO_ID(_format_actions_usage), optionals, groups);
    py::object pos_usage = call_method(self, ZELVO_ID(_format_actions_usage), positionals, groups);
    py::object re = state.re.get();
    py::handle pattern = ZELVO_STR(part_pattern);
    // The pattern keeps a bracketed run whole, blanks included, so a line is not broken inside it:
    // '[-h] [--out FILE]' gives '[-h]' and '[--out FILE]'. A bracket that closes an inner one
    // first is split there: '[a [b] c]' gives '[a [b]' and 'c]'.
    py::object opt_parts = call_method(re, ZELVO_ID(findall), pattern, opt_usage);
    py::object pos_parts = call_method(re, ZELVO_ID(findall), pattern, pos_usage);
    if (assertions_enabled()) {
        check_parts(opt_parts, opt_usage);
        check_parts(pos_parts, pos_usage);
    }

    // The new function carries this call's text_width in its closure, where GetLines reads it, so
    // the calls below pass only parts, indent and prefix.
    py::object get_lines = zelvo::nested_function(state.get_lines.get(), text_width);

    const Py_ssize_t prefix_length = length(prefix), prog_length = length(prog);
    py::object three_quarters = steal(PyNumber_Multiply(steal(PyFloat_FromDouble(0.75)).ptr(), text_width.ptr()));
    py::object lines;
    // With a width of 80 the limit is 60.0. A prefix of 7 and a program name of 3 make 10 and take
    // the short layout; equality takes it too.
    if (zelvo::compare(integer(prefix_length + prog_length), three_quarters, Py_LE)) {
        // The extra blank lines later rows up under the first argument after the program name: 7 +
        // 3 + 1 gives an indent of 11.
        py::object indent = steal(PyNumber_Multiply(ZELVO_STR(" "), integer(prefix_length + prog_length + 1).ptr()));
        if (truth(pos_parts)) {
            // Only this first call gets the prefix, as only its first line follows it. The options
            // come from a call of their own and so begin on a new line; without options that call
            // adds no lines.
            lines = call(get_lines, prepend(prog, pos_parts), indent, prefix);
            extend(lines, call(get_lines, opt_parts, indent));
        } else if (truth(opt_parts)) {
            // Without positional arguments the options follow the program name on the first line.
            lines = call(get_lines, prepend(prog, opt_parts), indent, prefix);
        } else {
            lines = prepend(prog, zelvo::new_list());
        }
    } else {
        py::object indent = steal(PyNumber_Multiply(ZELVO_STR(" "), integer(prefix_length).ptr()));
        py::object parts = steal(PyNumber_Add(pos_parts.ptr(), opt_parts.ptr()));
        // In the long layout the program name has a line to itself. All parts are first tried
        // together, and the result is kept if it fits one line; otherwise positional arguments and
        // options are wrapped separately, so that each kind begins its own line.
        lines = call(get_lines, parts, indent);
        if (length(lines) > 1) {
            lines = zelvo::new_list();
            extend(lines, call(get_lines, pos_parts, indent));
            extend(lines, call(get_lines, opt_parts, indent));
        }
        lines = prepend(prog, lines);
    }
    return steal(PyUnicode_Join(ZELVO_STR("\n"), lines.ptr()));
}

// Takes the usage from one of three sources: the caller's text, the bare program name when there
// are no actions, or a text built from the actions. Only the built one can be handed to
// wrapped_usage; a caller's text keeps its own line breaks.
struct FormatUsage {
    static constexpr const char *signature = "_format_usage(self, usage, actions, groups, prefix)";
    static constexpr const char *doc =
        "Format the usage text with positional arguments before options.\n"
        "\n"
        "The one-line usage and both wrapped layouts list the positional arguments\n"
        "first: the parser of the job runner Tolvik parses its command line in\n"
        "several stages, and each stage's positional arguments lead.";

    static py::object call(zelvo::ArgsOf<FormatUsage> a) {
        py::handle self = a.get<"self">(), groups = a.get<"groups">();
        py::object usage = borrow(a.get<"usage">().ptr()), prefix = borrow(a.get<"prefix">().ptr());
        py::handle actions = a.get<"actions">();
        // Only None selects the translated default, so an empty prefix stays empty.
        if (prefix.is_none()) prefix = zelvo::call(state.gettext.get(), ZELVO_STR("usage: "));

        py::object prog_mapping = zelvo::new_dict();
        zelvo::set_item(prog_mapping, ZELVO_ID(prog), zelvo::attr(self, ZELVO_ID(_prog)));
        if (!usage.is_none()) {
            // The text goes through % formatting with a mapping that holds only prog, so a literal
            // percent sign in it must be doubled and any other name raises a KeyError.
            usage = steal(PyNumber_Remainder(usage.ptr(), prog_mapping.ptr()));
        } else if (!truth(actions)) {
            usage = steal(PyNumber_Remainder(ZELVO_STR("%(prog)s"), prog_mapping.ptr()));
        } else {
            py::object prog = steal(PyNumber_Remainder(ZELVO_STR("%(prog)s"), prog_mapping.ptr()));
            py::object optionals = zelvo::new_list(), positionals = zelvo::new_list();
            zelvo::for_each(actions, [&](py::handle action) {
                // An action with option strings is an option, one without is positional. Within
                // each list the order of actions is kept.
                const bool optional = truth(zelvo::attr(action, ZELVO_ID(option_strings)));
                zelvo::check_status(PyList_Append((optional ? optionals : positionals).ptr(), action.ptr()));
            });
            py::object ordered = steal(PyNumber_Add(positionals.ptr(), optionals.ptr()));
            py::object action_usage = call_method(self, ZELVO_ID(_format_actions_usage), ordered, groups);
            py::object pieces = zelvo::new_list();
            // An empty piece is left out, so no stray blank is joined on when the arguments format
            // to nothing.
            for (py::handle piece : {py::handle(prog), py::handle(action_usage)})
                if (truth(piece)) zelvo::check_status(PyList_Append(pieces.ptr(), piece.ptr()));
            usage = steal(PyUnicode_Join(ZELVO_STR(" "), pieces.ptr()));

            py::object text_width = steal(PyNumber_Subtract(zelvo::attr(self, ZELVO_ID(_width)).ptr(),
                                                            zelvo::attr(self, ZELVO_ID(_current_indent)).ptr()));
            // The prefix shares the first line with the usage, so both count. A total exactly
            // equal to the width stays on one line.
            if (zelvo::compare(integer(length(prefix) + length(usage)), text_width, Py_GT))
                usage = wrapped_usage(self, prefix, prog, optionals, positionals, groups, text_width);
        }
        return zelvo::format("%S%S\n\n", prefix.ptr(), usage.ptr());
    }
};

// Handles three cases in turn: a positional argument shows its metavar, an option without a value
// shows its joined option strings, and an option with a value adds the value text after them.
struct FormatActionInvocation {
    static constexpr const char *signature = "_format_action_invocation(self, action)";
    static constexpr const char *doc =
        "Format the invocation column of one argument.\n"
        "\n"
        "An option that takes a value lists all its option strings and then the value\n"
        "text once: '-X, --xxx [FILE]' rather than '-X [FILE], --xxx [FILE]'.";

    static py::object call(zelvo::ArgsOf<FormatActionInvocation> a) {
        py::handle self = a.get<"self">(), action = a.get<"action">();
        py::object option_strings = zelvo::attr(action, ZELVO_ID(option_strings));
        if (!truth(option_strings)) {
            py::object default_ = call_method(self, ZELVO_ID(_get_default_metavar_for_positional), action);
            py::object formatter = call_method(self, ZELVO_ID(_metavar_formatter), action, default_);
            // The formatter is called with the number of names wanted and must return exactly that
            // many, here one.
            auto [metavar] = zelvo::unpack<1>(zelvo::call(formatter, integer(1)));
            return metavar;
        }
        py::object joined = call_method(ZELVO_STR(", "), ZELVO_ID(join), option_strings);
        // An nargs of 0 marks an option that takes no value, such as a store_true flag. An nargs
        // of None is not equal to 0, so an option with one plain value goes on to the value text.
        if (zelvo::compare(zelvo::attr(action, ZELVO_ID(nargs)), integer(0), Py_EQ)) return joined;
        py::object default_ = call_method(self, ZELVO_ID(_get_default_metavar_for_optional), action);
        py::object args_string = call_method(self, ZELVO_ID(_format_args), action, default_);
        return zelvo::format("%U %S", joined.ptr(), args_string.ptr());
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    m.set("sys", zelvo::import("sys"));
    m.set("gettext", zelvo::import_from("gettext", "gettext"));
    m.set("re", zelvo::import("re"));
    // This must precede the two classes below, whose bases ArgumentParser and RawTextHelpFormatter
    // are fetched from this module's own namespace.
    star_import(m, zelvo::import("argparse"));

    m.set("ArgsPropagationParser",
          zelvo::ClassBuilder("ArgsPropagationParser", zelvo::tuple_of(m.get("ArgumentParser")),
                              "An ArgumentParser for command lines parsed in stages: parse_args leaves\n"
                              "the arguments it does not know in sys.argv for the next stage.")
              .method<ParseArgs>()
              .build());

    // wrapped_usage makes its get_lines function from this prototype, so it is stored before the
    // formatter class becomes available. The dotted name is the one Python gives a function nested
    // in _format_usage.
    state.get_lines.set(
        zelvo::make_nested_prototype<GetLines>("Zelvo_HelpFormatter._format_usage.<locals>.get_lines"));
    m.set("Zelvo_HelpFormatter",
          zelvo::ClassBuilder("Zelvo_HelpFormatter", zelvo::tuple_of(m.get("RawTextHelpFormatter")),
                              "A RawTextHelpFormatter whose usage lists positional arguments first,\n"
                              "whose option invocations show the value text once, and whose help\n"
                              "column starts at most 30 characters in.")
              .method<FormatterInit>()
              .method<FormatUsage>()
              .method<FormatActionInvocation>()
              .build());
}

}  // namespace

ZELVO_MODULE(parser, body)
