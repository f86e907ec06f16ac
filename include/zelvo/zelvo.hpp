// The one header every zelvo.utils module includes first.
//
// It brings in pybind11 (for reference-counted handles only: nothing here lets pybind11 throw or
// build its internals), the interpreter's headers through <zelvo/compat.hpp>, and the helpers
// that every module shares:
//
//   Errors      The interpreter keeps the exception; C++ unwinds with the empty `PythonError` to the
//               nearest `guard`.  `raise(...)`, `raise_message`, `raise_instance`, `raise_from`,
//               `raise_during`, `raise_from_none` set and unwind; `try_call` and `expect_error`
//               serve paths that fail by design without throwing; `Caught` takes an exception out
//               of the interpreter and puts it back.
//   Names       ZELVO_ID(name) / ZELVO_STR(text): interned text made once; `global(key)` looks a
//               name up in this module's namespace (then builtins) at the moment of the call.
//   State       `Held` (a strong reference the module body fills) and `Lookup` (a module-level
//               name looked up at each use): the two kinds of entry of a module's state block.
//   Calls       call / call_method / call_with_keywords: vectorcalls with borrowed arguments.
//   Objects     attr, optional_attr, get_item, set_item, for_each, unpack, truth, in_sequence,
//               ...: the object protocol as Python code uses it, failing as Python fails.
//   Statements  Handling (the body of an `except` block), with_context (a `with` statement).
//   Imports     import / import_from / import_relative: `import x`, `from x import y`,
//               `from .x import y`.
//   Recursion   RecursionGuard: the interpreter's recursion limit and a hard check of the C stack.
//
// Functions and classes live in <zelvo/define.hpp>, the start-up protocol in <zelvo/module.hpp>.
#pragma once

#include <pybind11/pybind11.h>

#include <zelvo/compat.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace py = pybind11;

namespace zelvo {

// ---- This module --------------------------------------------------------------------------------

// The module object whose body has run (or is running), with a strong reference; set by the
// start-up protocol.  Each shared library holds exactly one module, so this is process-wide state
// of that module.
inline PyObject *module_object = nullptr;

// A handle on a type object.
inline py::handle type_handle(PyTypeObject *type) { return py::handle(reinterpret_cast<PyObject *>(type)); }

// ---- Errors -------------------------------------------------------------------------------------

// What C++ unwinds with while a Python exception is set in the interpreter.  It carries nothing:
// throwing it costs no allocation, and the exception stays where the interpreter keeps it.
struct PythonError {};

// Unwinds to the nearest guard with the Python exception that is set now.
[[noreturn]] inline void throw_python() { throw PythonError{}; }

// Turns a NULL result of the C API into an unwinding; passes anything else through.
template <class T> inline T *check(T *result) {
    if (result == nullptr) throw_python();
    return result;
}

// The same for C API calls that return -1 on failure.
inline int check_status(int status) {
    if (status < 0) throw_python();
    return status;
}

// The same for C API calls that return a size, -1 on failure.
inline Py_ssize_t check_size(Py_ssize_t size) {
    if (size < 0) throw_python();
    return size;
}

// Owns a new reference returned by the C API (NULL means an exception is set).
inline py::object steal(PyObject *result) { return py::reinterpret_steal<py::object>(check(result)); }

// Takes a new strong reference to a borrowed one.
inline py::object borrow(PyObject *obj) { return py::reinterpret_borrow<py::object>(obj); }

// Sets `type(message)` with a printf-style message (PyUnicode_FromFormat codes) and unwinds.
template <class... A> [[noreturn]] inline void raise(PyObject *type, const char *format, A... args) {
    PyErr_Format(type, format, args...);
    throw_python();
}

// Raises the exception instance `exc` (of any class, Python-defined ones included), as `raise exc`
// does: an exception class is instantiated, and anything else raises TypeError instead, as in Python
// (a class looked up in a module may have been replaced by a callable that returns anything).
[[noreturn]] inline void raise_instance(py::handle exc) {
    PyObject *p = exc.ptr();
    if (PyExceptionInstance_Check(p)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(p)), p);
    } else if (PyExceptionClass_Check(p)) {
        PyErr_SetNone(p);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw_python();
}

// Sets `type(message)` with a message object (usually text built by the caller) and unwinds, as
// `raise type(message)` does; `type` may be any callable.
[[noreturn]] inline void raise_message(PyObject *type, py::handle message) {
    if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, message.ptr());
        throw_python();
    }
    py::object exc = steal(PyObject_CallOneArg(type, message.ptr()));
    raise_instance(exc);
}

namespace detail {
// The instance `raise exc` raises: `exc` itself, or `exc()` for an exception class; TypeError for
// anything else.
inline py::object exception_instance(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) return borrow(exc.ptr());
    if (PyExceptionClass_Check(exc.ptr())) return steal(PyObject_CallNoArgs(exc.ptr()));
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
}
}  // namespace detail

