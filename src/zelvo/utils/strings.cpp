// zelvo.utils.strings: small helpers on text - strings that fold their own case, a generator that
// wraps text at separator boundaries, a type guesser for text values, and the decoder of
// command-line text (URL quoting and URL-safe Base64).
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

#include <cstddef>

namespace {

// ---- Module state -------------------------------------------------------------------------------

PyObject *str_new = nullptr;            // str.__new__
PyTypeObject *generator_type = nullptr;  // the type of wrap_split's generators

// ---- force_lower_str / force_upper_str ----------------------------------------------------------

// str.__new__(cls, arg.<fold>()): str() of a result that is not a str is its text.
py::object folded_new(py::handle cls, py::handle arg, PyObject *fold) {
    py::object new_arg = zelvo::call_method(arg, fold);
    return zelvo::call(str_new, cls, new_arg);
}

struct LowerNew {
    static constexpr const char *name = "__new__";
    static constexpr const char *qualname = "force_lower_str.__new__";
    static constexpr const char *doc = "__new__(cls, arg)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("cls"), zelvo::arg("arg")};
    static py::object call(py::handle, zelvo::Args a) { return folded_new(a[0], a[1], ZELVO_ID(lower)); }
};

struct UpperNew {
    static constexpr const char *name = "__new__";
    static constexpr const char *qualname = "force_upper_str.__new__";
    static constexpr const char *doc = "__new__(cls, arg)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("cls"), zelvo::arg("arg")};
    static py::object call(py::handle, zelvo::Args a) { return folded_new(a[0], a[1], ZELVO_ID(upper)); }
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
struct WrapSplitGenerator {
    PyObject_HEAD
    PyObject *str_to_wrap;
    PyObject *sep;
    PyObject *width;
    PyObject *parts;         // the list of parts, once started
    Py_ssize_t next_part;    // index of the next part to take
    PyObject *current_line;  // the line being filled
    PyObject *partsep;       // the piece being placed, or NULL between parts
    bool cut_pending;        // resume at `cut` (a line was just yielded at `fit`)
    bool finished;
};

WrapSplitGenerator *as_generator(PyObject *self) { return reinterpret_cast<WrapSplitGenerator *>(self); }

// len(a) + len(b) <op> width, compared as Python compares (width may be any object).
bool compare_length(Py_ssize_t length, PyObject *width, int op) {
    py::object n = zelvo::steal(PyLong_FromSsize_t(length));
    int r = PyObject_RichCompareBool(n.ptr(), width, op);
    if (r < 0) zelvo::throw_python();
    return r == 1;
}

Py_ssize_t length_of(PyObject *obj) {
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) zelvo::throw_python();
    return n;
}

py::object slice_of(PyObject *obj, PyObject *start, PyObject *stop) {
    py::object slice = zelvo::steal(PySlice_New(start, stop, nullptr));
    return zelvo::steal(PyObject_GetItem(obj, slice.ptr()));
}

void start_generator(WrapSplitGenerator *g) {
    py::object parts = zelvo::call_method(g->str_to_wrap, ZELVO_ID(split), g->sep);
    // Progress needs a width of at least 1; a smaller one would never end.
    py::object one = zelvo::steal(PyLong_FromLong(1));
    int too_small = PyObject_RichCompareBool(g->width, one.ptr(), Py_LT);
    if (too_small < 0) zelvo::throw_python();
    if (too_small) zelvo::raise(PyExc_ValueError, "width must be at least 1, not %R", g->width);
    g->parts = zelvo::steal(PySequence_List(parts.ptr())).release().ptr();
    g->current_line = zelvo::borrow(ZELVO_STR("")).release().ptr();
}

// One step: the next line, or NULL at the end.
PyObject *next_line(WrapSplitGenerator *g) {
    if (g->parts == nullptr) start_generator(g);
    for (;;) {
        if (g->partsep == nullptr) {
            if (g->next_part >= PyList_GET_SIZE(g->parts)) {
                g->finished = true;
                py::object minus_one = zelvo::steal(PyLong_FromLong(-1));
                py::object last = slice_of(g->current_line, Py_None, minus_one.ptr());
                return length_of(last.ptr()) > 0 ? last.release().ptr() : nullptr;
            }
            PyObject *part = PyList_GET_ITEM(g->parts, g->next_part++);
            g->partsep = zelvo::check(PyNumber_Add(part, g->sep));
        }
        if (!g->cut_pending) {
            if (compare_length(length_of(g->partsep) + length_of(g->current_line), g->width, Py_LE)) {
                PyObject *joined = zelvo::check(PyNumber_Add(g->current_line, g->partsep));
                Py_SETREF(g->current_line, joined);
                Py_CLEAR(g->partsep);
                continue;
            }
            g->cut_pending = true;
            if (length_of(g->current_line) > 0) {
                PyObject *line = g->current_line;
                g->current_line = zelvo::borrow(ZELVO_STR("")).release().ptr();
                return line;
            }
        }
        g->cut_pending = false;
        if (compare_length(length_of(g->partsep), g->width, Py_GT)) {
            py::object head = slice_of(g->partsep, Py_None, g->width);
            py::object rest = slice_of(g->partsep, g->width, Py_None);
            Py_SETREF(g->partsep, rest.release().ptr());
            return head.release().ptr();
        }
    }
}

PyObject *generator_iternext(PyObject *self) {
    WrapSplitGenerator *g = as_generator(self);
    if (g->finished) return nullptr;
    return zelvo::guard([&]() -> PyObject * {
        try {
            return next_line(g);
        } catch (...) {
            g->finished = true;  // like a generator, one that raised is exhausted
            throw;
        }
    });
}

int generator_traverse(PyObject *self, visitproc visit, void *arg) {
    WrapSplitGenerator *g = as_generator(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->str_to_wrap);
    Py_VISIT(g->sep);
    Py_VISIT(g->width);
    Py_VISIT(g->parts);
    Py_VISIT(g->current_line);
    Py_VISIT(g->partsep);
    return 0;
}

int generator_clear(PyObject *self) {
    WrapSplitGenerator *g = as_generator(self);
    Py_CLEAR(g->str_to_wrap);
    Py_CLEAR(g->sep);
    Py_CLEAR(g->width);
    Py_CLEAR(g->parts);
    Py_CLEAR(g->current_line);
    Py_CLEAR(g->partsep);
    return 0;
}

void generator_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    generator_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *generator_repr(PyObject *self) {
    return PyUnicode_FromFormat("<generator object wrap_split at %p>", self);
}

PyObject *generator_name(PyObject *, void *) { return Py_NewRef(ZELVO_ID(wrap_split)); }

PyGetSetDef generator_getset[] = {
    {"__name__", generator_name, nullptr, nullptr, nullptr},
    {"__qualname__", generator_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(generator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(generator_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(generator_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(generator_iternext)},
    {Py_tp_getset, generator_getset},
    {0, nullptr},
};

PyType_Spec generator_spec = {
    "zelvo.utils.strings.generator", sizeof(WrapSplitGenerator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, generator_slots,
};

struct WrapSplit {
    static constexpr const char *name = "wrap_split";
    static constexpr const char *doc =
        "wrap_split($module, str_to_wrap, sep='.', width=80)\n--\n\n"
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
    static constexpr zelvo::Param params[] = {zelvo::arg("str_to_wrap"), zelvo::arg("sep").defaulted(),
                                              zelvo::arg("width").defaulted()};

    static py::object call(py::handle, zelvo::Args a) {
        static PyObject *const default_sep = zelvo::intern(".");
        static PyObject *const default_width = zelvo::check(PyLong_FromLong(80));
        auto *g = PyObject_GC_New(WrapSplitGenerator, generator_type);
        if (g == nullptr) zelvo::throw_python();
        g->str_to_wrap = a[0].inc_ref().ptr();
        g->sep = a.get(1, default_sep).inc_ref().ptr();
        g->width = a.get(2, default_width).inc_ref().ptr();
        g->parts = g->current_line = g->partsep = nullptr;
        g->next_part = 0;
        g->cut_pending = g->finished = false;
        PyObject_GC_Track(g);
        return zelvo::steal(reinterpret_cast<PyObject *>(g));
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
bool lower_is_one_of(py::handle value, std::initializer_list<const char *> words) {
    py::object lowered = zelvo::call_method(value, ZELVO_ID(lower));
    for (const char *word : words) {
        py::str w(word);
        int r = PyObject_RichCompareBool(lowered.ptr(), w.ptr(), Py_EQ);
        if (r < 0) zelvo::throw_python();
        if (r) return true;
    }
    return false;
}

struct GuessCall {
    static constexpr const char *name = "__call__";
    static constexpr const char *qualname = "TypeGuesser.__call__";
    static constexpr const char *doc = "__call__($self, value)\n--\n\nReturn the guessed value of a string.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle self, zelvo::Args a) {
        py::handle value = a[0];
        if (!PyUnicode_Check(value.ptr())) return zelvo::borrow(value.ptr());
        try {
            if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_int), value)))
                return zelvo::call(zelvo::type_handle(&PyLong_Type), value);
            if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_float), value)))
                return zelvo::call(zelvo::type_handle(&PyFloat_Type), value);
            if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_bool), value)))
                return zelvo::call_method(self, ZELVO_ID(to_bool), value);
            if (zelvo::truth(zelvo::call_method(self, ZELVO_ID(is_none), value))) return py::none();
        } catch (py::error_already_set &e) {
            if (!zelvo::is_exception_family(e)) throw;
        }
        return zelvo::borrow(value.ptr());
    }
};

