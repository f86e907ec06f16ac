// zelvo.utils.strings: small helpers on text - strings that fold their own case, a generator that
// wraps text at separator boundaries, a type guesser for text values, and the decoder of
// command-line text (URL quoting and URL-safe Base64).
#include <zelvo/zelvo.hpp>
#include <zelvo/generator.hpp>
#include <zelvo/module.hpp>

#include <algorithm>
#include <cstddef>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup re{"re"};
    zelvo::Lookup base64{"base64"};
    zelvo::Lookup parse{"parse"};
    zelvo::Logger logger;
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held str_new;         // str.__new__
    zelvo::Held generator_type;  // the type of wrap_split's generators
};
inline State state;

// ---- force_lower_str / force_upper_str ----------------------------------------------------------

// str.__new__(cls, arg.<fold>()): str() of a result that is not a str is its text.
py::object folded_new(py::handle cls, py::handle arg, PyObject *fold) {
    py::object new_arg = zelvo::call_method(arg, fold);
    return zelvo::call(state.str_new.get(), cls, new_arg);
}

struct LowerNew {
    static constexpr const char *signature = "__new__(cls, arg)";
    static py::object call(zelvo::ArgsOf<LowerNew> a) {
        return folded_new(a.get<"cls">(), a.get<"arg">(), ZELVO_ID(lower));
    }
};

struct UpperNew {
    static constexpr const char *signature = "__new__(cls, arg)";
    static py::object call(zelvo::ArgsOf<UpperNew> a) {
        return folded_new(a.get<"cls">(), a.get<"arg">(), ZELVO_ID(upper));
    }
};

// ---- wrap_split ---------------------------------------------------------------------------------

// The generator that wrap_split returns.  It holds the three arguments and does nothing until its
// first step; then it splits the text once and walks the parts:
//
//   for part in str_to_wrap.split(sep):
//       partsep = part + sep
//       while True:                                       # `fit`
//           if len(partsep) + len(current_line) <= width:
//               current_line += partsep; break
//           if current_line: yield current_line; current_line = ""
//           if len(partsep) > width:                      # `cut`
//               yield partsep[:width]; partsep = partsep[width:]
//   if current_line[:-1]: yield current_line[:-1]

// len(a) + len(b) <op> width, compared as Python compares (width may be any object).
bool compare_length(Py_ssize_t length, PyObject *width, int op) {
    return zelvo::compare(zelvo::integer(length), width, op);
}

py::object slice_of(PyObject *obj, PyObject *start, PyObject *stop) {
    py::object slice = zelvo::steal(PySlice_New(start, stop, nullptr));
    return zelvo::steal(PyObject_GetItem(obj, slice.ptr()));
}

struct WrapSplitLines {
    static constexpr const char *type_name = "zelvo.utils.strings.generator";

    PyObject *str_to_wrap;
    PyObject *sep;
    PyObject *width;
    PyObject *parts;         // the list of parts (of our own making), once started
    Py_ssize_t next_part;    // index of the next part to take
    PyObject *current_line;  // the line being filled
    PyObject *partsep;       // the piece being placed, or NULL between parts
    bool cut_pending;        // resume at `cut` (a line was just yielded at `fit`)
    bool ended;              // the parts are all placed and the last line given

    template <class Visit> void references(Visit &&visit) {
        visit(str_to_wrap);
        visit(sep);
        visit(width);
        visit(parts);
        visit(current_line);
        visit(partsep);
    }

    void start() {
        py::object split = zelvo::call_method(str_to_wrap, ZELVO_ID(split), sep);
        // Progress needs a width of at least 1; anything else (a smaller number, not-a-number) would
        // never end.
        if (!zelvo::compare(width, zelvo::integer(1), Py_GE))
            zelvo::raise(PyExc_ValueError, "width must be at least 1, not %R", width);
        Py_XSETREF(parts, zelvo::steal(PySequence_List(split.ptr())).release().ptr());
        Py_XSETREF(current_line, Py_NewRef(ZELVO_STR("")));
    }

