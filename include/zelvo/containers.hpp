// Container logic that several modules share: tests against the abstract base classes of
// `collections.abc` as a module binds them, the `%EXTEND_LIST{name}` key marker of the merges, and
// functions that call themselves through their module-level name.
#pragma once

#include <zelvo/zelvo.hpp>

namespace zelvo {

// isinstance(obj, <cls>), where <cls> is the abstract base class bound to a module-level name,
// looked up at each test.  The answer for objects of the exact builtin types is kept as the class
// keeps it in its own caches: until abc's cache token changes, which any registration with any
// abstract base class does; anything else asks the class every time.
class AbcCheck {
public:
    constexpr explicit AbcCheck(const char *name) : name_(name) {}

    // The class the module body bound to the name; its answers are kept while the name holds it.
    void reset(py::handle cls) {
        cls_.set(cls);
        token_ = -1;
        if (!get_cache_token) get_cache_token.set(import_from("abc", "get_cache_token"));
    }

    bool operator()(py::handle obj) {
        py::object cls = name_.get();
        const int index = cls.ptr() == cls_.ptr() ? builtin_index(Py_TYPE(obj.ptr())) : -1;
        if (index < 0) return zelvo::isinstance(obj, cls);
        const long long token = current_token();
        if (token != token_) {
            for (signed char &answer : answers_) answer = unknown;
            token_ = token;
        }
        if (answers_[index] == unknown) answers_[index] = zelvo::isinstance(obj, cls) ? 1 : 0;
        return answers_[index] == 1;
    }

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

    static long long current_token() {
        py::object token = call(get_cache_token.get());
        const long long value = PyLong_AsLongLong(token.ptr());
        if (value == -1 && PyErr_Occurred()) throw_python();
        return value;
    }

    static inline Held get_cache_token;  // abc.get_cache_token

    Lookup name_;
    Held cls_;
    long long token_ = -1;
    signed char answers_[count] = {unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown};
};

// The name of the list that a `%EXTEND_LIST{name}` key asks to extend, or a null object.  A key
// acts as the marker only when `value` is a mutable sequence, lists are to be extended and the key
// is a str (tested in that order), and the module's `LIST_EXTEND_PATTERN` matches it; the name is
// the first group of the match.
inline py::object extended_list_name(py::handle key, py::handle value, py::handle list_extend,
                                     AbcCheck &is_mutable_sequence, const Lookup &pattern) {
    if (!is_mutable_sequence(value) || !truth(list_extend) || !PyUnicode_Check(key.ptr())) return {};
    py::object match = call_method(pattern.get(), ZELVO_ID(match), key);
    if (match.is_none()) return {};
    return get_item(call_method(match, ZELVO_ID(groups)), integer(0));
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

}  // namespace zelvo