// Raises the exception instance `exc` with the chain its caller gave it: unlike raise_instance,
// the exception that the calling Python code may be handling does not replace its __context__.
[[noreturn]] inline void raise_chained(py::handle exc) {
    py::object instance = detail::exception_instance(exc);
    compat::restore_exception(instance.release().ptr());
    throw_python();
}

// Raises the exception instance `exc` with `cause` as its __cause__ (and __context__), as
// `raise exc from cause` does inside the `except` block that caught `cause`.
[[noreturn]] inline void raise_from(py::handle exc, py::handle cause) {
    py::object instance = detail::exception_instance(exc);
    if (!PyExceptionInstance_Check(cause.ptr()))
        raise(PyExc_TypeError, "exception causes must derive from BaseException");
    PyException_SetCause(instance.ptr(), Py_NewRef(cause.ptr()));    // steals; also sets suppress_context
    PyException_SetContext(instance.ptr(), Py_NewRef(cause.ptr()));  // steals
    raise_chained(instance);
}

// Raises `exc` as a plain `raise exc` does inside the `except` block that caught `context`:
// `context` is its __context__, and it has no cause.
[[noreturn]] inline void raise_during(py::handle exc, py::handle context) {
    py::object instance = detail::exception_instance(exc);
    if (instance.ptr() != context.ptr() && PyExceptionInstance_Check(context.ptr()))
        PyException_SetContext(instance.ptr(), Py_NewRef(context.ptr()));  // steals
    raise_chained(instance);
}

// Raises `exc` as `raise exc from None` does inside the `except` block that caught `context`:
// no cause, and the context is kept but suppressed (not shown in tracebacks).
[[noreturn]] inline void raise_from_none(py::handle exc, py::handle context) {
    py::object instance = detail::exception_instance(exc);
    PyException_SetCause(instance.ptr(), nullptr);  // sets suppress_context
    if (instance.ptr() != context.ptr() && PyExceptionInstance_Check(context.ptr()))
        PyException_SetContext(instance.ptr(), Py_NewRef(context.ptr()));
    raise_chained(instance);
}

// The exception that is set now, taken out of the interpreter (empty when none is set).
class Caught {
public:
    Caught() : exc_(compat::fetch_exception()) {}
    ~Caught() { Py_XDECREF(exc_); }
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;
    Caught(Caught &&) = delete;
    Caught &operator=(Caught &&) = delete;

    explicit operator bool() const { return exc_ != nullptr; }
    py::handle get() const { return exc_; }
    bool matches(PyObject *family) const {
        return exc_ != nullptr && PyErr_GivenExceptionMatches(exc_, family);
    }
    // Sets the exception again (it is set at most once).
    void restore() {
        compat::restore_exception(exc_);
        exc_ = nullptr;
    }
    [[noreturn]] void rethrow() {
        restore();
        throw_python();
    }

private:
    PyObject *exc_;
};

// The failure that a path expects: clears the exception that is set when it belongs to `family`
// (`except family: pass`); any other exception unwinds.
inline void expect_error(PyObject *family) {
    if (!PyErr_ExceptionMatches(family)) throw_python();
    PyErr_Clear();
}

// Runs `fn` for the interpreter: returns what `fn` returns, or NULL (-1 for an int) with a Python
// exception set.  No C++ exception crosses this line.
template <class Fn> inline auto guard(Fn &&fn) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (const PythonError &) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (py::error_already_set &e) {  // only if a pybind11 call slipped in
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    if constexpr (std::is_pointer_v<decltype(fn())>) {
        return nullptr;
    } else {
        return -1;
    }
}

// ---- Interned names -----------------------------------------------------------------------------

inline PyObject *intern(const char *text) { return check(PyUnicode_InternFromString(text)); }

// ZELVO_ID(split) is the interned str "split", created on first use and kept for the process.
// (Interning runs no Python code, so the static initialiser cannot wait on the GIL.)
#define ZELVO_ID(name)                                                                             \
    ([]() -> PyObject * {                                                                          \
        static PyObject *const id_ = ::zelvo::intern(#name);                                       \
        return id_;                                                                                \
    }())

// ZELVO_STR("text") is an interned str of any text, created on first use.
#define ZELVO_STR(text)                                                                            \
    ([]() -> PyObject * {                                                                          \
        static PyObject *const str_ = ::zelvo::intern(text);                                       \
        return str_;                                                                               \
    }())

// A new str from UTF-8 text.
inline py::object str(const char *text) { return steal(PyUnicode_FromString(text)); }

// A new str from a printf-style format (PyUnicode_FromFormat codes: %S str(), %R repr(), %U str).
template <class... A> inline py::object format(const char *format, A... args) {
    return steal(PyUnicode_FromFormat(format, args...));
}

// A new int.
inline py::object integer(Py_ssize_t value) { return steal(PyLong_FromSsize_t(value)); }

// format(obj, format_spec): what an f-string's `{obj:format_spec}` and `{obj}` (no spec) give.
inline py::object format_value(py::handle obj, py::handle format_spec = py::handle()) {
    return steal(PyObject_Format(obj.ptr(), format_spec.ptr()));
}

// ---- Names in the module namespace --------------------------------------------------------------

[[noreturn]] inline void raise_name_error(PyObject *name) {
    raise(PyExc_NameError, "name '%U' is not defined", name);
}

// The value bound to `name` in this module's namespace, else in builtins, looked up now: callers
// may rebind module-level names and the next call sees it.  Raises NameError like Python.
inline py::object global(PyObject *name) {
    PyObject *ns = PyModule_GetDict(module_object);
    PyObject *value = PyDict_GetItemWithError(ns, name);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw_python();
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw_python();
            raise_name_error(name);
        }
    }
    return borrow(value);
}