struct IsType {
    static constexpr const char *name = "is_type";
    static constexpr const char *qualname = "TypeGuesser.is_type";
    static constexpr const char *doc =
        "is_type($self, value, type_)\n--\n\nReturn True if type_(value) succeeds, else False.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value"), zelvo::arg("type_")};

    static py::object call(py::handle, zelvo::Args a) {
        try {
            zelvo::call(a[1], a[0]);
        } catch (py::error_already_set &e) {
            if (!zelvo::is_exception_family(e)) throw;
            return py::bool_(false);
        }
        return py::bool_(true);
    }
};

struct IsBool {
    static constexpr const char *name = "is_bool";
    static constexpr const char *qualname = "TypeGuesser.is_bool";
    static constexpr const char *doc =
        "is_bool($self, value)\n--\n\nReturn True if value reads as a boolean word (true/false/yes/no/on/off).";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle, zelvo::Args a) {
        return py::bool_(lower_is_one_of(a[0], {"true", "false", "yes", "no", "on", "off"}));
    }
};

struct ToBool {
    static constexpr const char *name = "to_bool";
    static constexpr const char *qualname = "TypeGuesser.to_bool";
    static constexpr const char *doc =
        "to_bool($self, value)\n--\n\nReturn True if value reads as a true word (true/yes/on), else False.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle, zelvo::Args a) {
        return py::bool_(lower_is_one_of(a[0], {"true", "yes", "on"}));
    }
};

