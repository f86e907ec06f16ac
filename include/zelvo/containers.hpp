// Container logic that several modules share: tests against the abstract base classes of
// `collections.abc` as a module binds them, the `%EXTEND_LIST{name}` key marker of the merges, and
// functions that call themselves through their module-level name.
#pragma once

#include <zelvo/zelvo.hpp>

#include <cstring>

namespace zelvo {

// abc's cache token, read at most once: the checks made with one snapshot share the read.  A
// snapshot stands only while no foreign code runs (any call into Python code may register a class
// with an abstract base class); the merges take one per item, for the tests of its value.
class AbcToken {
public:
    long long get() {
        if (value_ < 0) value_ = read();
        return value_;
    }

    // The function that answers, abc.get_cache_token (a builtin without arguments).
    static void bind() {
        if (!get_cache_token) get_cache_token.set(import_from("abc", "get_cache_token"));
    }

private:
    static long long read() {
        PyObject *function = get_cache_token.ptr();
        py::object token;
        // The builtin of _abc is called directly; a replacement of any other kind through a call.
        if (PyCFunction_Check(function) && (PyCFunction_GET_FLAGS(function) & METH_NOARGS) != 0) {
            token = steal(PyCFunction_GET_FUNCTION(function)(PyCFunction_GET_SELF(function), nullptr));
        } else {
            token = call(function);
        }
        const long long value = PyLong_AsLongLong(token.ptr());
        if (value == -1 && PyErr_Occurred()) throw_python();
        return value;
    }

    static inline Held get_cache_token;  // abc.get_cache_token
    long long value_ = -1;
};

// isinstance(obj, <cls>), where <cls> is the abstract base class bound to a module-level name,
// looked up at each test.  The answer for objects of the exact builtin types is kept as the class
// keeps it in its own caches: a "yes" for good (the class never takes a registration back), a "no"
// until abc's cache token changes, which any registration with any abstract base class does;
// anything else asks the class every time.
class AbcCheck {
public:
    constexpr explicit AbcCheck(const char *name) : name_(name) {}

    // The class the module body bound to the name; its answers are kept while the name holds it.
    void reset(py::handle cls) {
        cls_.set(cls);
        token_ = -1;
        for (signed char &answer : answers_) answer = unknown;
        AbcToken::bind();
    }

    bool operator()(py::handle obj) {
        AbcToken token;
        return (*this)(obj, token);
    }

    // The same with the caller's snapshot of the token.
    bool operator()(py::handle obj, AbcToken &token) {
        py::object cls = name_.get();
        const int index = cls.ptr() == cls_.ptr() ? builtin_index(Py_TYPE(obj.ptr())) : -1;
        if (index < 0) return zelvo::isinstance(obj, cls);
        if (answers_[index] == 1) return true;
        const long long now = token.get();
        if (now != token_) {
            for (signed char &answer : answers_)
                if (answer == 0) answer = unknown;
            token_ = now;
        }
        if (answers_[index] == unknown) answers_[index] = zelvo::isinstance(obj, cls) ? 1 : 0;
        return answers_[index] == 1;
    }

    // Whether the test of an object of this type is answered from the cache, without running any
    // Python code (the name still holds the class the body bound, and the type is a builtin one).
    bool is_quiet(PyTypeObject *type) const { return name_.get().ptr() == cls_.ptr() && builtin_index(type) >= 0; }

private:
    static constexpr signed char unknown = -1;
    static constexpr std::size_t count = 9;

    static int builtin_index(PyTypeObject *type) {
        const PyTypeObject *const builtins[count] = {&PyUnicode_Type, &PyLong_Type,  &PyFloat_Type,
                                                     &PyBool_Type,    Py_TYPE(Py_None), &PyBytes_Type,
                                                     &PyTuple_Type,   &PyDict_Type,  &PyList_Type};
        for (std::size_t i = 0; i < count; ++i)
            if (builtins[i] == type) return static_cast<int>(i);
        return -1;
    }

    Lookup name_;
    Held cls_;
    long long token_ = -1;
    signed char answers_[count] = {unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown};
};

// The `%EXTEND_LIST{name}` key marker of the merges.  A key acts as the marker only when `value` is
// a mutable sequence, lists are to be extended and the key is a str (tested in that order), and
// the module's `LIST_EXTEND_PATTERN` matches it; the name is the first group of the match.
class ListExtendMarker {
public:
    constexpr explicit ListExtendMarker(const char *name) : pattern_(name) {}

    // The pattern the module body bound: while the name holds it, a key that does not start with
    // the marker's fixed text cannot match, and is not handed to the pattern.  Only a compiled
    // pattern of `re` with the marker's text and no flags is known that way.
    void reset(py::handle pattern) {
        if (std::strcmp(Py_TYPE(pattern.ptr())->tp_name, "re.Pattern") != 0) return;
        py::object text = attr(pattern, ZELVO_ID(pattern));
        py::object flags = attr(pattern, ZELVO_ID(flags));
        if (!PyUnicode_CheckExact(text.ptr()) || PyUnicode_CompareWithASCIIString(text.ptr(), marker_pattern) != 0)
            return;
        // A str pattern compiled without flags carries re.UNICODE alone.
        py::object unicode = attr(import("re"), ZELVO_ID(UNICODE));
        if (!PyLong_Check(flags.ptr()) || !compare(flags, unicode, Py_EQ)) return;
        ours_.set(pattern);
    }