// ---- Module state -------------------------------------------------------------------------------
//
// A module keeps its state in one block of these entries, declared at the top of its source (or,
// for a module built from a folder, in the module's header), the names looked up at each use first:
//
//     struct State {
//         // Looked up in the module namespace at each use: callers may rebind them.
//         zelvo::Lookup re{"re"};
//         zelvo::Logger logger;
//         // Held: strong references that the module body fills, kept for the life of the process.
//         zelvo::Held str_new;  // str.__new__
//     };
//     inline State state;

// A strong reference that the module body fills and the module keeps for the life of the process.
class Held {
public:
    void set(py::handle value) { Py_XSETREF(ref_, Py_NewRef(value.ptr())); }
    PyObject *ptr() const { return ref_; }
    py::handle get() const { return ref_; }
    // The type object held (SystemError when what is held is no type).
    PyTypeObject *type() const {
        if (ref_ == nullptr || !PyType_Check(ref_)) raise(PyExc_SystemError, "a type was expected in the module state");
        return reinterpret_cast<PyTypeObject *>(ref_);
    }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    PyObject *ref_ = nullptr;
};

// A name of the module namespace that is looked up at each use, because callers may rebind it;
// the state keeps only its interned key, never the object.
class Lookup {
public:
    constexpr explicit Lookup(const char *name) : name_(name) {}

    PyObject *key() const {
        if (key_ == nullptr) key_ = intern(name_);
        return key_;
    }
    py::object get() const { return global(key()); }

private:
    const char *name_;
    mutable PyObject *key_ = nullptr;
};

// ---- Calls --------------------------------------------------------------------------------------

// callable(*args) through vectorcall, or a null object with the exception set: for paths that
// fail by design and test the result instead of unwinding.
template <class... A> inline py::object try_call(py::handle callable, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    return py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*args) through vectorcall; the arguments are borrowed for the call.
template <class... A> inline py::object call(py::handle callable, const A &...args) {
    py::object result = try_call(callable, args...);
    if (!result) throw_python();
    return result;
}

// self.name(*args), looked up on the instance (a subclass's override takes effect).
template <class... A> inline py::object call_method(py::handle self, PyObject *name, const A &...args) {
    PyObject *argv[] = {self.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// text.format(*args): the placeholders filled as str.format fills them (text may be any object with
// a `format` method, as in Python).
template <class... A> inline py::object str_format(py::handle text, const A &...args) {
    return call_method(text, ZELVO_ID(format), args...);
}

// The tuple of keyword names for call_with_keywords, made once by the caller:
// `static PyObject *const names = keyword_names({"list_extend"});` (runs no Python code).
inline PyObject *keyword_names(std::initializer_list<const char *> names) {
    PyObject *tuple = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char *name : names) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(intern(name)));
    return tuple;
}

