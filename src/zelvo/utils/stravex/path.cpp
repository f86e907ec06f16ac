// zelvo.utils.stravex: `Path`, a key path whose equality understands the markers of a schema, and
// its expansion over the key paths of data.
#include "stravex.hpp"

namespace stravex {

namespace {

// The item itself, or the key that an object of exactly `Optional` makes optional.
py::object unwrapped(py::handle item, py::handle optional) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) == optional.ptr()) return zelvo::attr(item, ZELVO_ID(schema));
    return zelvo::borrow(item.ptr());
}

// Whether a text holds a character that a regular expression reads as more than itself.
bool has_pattern_characters(py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        switch (PyUnicode_READ(kind, data, i)) {
            case '.': case '^': case '$': case '*': case '+': case '?': case '{': case '}':
            case '[': case ']': case '\\': case '|': case '(': case ')':
                return true;
            default:
                break;
        }
    }
    return false;
}

// Whether the first `count` keys of the data key path `keys` are those that the first `count` items
// of `path` stand for (an `Any` item on either side stands for anything).
bool prefix_stands_for(py::handle path, py::handle keys, Py_ssize_t count) {
    if (zelvo::length(keys) < count) return false;
    py::object optional = state.optional.get(), any = state.any.get();
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object index = zelvo::integer(i);
        py::object item = unwrapped(zelvo::get_item(path, index), optional);
        py::object key = unwrapped(zelvo::get_item(keys, index), optional);
        if (is_instance(item, any) || is_instance(key, any)) continue;
        if (!key_stands_for(item, key)) return false;
    }
    return true;
}

// `self` of a method, which reads the tuple underneath: a method taken from the class and called
// with something else is refused as the tuple's own methods refuse it.
py::handle path_self(py::handle self, const char *method) {
    if (!PyTuple_Check(self.ptr()))
        zelvo::raise(PyExc_TypeError, "descriptor '%s' requires a 'tuple' object but received a '%.200s'", method,
                     Py_TYPE(self.ptr())->tp_name);
    return self;
}

// The position of the first `Any` item, or -1.
Py_ssize_t first_any(py::handle path) {
    py::object any = state.any.get();
    const Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_instance(PyTuple_GET_ITEM(path.ptr(), i), any)) return i;
    return -1;
}

struct Hash {
    static constexpr const char *signature = "__hash__(self)";
    static py::object call(zelvo::Args a) {
        const Py_hash_t hash = PyTuple_Type.tp_hash(path_self(a[0], "__hash__").ptr());
        if (hash == -1) zelvo::throw_python();
        return zelvo::steal(PyLong_FromSsize_t(hash));
    }
};

struct Eq {
    static constexpr const char *signature = "__eq__(self, other)";
    static py::object call(zelvo::Args a) {
        py::handle self = path_self(a[0], "__eq__"), other = a[1];
        // An object may pass the instance test by its `__class__` alone: only a tuple is read.
        if (!PyTuple_Check(other.ptr()) || !zelvo::isinstance(other, state.path.get())) return zelvo::borrow(Py_False);
        const Py_ssize_t n = PyTuple_GET_SIZE(self.ptr());
        if (PyTuple_GET_SIZE(other.ptr()) != n) return zelvo::borrow(Py_False);
        py::object optional = state.optional.get(), any = state.any.get();
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object left = unwrapped(PyTuple_GET_ITEM(self.ptr(), i), optional);
            py::object right = unwrapped(PyTuple_GET_ITEM(other.ptr(), i), optional);
            bool match;
            if (PyUnicode_CheckExact(left.ptr()) && PyUnicode_CheckExact(right.ptr())) {
                // The left path's text is a pattern tried at the start of the right path's text.
                py::object pattern = zelvo::call_method(state.re.get(), ZELVO_ID(compile), left);
                match = !zelvo::call_method(pattern, ZELVO_ID(match), right).is_none();
            } else {
                match = zelvo::compare(left, right, Py_EQ);
            }
            if (!match && !zelvo::isinstance(left, any) && !zelvo::isinstance(right, any))
                return zelvo::borrow(Py_False);
        }
        return zelvo::borrow(Py_True);
    }
};

struct IsDynamic {
    static constexpr const char *signature = "is_dynamic(self)";
    static py::object call(zelvo::Args a) {
        return zelvo::borrow(first_any(path_self(a[0], "is_dynamic")) >= 0 ? Py_True : Py_False);
    }
};

struct MissingFrom {
    static constexpr const char *signature = "missing_from(self, paths)";
    // The concrete key paths that this path stands for and that `paths` lacks.  An `Any` item is
    // expanded over the data's key paths that run through the path up to it, the leftmost first:
    // the candidate takes that key path's keys up to the `Any`, so that every key of a result
    // comes from one key path of the data.
    static py::object call(zelvo::Args a) {
        py::handle self = path_self(a[0], "missing_from"), paths = a[1];
        const Py_ssize_t wildcard = first_any(self);
        if (wildcard < 0) {
            py::object plain = zelvo::steal(PySequence_Tuple(self.ptr()));
            if (zelvo::contains(paths, plain)) return zelvo::new_list();
            return list_of(plain);
        }
        py::object found = zelvo::steal(PySet_New(nullptr));
        py::object optional = state.optional.get();
        zelvo::for_each(paths, [&](py::handle keys) {
            if (!prefix_stands_for(self, keys, wildcard + 1)) return;
            // The data's own keys up to the wildcard (a pattern item stood for the key it matched),
            // the path's items after it.
            const Py_ssize_t n = PyTuple_GET_SIZE(self.ptr());
            py::object candidate = zelvo::steal(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object item = i <= wildcard ? zelvo::get_item(keys, zelvo::integer(i))
                                                : unwrapped(PyTuple_GET_ITEM(self.ptr(), i), optional);
                PyList_SET_ITEM(candidate.ptr(), i, item.release().ptr());
            }
            py::object expanded = zelvo::call(state.path.get(), candidate);
            zelvo::for_each(zelvo::call_method(expanded, ZELVO_ID(missing_from), paths),
                            [&](py::handle path) { zelvo::check_status(PySet_Add(found.ptr(), path.ptr())); });
        });
        return zelvo::steal(PySequence_List(found.ptr()));
    }

    static py::object list_of(py::handle item) {
        py::object list = zelvo::steal(PyList_New(1));
        PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(item.ptr()));
        return list;
    }
};

constexpr const char *path_doc =
    "Path object (tuple)\n"
    "\n"
    "    Defines a tuple-like object to be used with ListDict, extending a tuple's\n"
    "    native ability to compare to also support Any() objects, so that:\n"
    "\n"
    "        assert Path((1, Any(), 3)) == Path((1, 2, 3))\n"
    "\n"
    "    ";

}  // namespace

bool key_stands_for(py::handle item, py::handle key) {
    if (zelvo::compare(item, key, Py_EQ)) return true;
    if (!PyUnicode_CheckExact(item.ptr()) || !PyUnicode_CheckExact(key.ptr()) || !has_pattern_characters(item))
        return false;
    return !zelvo::call_method(state.re.get(), ZELVO_ID(fullmatch), item, key).is_none();
}

py::object make_path_class() {
    return zelvo::ClassBuilder("Path", zelvo::tuple_of(zelvo::type_handle(&PyTuple_Type)), path_doc)
        .method<Hash>()
        .method<Eq>()
        .method<IsDynamic>()
        .method<MissingFrom>()
        .build();
}

}  // namespace stravex
