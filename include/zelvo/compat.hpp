// Every difference between the supported CPython versions (3.10 to 3.13), in one place.
//
// Module sources use only what this header offers and the stable, public C API: no raw `tp_dict`,
// no private `_Py*` call, no deprecated error-fetch call outside this file.
#pragma once

#include <Python.h>

#define ZELVO_PY311_PLUS (PY_VERSION_HEX >= 0x030B0000)
#define ZELVO_PY312_PLUS (PY_VERSION_HEX >= 0x030C0000)
#define ZELVO_PY313_PLUS (PY_VERSION_HEX >= 0x030D0000)

namespace zelvo::compat {

// The attribute dictionary of a type, as a new reference.  Since 3.12 the `tp_dict` field of a
// static builtin type (dict, object, ...) is NULL: its dictionary lives in the interpreter.
inline PyObject *type_dict(PyTypeObject *type) {
#if ZELVO_PY312_PLUS
    return PyType_GetDict(type);
#else
    return Py_NewRef(type->tp_dict);
#endif
}

// The version tag of a type while it is valid, else 0.  The interpreter gives a type a new tag
// whenever the type or one of its bases changes (an attribute set or deleted, `__bases__`
// assigned); tags are never reused, so an unchanged tag means unchanged class dictionaries along
// the whole method resolution order.  Before 3.12 the validity is a flag of its own.
inline unsigned int type_version(PyTypeObject *type) {
#if !ZELVO_PY312_PLUS
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

// What `type.name` finds along the method resolution order, before any descriptor is applied; a
// borrowed reference, NULL when missing (no exception is set).
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// obj.name without raising AttributeError: 1 and a new reference in *result when found, 0 and
// NULL when missing, -1 with an exception set on any other error.
inline int get_optional_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if ZELVO_PY313_PLUS
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// Takes the exception that is set out of the interpreter, normalised (NULL when none is set).
inline PyObject *fetch_exception() {
#if ZELVO_PY312_PLUS
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Sets `exc` (a normalised exception, stolen) as the current exception; NULL clears it.
inline void restore_exception(PyObject *exc) {
#if ZELVO_PY312_PLUS
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// The exception being handled (what `sys.exception()` returns inside an `except` block), as a new
// reference or NULL; and setting it (NULL for none).  3.11 added the single-object calls.
inline PyObject *get_handled_exception() {
#if ZELVO_PY311_PLUS
    return PyErr_GetHandledException();
#else
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

inline void set_handled_exception(PyObject *exc) {
#if ZELVO_PY311_PLUS
    PyErr_SetHandledException(exc);
#else
    if (exc == nullptr || exc == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
#endif
}

// Makes a str ready to be read in place: a legacy string of 3.10 and 3.11 (made by the deprecated
// Py_UNICODE calls) gets its compact form; since 3.12 every str has it.  0, or -1 with an
// exception set.
inline int text_ready(PyObject *text) {
#if ZELVO_PY312_PLUS
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

// The message of ZeroDivisionError for an integer `%` by zero.
#if ZELVO_PY311_PLUS
inline constexpr const char *modulo_by_zero_message = "integer modulo by zero";
#else
inline constexpr const char *modulo_by_zero_message = "integer division or modulo by zero";
#endif

// The message of UnboundLocalError for a local variable read before it was set ("%s": its name).
#if ZELVO_PY311_PLUS
inline constexpr const char *unbound_local_message = "cannot access local variable '%s' where it is not associated with a value";
#else
inline constexpr const char *unbound_local_message = "local variable '%s' referenced before assignment";
#endif

// The message of NameError for a free variable of a nested function read after its enclosing
// scope's cell was emptied ("%s": its name).
#if ZELVO_PY311_PLUS
inline constexpr const char *unbound_free_message =
    "cannot access free variable '%s' where it is not associated with a value in enclosing scope";
#else
inline constexpr const char *unbound_free_message = "free variable '%s' referenced before assignment in enclosing scope";
#endif

// The module slots that say how a module lives with several interpreters and without the GIL.
#if ZELVO_PY313_PLUS
#define ZELVO_MODULE_VERSION_SLOTS                                                                 \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                    \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif ZELVO_PY312_PLUS
#define ZELVO_MODULE_VERSION_SLOTS                                                                 \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define ZELVO_MODULE_VERSION_SLOTS
#endif

// The levels of the recursion limit (`sys.getrecursionlimit()`) that this thread uses now, as the
// interpreter counts them against that limit when it calls a Python function: until 3.11 every
// call counts, C calls included; since 3.12 only Python frames count there (C calls have a count of
// their own).
inline int recursion_depth() {
    PyThreadState *thread = PyThreadState_Get();
#if ZELVO_PY312_PLUS
    return thread->py_recursion_limit - thread->py_recursion_remaining;
#elif ZELVO_PY311_PLUS
    return thread->recursion_limit - thread->recursion_remaining;
#else
    return thread->recursion_depth;
#endif
}

// Takes again the level that Py_LeaveRecursiveCall() gave back, without the check that
// Py_EnterRecursiveCall() makes (the level was held before, so the count only returns to where it
// was): the counterpart of a level given back for a while.
inline void retake_recursion_level() {
    PyThreadState *thread = PyThreadState_Get();
#if ZELVO_PY312_PLUS
    --thread->c_recursion_remaining;
#elif ZELVO_PY311_PLUS
    --thread->recursion_remaining;
#else
    ++thread->recursion_depth;
#endif
}

}  // namespace zelvo::compat

// Member types and flags of PyMemberDef: public names since 3.12, <structmember.h> before.
#if ZELVO_PY312_PLUS
#define ZELVO_T_OBJECT_EX Py_T_OBJECT_EX
#define ZELVO_T_PYSSIZET Py_T_PYSSIZET
#define ZELVO_READONLY Py_READONLY
#else
#include <structmember.h>
#define ZELVO_T_OBJECT_EX T_OBJECT_EX
#define ZELVO_T_PYSSIZET T_PYSSIZET
#define ZELVO_READONLY READONLY
#endif

namespace zelvo::compat {

// The version of a dict: a number that changes with every change to the dict and is never the same
// for two states of any dicts (a cache keyed by it is exact); 0 when it cannot be known.  3.12
// deprecated the field but still keeps it up to date, up to 3.13 at least.
//
// Since 3.13 the dictionary of an instance whose attributes live inline in the object (its values
// in a table split from its keys) shares that table with the object, and `obj.name = value` writes
// into the table without touching the version: such a dict has no version that can be trusted, so
// 0.  An instance's attributes are therefore never remembered by a version; module namespaces and
// other plain dicts keep their keys and values together and are versioned exactly.
inline unsigned long long dict_version(PyObject *dict) {
    if (!PyDict_Check(dict)) return 0;
    PyDictObject *d = reinterpret_cast<PyDictObject *>(dict);
#if ZELVO_PY313_PLUS
    if (d->ma_values != nullptr) return 0;
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return d->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace zelvo::compat