// callable(*args) where the last len(kwnames) arguments are passed by the names in `kwnames`:
// `call_with_keywords(f, names, a, b, flag)` is `f(a, b, list_extend=flag)`.
template <class... A> inline py::object call_with_keywords(py::handle callable, PyObject *kwnames, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    const Py_ssize_t named = check_size(PyTuple_Size(kwnames));
    const std::size_t positional = sizeof...(A) - static_cast<std::size_t>(named);
    return steal(PyObject_Vectorcall(callable.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// ---- Objects and containers ---------------------------------------------------------------------

inline py::object new_dict() { return steal(PyDict_New()); }
inline py::object new_list() { return steal(PyList_New(0)); }

// None, True and False as new references.
inline py::object none() { return borrow(Py_None); }
inline py::object boolean(bool value) { return borrow(value ? Py_True : Py_False); }

// (a, b, ...) as a new tuple.
template <class... A> inline py::object tuple_of(const A &...items) {
    return steal(PyTuple_Pack(sizeof...(A), py::handle(items).ptr()...));
}

// [a, b, ...] as a new list.
template <class... A> inline py::object list_of(const A &...items) {
    py::object list = steal(PyList_New(sizeof...(A)));
    Py_ssize_t i = 0;
    ((PyList_SET_ITEM(list.ptr(), i++, Py_NewRef(py::handle(items).ptr()))), ...);
    return list;
}

// A new list or tuple holding the objects of `items`, in order.
inline py::object list_from(const std::vector<py::object> &items) {
    py::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
    return list;
}
inline py::object tuple_from(const std::vector<py::object> &items) {
    py::object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
    return tuple;
}

// ---- Checked access ------------------------------------------------------------------------------
//
// The interpreter's raw item and size macros (PyTuple_GET_ITEM, PyList_GET_SIZE, ...) read an
// object's memory as the named type without looking.  They appear only in this section, each behind
// a test of the exact type; every other object takes the generic protocol, so that a list where a
// tuple was expected, a subclass with its own `__iter__`, `__len__` or `__getitem__`, or a generator
// behaves as it does in Python, and nothing is read that was not checked.  (A source test keeps the
// macros out of the modules.)

// len(obj): an exact list, tuple or dict is read directly.
inline Py_ssize_t size(py::handle obj) {
    PyObject *p = obj.ptr();
    if (PyList_CheckExact(p)) return PyList_GET_SIZE(p);
    if (PyTuple_CheckExact(p)) return PyTuple_GET_SIZE(p);
    if (PyDict_CheckExact(p)) return PyDict_GET_SIZE(p);
    const Py_ssize_t n = PyObject_Size(p);
    if (n < 0) throw_python();
    return n;
}

// seq[i] for 0 <= i: an exact list (within its length now: Python code may have changed it) or an
// exact tuple is read directly, anything else through its `__getitem__`; IndexError as seq[i] gives.
inline py::object item(py::handle seq, Py_ssize_t i) {
    PyObject *p = seq.ptr();
    if (PyList_CheckExact(p)) {
        if (i < 0 || i >= PyList_GET_SIZE(p)) raise(PyExc_IndexError, "list index out of range");
        return borrow(PyList_GET_ITEM(p, i));
    }
    if (PyTuple_CheckExact(p)) {
        if (i < 0 || i >= PyTuple_GET_SIZE(p)) raise(PyExc_IndexError, "tuple index out of range");
        return borrow(PyTuple_GET_ITEM(p, i));
    }
    return steal(PySequence_GetItem(p, i));
}

// seq[-1]
inline py::object last_item(py::handle seq) {
    PyObject *p = seq.ptr();
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) return item(seq, size(seq) - 1);
    return steal(PySequence_GetItem(p, -1));
}

// The items of an iterable as a tuple that may be read by index: `tuple(iterable)`, which is the
// object itself when it is exactly a tuple (a subclass or any other iterable is iterated, as Python
// iterates it).  The tuple cannot change, so its items are read directly.
class Tuple {
public:
    explicit Tuple(py::handle iterable) : tuple_(steal(PySequence_Tuple(iterable.ptr()))) {}

    Py_ssize_t size() const { return PyTuple_GET_SIZE(tuple_.ptr()); }
    bool empty() const { return size() == 0; }
    // Item i, 0 <= i < size() (checked: an index out of range raises IndexError).
    py::handle operator[](Py_ssize_t i) const {
        if (i < 0 || i >= size()) raise(PyExc_IndexError, "tuple index out of range");
        return PyTuple_GET_ITEM(tuple_.ptr(), i);
    }
    const py::object &object() const { return tuple_; }

    class iterator {
    public:
        iterator(PyObject *tuple, Py_ssize_t i) : tuple_(tuple), i_(i) {}
        py::handle operator*() const { return PyTuple_GET_ITEM(tuple_, i_); }
        iterator &operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator &other) const { return i_ != other.i_; }

    private:
        PyObject *tuple_;
        Py_ssize_t i_;
    };
    iterator begin() const { return {tuple_.ptr(), 0}; }
    iterator end() const { return {tuple_.ptr(), size()}; }

private:
    py::object tuple_;
};

// `list(iterable)` as a new list that belongs to the caller.
inline py::object list_copy(py::handle iterable) { return steal(PySequence_List(iterable.ptr())); }

// The type object `obj` is, or nullptr when it is no type.
inline PyTypeObject *as_type(py::handle obj) {
    return PyType_Check(obj.ptr()) ? reinterpret_cast<PyTypeObject *>(obj.ptr()) : nullptr;
}

// len(text) of a str (a subclass included: its characters are the str's own); TypeError for any
// other object.
inline Py_ssize_t text_length(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
    check_status(compat::text_ready(text.ptr()));
    return PyUnicode_GET_LENGTH(text.ptr());
}

// The characters of a str (a subclass included: its characters are the str's own), read in place
// by index; TypeError for any other object.  The view keeps the str alive.
class TextView {
public:
    explicit TextView(py::handle text) : text_(borrow(text.ptr())) {
        PyObject *t = text.ptr();
        if (!PyUnicode_Check(t)) raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(t)->tp_name);
        check_status(compat::text_ready(t));
        kind_ = PyUnicode_KIND(t);
        data_ = PyUnicode_DATA(t);
        size_ = PyUnicode_GET_LENGTH(t);
        ascii_ = PyUnicode_IS_ASCII(t);
    }

    Py_ssize_t size() const { return size_; }
    // The code point at `i`; IndexError outside the text.
    Py_UCS4 operator[](Py_ssize_t i) const {
        if (i < 0 || i >= size_) raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ(kind_, data_, i);
    }
    // The characters as bytes when every one is ASCII (one byte each), else false.
    bool ascii(std::string_view &bytes) const {
        if (!ascii_) return false;
        bytes = std::string_view(static_cast<const char *>(data_), static_cast<std::size_t>(size_));
        return true;
    }

private:
    py::object text_;
    int kind_ = 0;
    const void *data_ = nullptr;
    Py_ssize_t size_ = 0;
    bool ascii_ = false;
};

