// zelvo.utils.stravex: `Path`, a key path whose equality understands the markers of a schema, and
// its expansion over the key paths of data.
#include "stravex.hpp"

namespace stravex {

bool has_pattern_characters(py::handle text) {
    const Py_ssize_t n = zelvo::text_length(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        switch (zelvo::char_at(text, i)) {
            case '.': case '^': case '$': case '*': case '+': case '?': case '{': case '}':
            case '[': case ']': case '\\': case '|': case '(': case ')':
                return true;
            default:
                break;
        }
    }
    return false;
}

namespace {

// Whether the first `count` keys of the data key path `keys` are those that the first `count`
// items stand for: items before `literal` are data keys themselves, equal or not; after them an
// `Any` item on either side stands for anything, and a schema text is a pattern for the whole key.
bool prefix_stands_for(const std::vector<py::object> &items, Py_ssize_t literal, py::handle keys, Py_ssize_t count) {
    if (zelvo::size(keys) < count) return false;
    py::object optional = bound(Name::optional), any = bound(Name::any);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object key = zelvo::item(keys, i);
        const py::object &own = items[static_cast<std::size_t>(i)];
        if (i < literal) {
            if (!zelvo::compare(own, key, Py_EQ)) return false;
            continue;
        }
        py::object item = unwrapped(own, optional);
        key = unwrapped(key, optional);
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

// The position of the first `Any` item from `start` on, or -1.
Py_ssize_t first_any(const std::vector<py::object> &items, Py_ssize_t start) {
    py::object any = bound(Name::any);
    for (auto i = static_cast<std::size_t>(start); i < items.size(); ++i)
        if (is_instance(items[i], any)) return static_cast<Py_ssize_t>(i);
    return -1;
}

std::vector<py::object> items_of(py::handle path) {
    std::vector<py::object> items;
    for (py::handle item : zelvo::Tuple(path)) items.push_back(zelvo::borrow(item.ptr()));
    return items;
}

// Whether the module-level `Path` is our own class as the body made it: then a path made of a
// candidate is read here instead of being built and asked.
bool path_is_ours() {
    py::object cls = state.path.get();
    if (cls.ptr() != state.path_class.ptr()) return false;
    PyTypeObject *type = zelvo::as_type(cls);
    return zelvo::compat::type_lookup(type, ZELVO_ID(missing_from)) == state.path_missing_from.ptr() &&
           zelvo::compat::type_lookup(type, ZELVO_ID(__new__)) == state.path_new.ptr() &&
           zelvo::compat::type_lookup(type, ZELVO_ID(__init__)) == state.path_init.ptr();
}

// The concrete key paths of a candidate with no `Any` left that `paths` lacks: its plain tuple when
// that is not among them, as `Path(candidate).missing_from(paths)` reports it.
void add_missing(const std::vector<py::object> &candidate, py::handle paths, bool ours, py::handle found) {
    if (!ours) {
        py::object path = zelvo::call(state.path.get(), zelvo::list_from(candidate));
        zelvo::for_each(zelvo::call_method(path, ZELVO_ID(missing_from), paths),
                        [&](py::handle missing) { zelvo::check_status(PySet_Add(found.ptr(), missing.ptr())); });
        return;
    }
    py::object plain = zelvo::tuple_from(candidate);
    if (!zelvo::contains(paths, plain)) zelvo::check_status(PySet_Add(found.ptr(), plain.ptr()));
}

// Expands the `Any` items of a path over the data's key paths, the leftmost first: each key path
// that runs through the path up to the `Any` gives a candidate whose keys up to there are that key
// path's own (a pattern item stood for the key it matched), so that every key of a result comes
// from one key path of the data; the candidate's later `Any` items are expanded in turn.  The first
// `literal` items are data keys: they are compared as they stand, never as patterns.
void expand_missing(const std::vector<py::object> &items, Py_ssize_t literal, py::handle paths, bool ours,
                    py::handle found) {
    const Py_ssize_t wildcard = first_any(items, literal);
    if (wildcard < 0) {
        add_missing(items, paths, ours, found);
        return;
    }
    zelvo::RecursionGuard level(zelvo::while_calling);
    py::object optional = bound(Name::optional);
    zelvo::for_each(paths, [&](py::handle keys) {
        if (!prefix_stands_for(items, literal, keys, wildcard + 1)) return;
        std::vector<py::object> candidate;
        candidate.reserve(items.size());
        for (Py_ssize_t i = 0; i <= wildcard; ++i) candidate.push_back(zelvo::item(keys, i));
        for (auto i = static_cast<std::size_t>(wildcard) + 1; i < items.size(); ++i)
            candidate.push_back(unwrapped(items[i], optional));
        expand_missing(candidate, wildcard + 1, paths, ours, found);
    });
}

struct Hash {
    static constexpr const char *signature = "__hash__(self)";
    static constexpr const char *doc =
        "The hash of the plain tuple of the items.";
    static py::object call(zelvo::ArgsOf<Hash> a) {
        const Py_hash_t hash = PyTuple_Type.tp_hash(path_self(a.get<"self">(), "__hash__").ptr());
        if (hash == -1) zelvo::throw_python();
        return zelvo::steal(PyLong_FromSsize_t(hash));
    }
};

struct Eq {
    static constexpr const char *signature = "__eq__(self, other)";
    static constexpr const char *doc =
        "Whether `other` is a Path of the same length whose items match these, position\n"
        "by position: an Any item matches anything, an item of exactly Optional stands for\n"
        "its key, a text is a regular expression matched at the start of the other's\n"
        "text, and other items compare with ==.";
    static py::object call(zelvo::ArgsOf<Eq> a) {
        py::handle self = path_self(a.get<"self">(), "__eq__"), other = a.get<"other">();
        // An object may pass the instance test by its `__class__` alone: only a tuple is read.
        if (!PyTuple_Check(other.ptr()) || !zelvo::isinstance(other, state.path.get())) return zelvo::boolean(false);
        const zelvo::Tuple left_items(self), right_items(other);
        if (left_items.size() != right_items.size()) return zelvo::boolean(false);
        py::object optional = bound(Name::optional), any = bound(Name::any);
        for (Py_ssize_t i = 0; i < left_items.size(); ++i) {
            py::object left = unwrapped(left_items[i], optional);
            py::object right = unwrapped(right_items[i], optional);
            bool match;
            if (PyUnicode_CheckExact(left.ptr()) && PyUnicode_CheckExact(right.ptr())) {
                // The left path's text is a pattern tried at the start of the right path's text.
                py::object pattern = zelvo::call_method(state.re.get(), ZELVO_ID(compile), left);
                match = !zelvo::call_method(pattern, ZELVO_ID(match), right).is_none();
            } else {
                match = zelvo::compare(left, right, Py_EQ);
            }
            if (!match && !zelvo::isinstance(left, any) && !zelvo::isinstance(right, any)) return zelvo::boolean(false);
        }
        return zelvo::boolean(true);
    }
};

struct IsDynamic {
    static constexpr const char *signature = "is_dynamic(self)";
    static constexpr const char *doc =
        "Whether an item is an Any.";
    static py::object call(zelvo::ArgsOf<IsDynamic> a) {
        return zelvo::boolean(first_any(items_of(path_self(a.get<"self">(), "is_dynamic")), 0) >= 0);
    }
};

struct MissingFrom {
    static constexpr const char *signature = "missing_from(self, paths)";
    static constexpr const char *doc =
        "The concrete key paths (plain tuples) that this path stands for and that\n"
        "`paths`, a list of the key paths of the data, lacks.  An Any item stands for\n"
        "every key that the data holds at its position; keys of the data are only ever\n"
        "compared as they are.";
    // The concrete key paths that this path stands for and that `paths` lacks.
    static py::object call(zelvo::ArgsOf<MissingFrom> a) {
        std::vector<py::object> items = items_of(path_self(a.get<"self">(), "missing_from"));
        py::handle paths = a.get<"paths">();
        if (first_any(items, 0) < 0) {
            py::object plain = zelvo::tuple_from(items);
            if (zelvo::contains(paths, plain)) return zelvo::new_list();
            return zelvo::list_of(plain);
        }
        py::object found = zelvo::steal(PySet_New(nullptr));
        expand_missing(items, 0, paths, path_is_ours(), found);
        return zelvo::list_copy(found);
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
    py::object cls = zelvo::ClassBuilder("Path", zelvo::tuple_of(zelvo::type_handle(&PyTuple_Type)), path_doc)
                         .method<Hash>()
                         .method<Eq>()
                         .method<IsDynamic>()
                         .method<MissingFrom>()
                         .build();
    state.path_class.set(cls);
    PyTypeObject *type = zelvo::as_type(cls);
    state.path_missing_from.set(zelvo::compat::type_lookup(type, ZELVO_ID(missing_from)));
    state.path_new.set(zelvo::compat::type_lookup(type, ZELVO_ID(__new__)));
    state.path_init.set(zelvo::compat::type_lookup(type, ZELVO_ID(__init__)));
    return cls;
}

}  // namespace stravex
