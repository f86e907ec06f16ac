// The one header every zelvo.utils module includes first.
//
// It brings in pybind11 (for reference-counted handles, casts and calls only), the interpreter's
// headers, and the few helpers that every module shares:
//
//   guard(fn)            runs C++ code for the interpreter: every C++ exception becomes a Python one
//   raise(...) / raise_from(...)
//                        set a Python exception (optionally chained) and unwind to the guard
//   ZELVO_ID(name)       an interned str made once and kept for the life of the process
//   global(id)           looks a name up in this module's namespace (then builtins) at call time
//   call / call_method   vectorcalls with borrowed arguments
//   call_with_keywords   the same with keyword arguments (names from keyword_names)
//   import / import_from `import x` and `from x import y`, failing as those statements fail
//   get_item, set_item, set_attr, new_dict, for_each, for_each_pair, for_each_item, unpack_pair
//                        the object protocol as Python code uses it, raising as Python raises
//   RecursionGuard       the interpreter's recursion limit, plus a hard check of the C stack
//
// Defining functions and classes lives in <zelvo/define.hpp>, the start-up protocol in
// <zelvo/module.hpp>.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>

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

// A handle on a built-in type object (`str`, `int`, ...).
inline py::handle type_handle(PyTypeObject *type) { return py::handle(reinterpret_cast<PyObject *>(type)); }

// ---- Errors -------------------------------------------------------------------------------------

// Unwinds to the nearest guard with the Python exception that is set now.
[[noreturn]] inline void throw_python() { throw py::error_already_set(); }

// Turns a NULL result of the C API into a C++ exception; passes anything else through.
template <class T> inline T *check(T *result) {
    if (result == nullptr) throw_python();
    return result;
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

// Raises the exception instance `exc` with `cause` as its __cause__ (and __context__), as
// `raise exc from cause` does inside the `except` block that caught `cause`.
[[noreturn]] inline void raise_from(py::handle exc, py::handle cause) {
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());    // steals; also sets suppress_context
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());  // steals
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw_python();
}

// True when a caught Python exception belongs to the `Exception` family, the family that the
// system's guards swallow (KeyboardInterrupt and SystemExit pass through).
inline bool is_exception_family(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Runs `fn` for the interpreter: returns what `fn` returns, or NULL with a Python exception set.
// No C++ exception crosses this line.
template <class Fn> inline auto guard(Fn &&fn) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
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

// ---- Calls --------------------------------------------------------------------------------------

// callable(*args) through vectorcall; the arguments are borrowed for the call.
template <class... A> inline py::object call(py::handle callable, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(*args), looked up on the instance (a subclass's override takes effect).
template <class... A> inline py::object call_method(py::handle self, PyObject *name, const A &...args) {
    PyObject *argv[] = {self.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// The tuple of keyword names for call_with_keywords, made once by the caller:
// `static PyObject *const names = keyword_names({"list_extend"});`.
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
    const std::size_t positional = sizeof...(A) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    return steal(PyObject_Vectorcall(callable.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// ---- Imports ------------------------------------------------------------------------------------

// `import name`: the module itself, also for a dotted name.
inline py::object import(const char *name) { return steal(PyImport_ImportModule(name)); }

// `from module import name`, failing as that statement fails (ImportError "cannot import name").
inline py::object import_from(const char *module, const char *name) {
    py::object source = import(module);
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (value != nullptr) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python();
    PyErr_Clear();
    py::object module_name = py::str(module);
    PyObject *path = PyModule_GetFilenameObject(source.ptr());
    if (path == nullptr) PyErr_Clear();                           // a module without a location
    py::object owned_path = py::reinterpret_steal<py::object>(path);
    py::object message = steal(
        path == nullptr ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module)
                        : PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, path));
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path);
    throw_python();
}

// ---- Objects and containers ---------------------------------------------------------------------

inline py::object new_dict() { return steal(PyDict_New()); }

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// container[key] = value
inline void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw_python();
}

// obj.name = value, with an interned name
inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw_python();
}

// `a, b = item`, with the interpreter's errors for anything that is not exactly two items.
inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject *p = item.ptr();
    if ((PyTuple_CheckExact(p) || PyList_CheckExact(p)) && PySequence_Fast_GET_SIZE(p) == 2)
        return {borrow(PySequence_Fast_GET_ITEM(p, 0)), borrow(PySequence_Fast_GET_ITEM(p, 1))};
    PyObject *raw = PyObject_GetIter(p);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(p)->tp_iter == nullptr && !PySequence_Check(p)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
        }
        throw_python();
    }
    py::object it = steal(raw);
    py::object items[2];
    for (int got = 0; got < 2; ++got) {
        PyObject *next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw_python();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
        }
        items[got] = steal(next);
    }
    if (PyObject *extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw_python();
    return {std::move(items[0]), std::move(items[1])};
}

// `for item in iterable: fn(item)`
template <class Fn> inline void for_each(py::handle iterable, Fn &&fn) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) fn(py::handle(steal(item)));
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

// The truth value of `obj`, as `if obj:` takes it.
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_python();
    return r == 1;
}

// isinstance(obj, cls) with the full protocol (abstract base classes and registration included).
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_python();
    return r == 1;
}

// ---- Recursion ----------------------------------------------------------------------------------

#if defined(__linux__)
// Lowest usable address of this thread's stack, read once per thread.
inline const char *stack_floor() {
    thread_local const char *floor = [] {
        const char *low = nullptr;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<const char *>(addr);
            pthread_attr_destroy(&attr);
        }
        return low;
    }();
    return floor;
}

inline bool stack_nearly_exhausted() {
    constexpr std::ptrdiff_t reserve = 256 * 1024;  // room for the interpreter's own work
    const char *floor = stack_floor();
    const char here = 0;
    return floor != nullptr && (&here - floor) < reserve;
}
#else
inline bool stack_nearly_exhausted() { return false; }
#endif

// Holds one level of recursion of a recursive helper.  Raises RecursionError when the
// interpreter's recursion limit is reached, or when the C stack runs low even below that limit
// (a program may raise the limit far beyond what a C stack holds); released on every path.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (stack_nearly_exhausted()) raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        if (Py_EnterRecursiveCall(where)) throw_python();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace zelvo