// The code point at `i` of a str, or 0 when `i` lies outside it or `text` is no str.
inline Py_UCS4 char_at(py::handle text, Py_ssize_t i) {
    PyObject *p = text.ptr();
    if (!PyUnicode_Check(p)) return 0;
    check_status(compat::text_ready(p));
    if (i < 0 || i >= PyUnicode_GET_LENGTH(p)) return 0;
    return PyUnicode_READ_CHAR(p, i);
}

// obj.name
inline py::object attr(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// obj.name, or a null object when obj has no such attribute (as hasattr decides: only
// AttributeError counts as missing, and none is created on the way).
inline py::object optional_attr(py::handle obj, PyObject *name) {
    PyObject *result = nullptr;
    check_status(compat::get_optional_attr(obj.ptr(), name, &result));
    return py::reinterpret_steal<py::object>(result);
}

// obj.name = value, with an interned name
inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    check_status(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// container[key] = value
inline void set_item(py::handle container, py::handle key, py::handle value) {
    check_status(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}

// key in container
inline bool contains(py::handle container, py::handle key) {
    return check_status(PySequence_Contains(container.ptr(), key.ptr())) == 1;
}

// len(obj)
inline Py_ssize_t length(py::handle obj) { return size(obj); }

// The truth value of `obj`, as `if obj:` takes it.
inline bool truth(py::handle obj) { return check_status(PyObject_IsTrue(obj.ptr())) == 1; }

// `left <op> right` taken as a truth value, as `if left == right:` takes it (the operator itself:
// no shortcut for an object compared with itself).
inline bool compare(py::handle left, py::handle right, int op) {
    return truth(steal(PyObject_RichCompare(left.ptr(), right.ptr(), op)));
}

// isinstance(obj, cls) with the full protocol (abstract base classes and registration included).
inline bool isinstance(py::handle obj, py::handle cls) {
    return check_status(PyObject_IsInstance(obj.ptr(), cls.ptr())) == 1;
}

// Runs the signal handlers that are due (Ctrl-C raises KeyboardInterrupt from here).  Loops whose
// length the caller controls call it, so that they can be stopped.
inline void check_signals() { check_status(PyErr_CheckSignals()); }

// `value in container` as CPython 3.8 tests it: a list or a tuple (whose membership test is the
// builtin one), or a container without a membership test of its own that is iterated, compares each
// item as `value == item`, identity first, the value on the left (since 3.9 the interpreter puts the
// item on the left).  Any other container answers through its own `__contains__`.
inline bool in_sequence(py::handle value, py::handle container) {
    PyObject *c = container.ptr();
    PySequenceMethods *methods = Py_TYPE(c)->tp_as_sequence;
    const bool builtin_test = (PyList_Check(c) && methods != nullptr &&
                               methods->sq_contains == PyList_Type.tp_as_sequence->sq_contains) ||
                              (PyTuple_Check(c) && methods != nullptr &&
                               methods->sq_contains == PyTuple_Type.tp_as_sequence->sq_contains);
    auto matches = [&](py::handle item) {
        return item.ptr() == value.ptr() || truth(steal(PyObject_RichCompare(value.ptr(), item.ptr(), Py_EQ)));
    };
    if (builtin_test) {
        // The builtin test reads the items as they are stored, also in a subclass that overrides
        // `__getitem__` or `__iter__`; the list is measured again at each step (it may shrink).
        const bool is_list = PyList_Check(c);
        for (Py_ssize_t i = 0;; ++i) {
            if (i >= check_size(is_list ? PyList_Size(c) : PyTuple_Size(c))) return false;
            py::object item = borrow(check(is_list ? PyList_GetItem(c, i) : PyTuple_GetItem(c, i)));
            if (matches(item)) return true;
        }
    }
    if (methods != nullptr && methods->sq_contains != nullptr) return contains(container, value);
    py::object it = steal(PyObject_GetIter(c));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        py::object item = steal(next);
        check_signals();
        if (matches(item)) return true;
    }
    if (PyErr_Occurred()) throw_python();
    return false;
}

// `a, b, ... = item` for N targets, with the interpreter's errors for anything that is not
// exactly N items.
template <std::size_t N> inline std::array<py::object, N> unpack(py::handle item) {
    PyObject *p = item.ptr();
    std::array<py::object, N> items;
    if ((PyTuple_CheckExact(p) || PyList_CheckExact(p)) && PySequence_Fast_GET_SIZE(p) == static_cast<Py_ssize_t>(N)) {
        for (std::size_t i = 0; i < N; ++i) items[i] = borrow(PySequence_Fast_GET_ITEM(p, static_cast<Py_ssize_t>(i)));
        return items;
    }
    PyObject *raw = PyObject_GetIter(p);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(p)->tp_iter == nullptr && !PySequence_Check(p)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
        }
        throw_python();
    }
    py::object it = steal(raw);
    for (std::size_t got = 0; got < N; ++got) {
        PyObject *next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw_python();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, got);
        }
        items[got] = steal(next);
    }
    if (PyObject *extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
    }
    if (PyErr_Occurred()) throw_python();
    return items;
}