struct IsNone {
    static constexpr const char *name = "is_none";
    static constexpr const char *qualname = "TypeGuesser.is_none";
    static constexpr const char *doc = "is_none($self, value)\n--\n\nReturn whether value reads as None.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle, zelvo::Args a) {
        py::object lowered = zelvo::call_method(a[0], ZELVO_ID(lower));
        return zelvo::steal(PyObject_RichCompare(lowered.ptr(), ZELVO_STR("none"), Py_EQ));
    }
};

struct IsFloat {
    static constexpr const char *name = "is_float";
    static constexpr const char *qualname = "TypeGuesser.is_float";
    static constexpr const char *doc = "is_float($self, value)\n--\n\nReturn whether float(value) succeeds.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle self, zelvo::Args a) {
        return zelvo::call_method(self, ZELVO_ID(is_type), a[0], zelvo::type_handle(&PyFloat_Type));
    }
};

struct IsInt {
    static constexpr const char *name = "is_int";
    static constexpr const char *qualname = "TypeGuesser.is_int";
    static constexpr const char *doc = "is_int($self, value)\n--\n\nReturn whether int(value) succeeds.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle self, zelvo::Args a) {
        return zelvo::call_method(self, ZELVO_ID(is_type), a[0], zelvo::type_handle(&PyLong_Type));
    }
};