    // One step: the next line, or a null object at the end.
    py::object next() {
        if (ended) return {};
        if (parts == nullptr) start();
        for (;;) {
            zelvo::check_signals();
            if (partsep == nullptr) {
                if (next_part >= zelvo::size(parts)) {
                    ended = true;
                    py::object last = slice_of(current_line, Py_None, zelvo::integer(-1).ptr());
                    return zelvo::length(last) > 0 ? last : py::object();
                }
                py::object part = zelvo::item(parts, next_part++);
                partsep = zelvo::check(PyNumber_Add(part.ptr(), sep));
            }
            if (!cut_pending) {
                if (compare_length(zelvo::length(partsep) + zelvo::length(current_line), width, Py_LE)) {
                    PyObject *joined = zelvo::check(PyNumber_Add(current_line, partsep));
                    Py_SETREF(current_line, joined);
                    Py_CLEAR(partsep);
                    continue;
                }
                cut_pending = true;
                if (zelvo::length(current_line) > 0) {
                    py::object line = zelvo::steal(current_line);
                    current_line = Py_NewRef(ZELVO_STR(""));
                    return line;
                }
            }
            cut_pending = false;
            if (compare_length(zelvo::length(partsep), width, Py_GT)) {
                py::object head = slice_of(partsep, Py_None, width);
                py::object rest = slice_of(partsep, width, Py_None);
                Py_SETREF(partsep, rest.release().ptr());
                return head;
            }
        }
    }
};

struct WrapSplit {
    static constexpr const char *signature = "wrap_split(str_to_wrap, sep='.', width=80)";
    static constexpr bool generator = true;
    static constexpr const char *doc =
        "Iterator that wraps a string across multiple lines within a given width,\n"
        "splitting lines at a separator boundary whenever possible.\n"
        "\n"
        "Args:\n"
        "    str_to_wrap: the string to wrap\n"
        "    sep: the separator that controls where the string is wrapped\n"
        "    width: the maximum length of a wrapped line\n"
        "\n"
        "Examples:\n"
        "    >>> list(wrap_split('one.two.three.4.5.six', width=8))\n"
        "    ['one.two.', 'three.4.', '5.six']\n"
        "    >>> list(wrap_split('one.two.three.4.5.six', width=15))\n"
        "    ['one.two.three.', '4.5.six']\n"
        "    >>> list(wrap_split('one.two.three.4.5.six', width=4))\n"
        "    ['one.', 'two.', 'thre', 'e.4.', '5.', 'six']\n";

    static py::object call(zelvo::ArgsOf<WrapSplit> a) {
        return zelvo::new_generator<WrapSplitLines>(state.generator_type, a.function(), [&](WrapSplitLines &g) {
            g.str_to_wrap = Py_NewRef(a.get<"str_to_wrap">().ptr());
            g.sep = Py_NewRef(a.get<"sep">().ptr());
            g.width = Py_NewRef(a.get<"width">().ptr());
        });
    }
};

// ---- TypeGuesser --------------------------------------------------------------------------------

constexpr const char *type_guesser_doc =
    "Guesses string value into corresponding object types.\n"
    "\n"
    "Supports:\n"
    "    - int\n"
    "    - float\n"
    "    - boolean (true/false/on/off/yes/no)\n"
    "    - None (none or None)\n";

// value.lower() == word for the first word that matches, in order (the value on the left).
bool lower_is_one_of(py::handle value, std::initializer_list<PyObject *> words) {
    py::object lowered = zelvo::call_method(value, ZELVO_ID(lower));
    return std::ranges::any_of(words, [&](PyObject *word) { return zelvo::compare(lowered, word, Py_EQ); });
}