// `a, b = item`
inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    auto [first, second] = unpack<2>(item);
    return {std::move(first), std::move(second)};
}

// `for item in iterable: fn(item)`; signals are checked on the way.
template <class Fn> inline void for_each(py::handle iterable, Fn &&fn) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object owned = steal(item);
        check_signals();
        fn(py::handle(owned));
    }
    if (PyErr_Occurred()) throw_python();
}

// `for first, second in pairs: fn(first, second)`
template <class Fn> inline void for_each_pair(py::handle pairs, Fn &&fn) {
    for_each(pairs, [&](py::handle item) {
        auto [first, second] = unpack_pair(item);
        fn(first, second);
    });
}

// `for key, value in mapping.items(): fn(key, value)`, through the mapping's own `items`.
template <class Fn> inline void for_each_item(py::handle mapping, Fn &&fn) {
    for_each_pair(call_method(mapping, ZELVO_ID(items)), fn);
}

// ---- Statements ---------------------------------------------------------------------------------

// The body of an `except` block: while it lives, `exc` is the exception being handled, so that
// Python code sees it in `sys.exception()` and an exception raised meanwhile gets it as its
// `__context__`, as in Python.  The exception handled before comes back at the end.
class Handling {
public:
    explicit Handling(py::handle exc) : previous_(compat::get_handled_exception()) {
        compat::set_handled_exception(exc.ptr());
    }
    ~Handling() {
        compat::set_handled_exception(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;
    Handling(Handling &&) = delete;
    Handling &operator=(Handling &&) = delete;

private:
    PyObject *previous_;
};

namespace detail {
// type(obj).name bound to obj, found as the interpreter finds special methods (on the type, never
// on the instance); a null object when the type has none.
inline py::object lookup_special(py::handle obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    py::object mro = borrow(type->tp_mro != nullptr ? type->tp_mro : Py_None);
    const Py_ssize_t n = PyTuple_CheckExact(mro.ptr()) ? PyTuple_GET_SIZE(mro.ptr()) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *base = as_type(PyTuple_GET_ITEM(mro.ptr(), i));
        if (base == nullptr) continue;
        py::object dict = steal(compat::type_dict(base));
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), name);
        if (found == nullptr) {
            if (PyErr_Occurred()) throw_python();
            continue;
        }
        descrgetfunc get = Py_TYPE(found)->tp_descr_get;
        if (get == nullptr) return borrow(found);
        return steal(get(found, obj.ptr(), reinterpret_cast<PyObject *>(type)));
    }
    return {};
}
}  // namespace detail

// What becomes of an error that `__exit__` raises while an error of the block is on its way out.
enum class ExitError {
    // As in a `with` statement: the error of `__exit__` goes on, with the block's error as its
    // `__context__`.
    replaces,
    // The block's error goes on; an error of the Exception family raised by `__exit__` is dropped
    // (leaving an FTP session after a failed transfer reads the server's late reply to that
    // transfer, which the client raises in place of the transfer's own error).  Any other error of
    // `__exit__` (KeyboardInterrupt, SystemExit) still replaces it.
    is_dropped,
};

// `with manager as entered: fn(entered)`.  An exception of `fn` is handed to `__exit__`, which
// may suppress it; an exception of `__exit__` replaces it, with it as its `__context__` (unless
// `exit_error` says otherwise).  `__enter__` and `__exit__` are found on the type, as the statement
// finds them.
//
// Returns true when the block ran to its end, false when `__exit__` suppressed an exception of the
// block: the statement then ends normally, but whatever the block was to set after the point where
// it failed was never set.  A caller reads nothing the block sets without looking at the result
// (`raise_unbound_local` says what Python says when code reads such a variable).
template <class Fn>
[[nodiscard]] inline bool with_context(py::handle manager, Fn &&fn, ExitError exit_error = ExitError::replaces) {
    py::object enter = detail::lookup_special(manager, ZELVO_ID(__enter__));
    py::object exit = enter ? detail::lookup_special(manager, ZELVO_ID(__exit__)) : py::object();
    if (!enter || !exit)
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr())->tp_name);
    py::object entered = call(enter);
    try {
        fn(py::handle(entered));
    } catch (const PythonError &) {
        Caught error;
        py::handle exc = error.get();
        bool suppress = false;
        {
            Handling handling(exc);
            PyObject *raw_traceback = PyException_GetTraceback(exc.ptr());
            py::object traceback = raw_traceback != nullptr ? steal(raw_traceback) : borrow(Py_None);
            py::object result = try_call(exit, type_handle(Py_TYPE(exc.ptr())), exc, traceback);
            if (!result) {
                if (exit_error == ExitError::is_dropped && PyErr_ExceptionMatches(PyExc_Exception)) {
                    PyErr_Clear();
                    error.rethrow();
                }
                throw_python();
            }
            suppress = truth(result);
        }
        if (!suppress) error.rethrow();
        return false;
    }
    call(exit, py::handle(Py_None), py::handle(Py_None), py::handle(Py_None));
    return true;
}