// ---- decode_cli_string --------------------------------------------------------------------------

struct DecodeCliString {
    static constexpr const char *name = "decode_cli_string";
    static constexpr const char *doc =
        "decode_cli_string($module, value)\n--\n\n"
        "Attempt to decode a command-line string that carries optional URL quoting\n"
        "and/or Base64 encoding.\n"
        "\n"
        "Returns the URL-unquoted text, the bytes of its URL-safe Base64 decoding\n"
        "when it is Base64, or the value unchanged when it is not text.";
    static constexpr zelvo::Param params[] = {zelvo::arg("value")};

    static py::object call(py::handle, zelvo::Args a) {
        py::object value = zelvo::borrow(a[0].ptr());
        try {
            // urllib.parse.unquote also takes bytes since Python 3.9; text is what is decoded here,
            // anything else comes back as it was given.
            if (!PyUnicode_Check(value.ptr())) return value;
            value = zelvo::call(zelvo::global(ZELVO_ID(parse)).attr(ZELVO_ID(unquote)), value);

            py::object found = zelvo::call(zelvo::global(ZELVO_ID(re)).attr(ZELVO_ID(search)),
                                           ZELVO_STR("[^-A-Za-z0-9_=]"), value);
            if (!found.is_none()) return value;
            py::object inner = zelvo::call_method(value, ZELVO_ID(strip), ZELVO_STR("="));
            int has_equals = PySequence_Contains(inner.ptr(), ZELVO_STR("="));
            if (has_equals < 0) zelvo::throw_python();
            if (has_equals) return value;

            py::object decoded =
                zelvo::call(zelvo::global(ZELVO_ID(base64)).attr(ZELVO_ID(urlsafe_b64decode)), value);
            py::object message = zelvo::call_method(ZELVO_STR("base64 decoded value for {} is {}"),
                                                    ZELVO_ID(format), value, decoded);
            zelvo::call_method(zelvo::global(ZELVO_ID(logger)), ZELVO_ID(debug), message);
            return decoded;
        } catch (py::error_already_set &e) {
            if (!zelvo::is_exception_family(e)) throw;
            return value;
        }
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(py::module_ m) {
    using zelvo::import;
    m.attr("re") = import("re");
    m.attr("base64") = import("base64");
    m.attr("parse") = import("urllib.parse");
    py::object logging = import("logging");
    m.attr("logging") = logging;
    m.attr("logger") = zelvo::call(logging.attr("getLogger"), m.attr("__name__"));

    py::handle str_type = zelvo::type_handle(&PyUnicode_Type);
    if (str_new == nullptr) str_new = zelvo::steal(PyObject_GetAttrString(str_type.ptr(), "__new__")).release().ptr();

    py::object lower = zelvo::make_class("force_lower_str", py::make_tuple(str_type),
                                         " This class behaves like string, but forces itself to lowercase. ");
    zelvo::add_staticmethod<LowerNew>(lower);
    m.attr("force_lower_str") = lower;

    py::object upper = zelvo::make_class("force_upper_str", py::make_tuple(str_type),
                                         " This class behaves like string, but forces itself to UPPERCASE. ");
    zelvo::add_staticmethod<UpperNew>(upper);
    m.attr("force_upper_str") = upper;

    if (generator_type == nullptr)
        generator_type = reinterpret_cast<PyTypeObject *>(zelvo::check(PyType_FromSpec(&generator_spec)));
    zelvo::add_function<WrapSplit>(m);

    py::object guesser = zelvo::make_class("TypeGuesser", py::make_tuple(), type_guesser_doc);
    zelvo::add_method<GuessCall>(guesser);
    zelvo::add_method<IsType>(guesser);
    zelvo::add_method<IsBool>(guesser);
    zelvo::add_method<ToBool>(guesser);
    zelvo::add_method<IsNone>(guesser);
    zelvo::add_method<IsFloat>(guesser);
    zelvo::add_method<IsInt>(guesser);
    m.attr("TypeGuesser") = guesser;
    m.attr("typecast_str") = zelvo::call(guesser);

    zelvo::add_function<DecodeCliString>(m);
}

}  // namespace

ZELVO_MODULE(strings, body)