    // The name of the list that `key` asks to extend, or a null object.  `token` is the caller's
    // snapshot for the sequence test.
    py::object name(py::handle key, py::handle value, py::handle list_extend, AbcCheck &is_mutable_sequence,
                    AbcToken &token) const {
        // A test of a builtin value has no effect: with lists not to be extended it is left out.
        if (list_extend.ptr() == Py_False && is_mutable_sequence.is_quiet(Py_TYPE(value.ptr()))) return {};
        if (!is_mutable_sequence(value, token) || !truth(list_extend) || !PyUnicode_Check(key.ptr())) return {};
        py::object pattern = pattern_.get();
        if (pattern.ptr() == ours_.ptr() && !starts_with_marker(key)) return {};
        py::object match = call_method(pattern, ZELVO_ID(match), key);
        if (match.is_none()) return {};
        return get_item(call_method(match, ZELVO_ID(groups)), integer(0));
    }

    static constexpr const char *marker_pattern = "^%EXTEND_LIST{ *(.+?) *}$";

private:
    static bool starts_with_marker(py::handle key) {
        const Py_ssize_t found = PyUnicode_Tailmatch(key.ptr(), ZELVO_STR("%EXTEND_LIST{"), 0, PY_SSIZE_T_MAX, -1);
        if (found < 0) throw_python();
        return found == 1;
    }

    Lookup pattern_;
    Held ours_;
};

// Whether `mapping.<name>` is the method of dict itself, so that the dict's own operation may be
// used in its place: a dict, or an instance of a subclass that looks its attributes up the
// ordinary way and overrides the method neither in its class nor in its own attributes.
inline bool uses_dict_method(py::handle mapping, PyObject *name) {
    PyObject *p = mapping.ptr();
    if (PyDict_CheckExact(p)) return true;
    PyTypeObject *type = Py_TYPE(p);
    if (!PyDict_Check(p) || type->tp_getattro != PyObject_GenericGetAttr ||
        compat::type_lookup(type, name) != compat::type_lookup(&PyDict_Type, name))
        return false;
    if (type->tp_dictoffset == 0) return true;
    py::object attributes = steal(PyObject_GenericGetDict(p, nullptr));
    PyObject *own = PyDict_GetItemWithError(attributes.ptr(), name);
    if (own == nullptr && PyErr_Occurred()) throw_python();
    return own == nullptr;
}

// `mapping.get(key, default)`, read directly where the method is dict's own.
inline py::object mapping_get(py::handle mapping, py::handle key, py::handle default_value) {
    if (!uses_dict_method(mapping, ZELVO_ID(get))) return call_method(mapping, ZELVO_ID(get), key, default_value);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw_python();
    return borrow(value != nullptr ? value : default_value.ptr());
}

// `mapping.get(key, {})`: the new dict is made only when it is the answer or a method of another
// kind may see it.
inline py::object mapping_get_or_new_dict(py::handle mapping, py::handle key) {
    if (!uses_dict_method(mapping, ZELVO_ID(get))) return call_method(mapping, ZELVO_ID(get), key, new_dict());
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw_python();
    return value != nullptr ? borrow(value) : new_dict();
}

// `for key, value in mapping.items(): fn(key, value)`.  A dict (whose `items` no one can override)
// is walked in place, without the view, its iterator and a tuple for every pair, with the same
// order and the same errors as the iterator: a dict whose size changes during the walk, or whose
// keys change while its size stays, ends it with RuntimeError.
template <class Fn> inline void for_each_mapping_item(py::handle mapping, Fn &&fn) {
    PyObject *d = mapping.ptr();
    if (!PyDict_CheckExact(d)) {
        for_each_item(mapping, fn);
        return;
    }
    py::object held = borrow(d);
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t remaining = size;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    for (;;) {
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(d, &position, &key, &value)) break;
        if (remaining == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        --remaining;
        py::object k = borrow(key);
        py::object v = borrow(value);
        check_signals();
        fn(py::handle(k), py::handle(v));
    }
}

// A function of this module that calls itself, for a nested level, through its module-level name
// (callers may rebind it).  While the name is still bound to the function itself, the next level
// runs directly, as `direct()`; otherwise the replacement is called, as `through(function)`.  The
// direct level holds the recursion guard itself; a call through the name holds it in the call.
class SelfCall {
public:
    constexpr explicit SelfCall(const char *name) : name_(name) {}

    // The function the module body defined under the name.
    void set(py::handle function) { ours_.set(function); }

    template <class Direct, class Through> py::object operator()(Direct &&direct, Through &&through) const {
        py::object function = name_.get();
        return function.ptr() == ours_.ptr() ? direct() : through(function);
    }

private:
    Lookup name_;
    Held ours_;
};

// `mapping.setdefault(key, default)`, set directly in a plain dict.
inline py::object mapping_setdefault(py::handle mapping, py::handle key, py::handle default_value) {
    if (!PyDict_CheckExact(mapping.ptr())) return call_method(mapping, ZELVO_ID(setdefault), key, default_value);
    return borrow(check(PyDict_SetDefault(mapping.ptr(), key.ptr(), default_value.ptr())));
}

}  // namespace zelvo