// What Python raises when code reads the local variable `name` that was never set (after a `with`
// whose `__exit__` suppressed the error of the block that was to set it).
[[noreturn]] inline void raise_unbound_local(const char *name) {
    raise(PyExc_UnboundLocalError, compat::unbound_local_message, name);
}

// ---- Imports ------------------------------------------------------------------------------------

// `import name`: the module itself, also for a dotted name.
inline py::object import(const char *name) { return steal(PyImport_ImportModule(name)); }

namespace detail {
// `from <source> import name`, failing as that statement fails (ImportError "cannot import name").
inline py::object take_imported(py::handle source, const char *module, const char *name) {
    PyObject *value = nullptr;
    check_status(compat::get_optional_attr(source.ptr(), intern(name), &value));
    if (value != nullptr) return steal(value);
    py::object module_name = str(module);
    auto path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(source.ptr()));
    if (!path) PyErr_Clear();  // a module without a location
    py::object message =
        !path ? format("cannot import name '%s' from '%s' (unknown location)", name, module)
              : format("cannot import name '%s' from '%s' (%S)", name, module, path.ptr());
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
    throw_python();
}
}  // namespace detail

// `from module import name`
inline py::object import_from(const char *module, const char *name) {
    return detail::take_imported(import(module), module, name);
}

// `from module import name` for the module object `source` that the caller already holds (from
// the module table, say), named `module` in the errors.
inline py::object import_from_module(py::handle source, const char *module, const char *name) {
    return detail::take_imported(source, module, name);
}

// `from .module import name`, relative to the package of this module; `level` 2 is
// `from ..module import name`, and so on.  An empty `module` is `from . import name`.
inline py::object import_relative(const char *module, const char *name, int level = 1) {
    py::object fromlist = tuple_of(py::handle(intern(name)));
    py::object source = steal(
        PyImport_ImportModuleLevel(module, PyModule_GetDict(module_object), nullptr, fromlist.ptr(), level));
    // Errors name the module that was found, as the import statement's do.
    const char *found = PyModule_Check(source.ptr()) ? PyModule_GetName(source.ptr()) : nullptr;
    if (found == nullptr) {
        PyErr_Clear();
        found = module;
    }
    return detail::take_imported(source, found, name);
}

// ---- Recursion ----------------------------------------------------------------------------------

#if defined(__linux__)
// Lowest usable address of this thread's stack (1 when it cannot be known).
inline const char *read_stack_floor() {
    const char *low = reinterpret_cast<const char *>(1);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) low = static_cast<const char *>(addr);
        pthread_attr_destroy(&attr);
    }
    return low;
}

// Read once per thread; every call of our functions asks, so the variable lives in static TLS.
inline const char *stack_floor() {
    static thread_local const char *floor __attribute__((tls_model("initial-exec"))) = nullptr;
    if (floor == nullptr) floor = read_stack_floor();
    return floor;
}

// Room kept for the interpreter's own work below the deepest level of one of our walks: raising
// and reporting the RecursionError, and the Python code that one level may run (a method of the
// caller's mapping, a comparison), also in the sanitizer build, whose frames are several times
// larger.  The tests run every walk in threads of 512 KiB and 1 MiB.
inline constexpr std::ptrdiff_t stack_reserve = std::ptrdiff_t{256} * 1024;

inline bool stack_nearly_exhausted() {
    const char *floor = stack_floor();
    // The frame's own address: a local variable may live on a separate stack of AddressSanitizer.
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    return floor != reinterpret_cast<const char *>(1) && (here - floor) < stack_reserve;
}
#else
inline bool stack_nearly_exhausted() { return false; }
#endif

// What a RecursionError of ours says after "maximum recursion depth exceeded", as for a call of a
// Python function.
inline constexpr const char *while_calling = " while calling a Python object";

// Enters one level of recursion: false, with RecursionError set, when the interpreter's recursion
// limit is reached or when the C stack runs low even below that limit (a program may raise the
// limit far beyond what a C stack holds).  Every successful call is paired with
// Py_LeaveRecursiveCall().
inline bool enter_recursive_call(const char *where) {
    if (stack_nearly_exhausted()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    return Py_EnterRecursiveCall(where) == 0;
}

// Holds one level of recursion of a recursive helper; released on every path.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (!enter_recursive_call(where)) throw_python();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    RecursionGuard(RecursionGuard &&) = delete;
    RecursionGuard &operator=(RecursionGuard &&) = delete;
};

}  // namespace zelvo