// The guess of a text: an int, a float, a boolean word, a word for None, else the text itself;
// each test through the instance (a subclass's override takes effect).
py::object guess(py::handle self, py::handle value) {
    if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_int), value)))
        return zelvo::call(zelvo::type_handle(&PyLong_Type), value);
    if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_float), value)))
        return zelvo::call(zelvo::type_handle(&PyFloat_Type), value);
    if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_bool), value)))
        return zelvo::call_method(self, ZELVO_ID(to_bool), value);
    if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_none), value))) return zelvo::none();
    return zelvo::borrow(value.ptr());
}

struct GuessCall {
    static constexpr const char *signature = "__call__(self, value)";
    static constexpr const char *doc = "Return the guessed value of a string.";

    static py::object call(zelvo::ArgsOf<GuessCall> a) {
        py::handle value = a.get<"value">();
        if (!PyUnicode_Check(value.ptr())) return zelvo::borrow(value.ptr());
        try {
            return guess(a.get<"self">(), value);
        } catch (const zelvo::PythonError &) {
            zelvo::expect_error(PyExc_Exception);
            return zelvo::borrow(value.ptr());
        }
    }
};

struct IsType {
    static constexpr const char *signature = "is_type(self, value, type_)";
    static constexpr const char *doc = "Return True if type_(value) succeeds, else False.";

    static py::object call(zelvo::ArgsOf<IsType> a) {
        if (zelvo::try_call(a.get<"type_">(), a.get<"value">())) return zelvo::boolean(true);
        zelvo::expect_error(PyExc_Exception);
        return zelvo::boolean(false);
    }
};

struct IsBool {
    static constexpr const char *signature = "is_bool(self, value)";
    static constexpr const char *doc =
        "Return True if value reads as a boolean word (true/false/yes/no/on/off).";

    static py::object call(zelvo::ArgsOf<IsBool> a) {
        return zelvo::boolean(lower_is_one_of(a.get<"value">(), {ZELVO_ID(true), ZELVO_ID(false), ZELVO_ID(yes),
                                                                 ZELVO_ID(no), ZELVO_ID(on), ZELVO_ID(off)}));
    }
};

struct ToBool {
    static constexpr const char *signature = "to_bool(self, value)";
    static constexpr const char *doc = "Return True if value reads as a true word (true/yes/on), else False.";

    static py::object call(zelvo::ArgsOf<ToBool> a) {
        return zelvo::boolean(lower_is_one_of(a.get<"value">(), {ZELVO_ID(true), ZELVO_ID(yes), ZELVO_ID(on)}));
    }
};

struct IsNone {
    static constexpr const char *signature = "is_none(self, value)";
    static constexpr const char *doc = "Return whether value reads as None.";

    static py::object call(zelvo::ArgsOf<IsNone> a) {
        py::object lowered = zelvo::call_method(a.get<"value">(), ZELVO_ID(lower));
        return zelvo::steal(PyObject_RichCompare(lowered.ptr(), ZELVO_ID(none), Py_EQ));
    }
};

struct IsFloat {
    static constexpr const char *signature = "is_float(self, value)";
    static constexpr const char *doc = "Return whether float(value) succeeds.";

    static py::object call(zelvo::ArgsOf<IsFloat> a) {
        return zelvo::call_method(a.get<"self">(), ZELVO_ID(is_type), a.get<"value">(),
                                  zelvo::type_handle(&PyFloat_Type));
    }
};

struct IsInt {
    static constexpr const char *signature = "is_int(self, value)";
    static constexpr const char *doc = "Return whether int(value) succeeds.";

    static py::object call(zelvo::ArgsOf<IsInt> a) {
        return zelvo::call_method(a.get<"self">(), ZELVO_ID(is_type), a.get<"value">(),
                                  zelvo::type_handle(&PyLong_Type));
    }
};

// ---- decode_cli_string --------------------------------------------------------------------------

// The unquoted text's URL-safe Base64 decoding when the text reads as Base64 (only letters, digits,
// "-", "_", and "=" at its ends) and decodes, else the text itself.  A text that fails to decode
// is common input, so that failure is tested, not thrown.
py::object decoded_or_text(const py::object &value) {
    py::object found = zelvo::call_method(state.re.get(), ZELVO_ID(search), ZELVO_STR("[^-A-Za-z0-9_=]"), value);
    if (!found.is_none()) return value;
    py::object inner = zelvo::call_method(value, ZELVO_ID(strip), ZELVO_STR("="));
    if (zelvo::contains(inner, ZELVO_STR("="))) return value;

    py::object decoder = zelvo::attr(state.base64.get(), ZELVO_ID(urlsafe_b64decode));
    py::object decoded = zelvo::try_call(decoder, value);
    if (!decoded) {
        zelvo::expect_error(PyExc_Exception);
        return value;
    }
    py::object message = zelvo::str_format(ZELVO_STR("base64 decoded value for {} is {}"), value, decoded);
    state.logger.debug(message);
    return decoded;
}

struct DecodeCliString {
    static constexpr const char *signature = "decode_cli_string(value)";
    static constexpr const char *doc =
        "Attempt to decode a command-line string that carries optional URL quoting\n"
        "and/or Base64 encoding.\n"
        "\n"
        "Returns the URL-unquoted text, the bytes of its URL-safe Base64 decoding\n"
        "when it is Base64, or the value unchanged when it is not text.";

    static py::object call(zelvo::ArgsOf<DecodeCliString> a) {
        py::object value = zelvo::borrow(a.get<"value">().ptr());
        // urllib.parse.unquote also takes bytes since Python 3.9; text is what is decoded here,
        // anything else comes back as it was given.
        if (!PyUnicode_Check(value.ptr())) return value;
        try {
            value = zelvo::call_method(state.parse.get(), ZELVO_ID(unquote), value);
            return decoded_or_text(value);
        } catch (const zelvo::PythonError &) {
            zelvo::expect_error(PyExc_Exception);
            return value;
        }
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "Helpers on text: strings that fold their own case (force_lower_str, force_upper_str), a\n"
    "generator that wraps text at separator boundaries (wrap_split), a type guesser for text values\n"
    "(TypeGuesser and its shared instance typecast_str), and the decoder of command-line text, which\n"
    "may be URL-quoted and URL-safe Base64 (decode_cli_string).\n";

void body(zelvo::Module m) {
    using zelvo::import;
    m.set("__doc__", zelvo::str(module_doc));
    m.set("re", import("re"));
    m.set("base64", import("base64"));
    m.set("parse", import("urllib.parse"));
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set_logger(logging);

    py::handle str_type = zelvo::type_handle(&PyUnicode_Type);
    state.str_new.set(zelvo::attr(str_type, ZELVO_ID(__new__)));

    m.set("force_lower_str",
          zelvo::ClassBuilder("force_lower_str", zelvo::tuple_of(str_type),
                              " This class behaves like string, but forces itself to lowercase. ")
              .staticmethod<LowerNew>()
              .build());
    m.set("force_upper_str",
          zelvo::ClassBuilder("force_upper_str", zelvo::tuple_of(str_type),
                              " This class behaves like string, but forces itself to UPPERCASE. ")
              .staticmethod<UpperNew>()
              .build());

    if (!state.generator_type) state.generator_type.set(zelvo::make_generator_type<WrapSplitLines>());
    m.def<WrapSplit>();

    py::object guesser = zelvo::ClassBuilder("TypeGuesser", zelvo::tuple_of(), type_guesser_doc)
                             .method<GuessCall>()
                             .method<IsType>()
                             .method<IsBool>()
                             .method<ToBool>()
                             .method<IsNone>()
                             .method<IsFloat>()
                             .method<IsInt>()
                             .build();
    m.set("TypeGuesser", guesser);
    m.set("typecast_str", zelvo::call(guesser));

    m.def<DecodeCliString>();
}

}  // namespace

ZELVO_MODULE(strings, body)