// ---- An import that ignores one warning ---------------------------------------------------------

namespace zelvo {

// `import name` (the module itself, also for a dotted name), with the warnings whose text begins
// with `message` (a regular expression, as warnings.filterwarnings takes it) and whose category is
// one of `categories` ignored while the module runs for the first time:
//
//     with warnings.catch_warnings():
//         warnings.filterwarnings("ignore", message=message, category=category)  # each category
//         import name
//
// so that a dependency's notice on import reaches neither the user's import nor `-W error`, and
// every other warning, and every filter of the process, stays as it was.  The filters that the
// module sets while it runs (as some modules do on import) stay in force afterwards, where it put
// them, as after a plain import.  A module that is already imported is returned as `import name`
// returns it, without touching the warning filters.
inline py::object import_ignoring_warning(const char *name, const char *message,
                                          std::initializer_list<PyObject *> categories) {
    {
        py::object key = str(name);
        PyObject *present = PyImport_GetModule(key.ptr());
        if (present == nullptr && PyErr_Occurred()) throw_python();
        if (present != nullptr) {
            Py_DECREF(present);
            return import(name);
        }
    }
    py::object warnings = import("warnings");
    py::object module;
    std::vector<py::object> set_first, set_last;  // the filters that the module set, in order
    const bool completed = with_context(call(attr(warnings, ZELVO_ID(catch_warnings))), [&](py::handle) {
        static PyObject *const keywords = keyword_names({"message", "category"});
        py::object filterwarnings = attr(warnings, ZELVO_ID(filterwarnings));
        for (PyObject *category : categories)
            call_with_keywords(filterwarnings, keywords, py::handle(ZELVO_ID(ignore)), str(message),
                               py::handle(category));
        py::object before = list_copy(attr(warnings, ZELVO_ID(filters)));
        module = import(name);
        py::object after = list_copy(attr(warnings, ZELVO_ID(filters)));
        // A filter that the module set lies before the filters that were there (inserted) or after
        // the last of them (appended).
        std::vector<Py_ssize_t> fresh;
        Py_ssize_t last_kept = -1;
        for (Py_ssize_t i = 0; i < size(after); ++i) {
            if (in_sequence(item(after, i), before))
                last_kept = i;
            else
                fresh.push_back(i);
        }
        for (Py_ssize_t i : fresh) (i > last_kept ? set_last : set_first).push_back(item(after, i));
    });
    // `name` stays unbound when the block's error was suppressed, as in a module body.
    if (!completed) raise(PyExc_NameError, "name '%.200s' is not defined", name);
    if (!set_first.empty() || !set_last.empty()) {
        py::object filters = attr(warnings, ZELVO_ID(filters));
        Py_ssize_t at = 0;
        for (const py::object &filter : set_first) call_method(filters, ZELVO_ID(insert), integer(at++), filter);
        for (const py::object &filter : set_last) call_method(filters, ZELVO_ID(append), filter);
        if (py::object mutated = optional_attr(warnings, ZELVO_ID(_filters_mutated))) call(mutated);
    }
    return module;
}

}  // namespace zelvo

// ---- Module-level names and the logger ------------------------------------------------------------

namespace zelvo {

// A new list of texts, such as a module's `__all__`: text_list({"Schema", "Optional"}).
inline py::object text_list(std::initializer_list<const char *> texts) {
    py::object list = new_list();
    for (const char *text : texts) check_status(PyList_Append(list.ptr(), str(text).ptr()));
    return list;
}

// The module's `logger` (which the body binds with `Module::set_logger`), as an entry of the state
// block: looked up in the module namespace at each use, since callers may rebind it.
class Logger {
public:
    // `logger.<level>(message)`, for example log(ZELVO_ID(warning), message).
    void log(PyObject *level, py::handle message) const { call_method(name_.get(), level, message); }
    void debug(py::handle message) const { log(ZELVO_ID(debug), message); }
    void warning(py::handle message) const { log(ZELVO_ID(warning), message); }
    // The logger object itself.
    py::object get() const { return name_.get(); }

private:
    Lookup name_{"logger"};
};

}  // namespace zelvo

// ---- pkg_resources ----------------------------------------------------------------------------------

namespace zelvo {

// `import pkg_resources`.  setuptools announces on that import that pkg_resources is deprecated (a
// UserWarning; a DeprecationWarning before setuptools 80.9), attributed to the line that imports the
// module doing the import.  The notice is for us, not for whoever imports our module: it is ignored
// around our own import.
inline py::object import_pkg_resources() {
    return import_ignoring_warning("pkg_resources", "pkg_resources is deprecated as an API",
                                   {PyExc_UserWarning, PyExc_DeprecationWarning});
}

}  // namespace zelvo
