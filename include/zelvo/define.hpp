// Functions, methods and classes written in C++ that look like Python's own.
//
// A callable is a struct with its name, docstring, parameters and a static `call`:
//
//     struct WrapSplit {
//         static constexpr const char *name = "wrap_split";
//         static constexpr const char *doc =
//             "wrap_split($module, str_to_wrap, sep='.', width=80)\n--\n\nIterator that wraps ...";
//         static constexpr zelvo::Param params[] = {
//             zelvo::arg("str_to_wrap"), zelvo::arg("sep").defaulted(), zelvo::arg("width").defaulted()};
//         static py::object call(py::handle module, zelvo::Args args);
//     };
//
// Optional members: `qualname` (defaults to `name`; a method's is "Class.name", used in argument
// errors exactly as the interpreter uses a function's __qualname__) and `params` (none when absent).
// The docstring starts with the text signature, `name(...)\n--\n\n`, so that `inspect.signature`,
// `__text_signature__` and `help()` read as for Python functions.
//
// The callables become the interpreter's own objects, called with vectorcall:
//
//     add_function<F>(module)     builtin function, `__self__` the module, `__qualname__` F::name
//     add_method<F>(cls)          method descriptor: `Class.name`, the instance as `self`
//     add_classmethod<F>(cls)     class method descriptor: the class (or subclass) as `self`
//     add_staticmethod<F>(cls)    staticmethod around a builtin function; `self` is meaningless
//     add_property<F>(cls)        property whose getter is the method F (no parameters)
//
// and `make_class(name, bases, doc)` creates an ordinary Python class (`type(name, bases, ns)`,
// the metaclass resolved from the bases), so classes are subclassable, have `__dict__`, and take
// methods a subclass may override.  Methods reach each other through the instance
// (`call_method(self, ZELVO_ID(_match), ...)`), so overrides take effect.
#pragma once

#include <zelvo/args.hpp>

#include <span>

namespace zelvo {

namespace detail {

template <class F> constexpr const char *qualname_of() {
    if constexpr (requires { F::qualname; }) {
        return F::qualname;
    } else {
        return F::name;
    }
}

template <class F> constexpr std::span<const Param> params_of() {
    if constexpr (requires { F::params; }) {
        return std::span<const Param>(F::params);
    } else {
        return {};
    }
}

// The METH_FASTCALL | METH_KEYWORDS entry of F: binds the arguments, then runs F::call under guard.
template <class F, Py_ssize_t Implicit>
PyObject *fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    constexpr std::span<const Param> params = params_of<F>();
    PyObject *slots[params.size() + 1];
    if (!bind(qualname_of<F>(), params, Implicit, args, PyVectorcall_NARGS(nargsf), kwnames, slots))
        return nullptr;
    return guard([&]() -> PyObject * { return F::call(py::handle(self), Args(slots)).release().ptr(); });
}

// One static method table entry per callable and binding style.
template <class F, Py_ssize_t Implicit> PyMethodDef *method_def() {
    static PyMethodDef def = {
        F::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<F, Implicit>)),
        METH_FASTCALL | METH_KEYWORDS, F::doc};
    return &def;
}

inline void set_attr(py::handle target, const char *name, py::handle value) {
    if (PyObject_SetAttrString(target.ptr(), name, value.ptr()) < 0) throw_python();
}

}  // namespace detail

// A module-level function; its `__self__` is the module.  Returns the function object.
template <class F> py::object add_function(py::handle module) {
    py::object module_name = steal(PyModule_GetNameObject(module.ptr()));
    PyMethodDef *def = detail::method_def<F, 0>();
    py::object func = steal(PyCFunction_NewEx(def, module.ptr(), module_name.ptr()));
    detail::set_attr(module, F::name, func);
    return func;
}

// An instance method of `cls`.
template <class F> void add_method(py::handle cls) {
    py::object descr =
        steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), detail::method_def<F, 1>()));
    detail::set_attr(cls, F::name, descr);
}

// A class method of `cls`: F::call receives the class it was looked up on.
template <class F> void add_classmethod(py::handle cls) {
    py::object descr =
        steal(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), detail::method_def<F, 1>()));
    detail::set_attr(cls, F::name, descr);
}

// A static method of `cls` (also how `__new__` is defined: its first declared parameter is `cls`).
template <class F> void add_staticmethod(py::handle cls) {
    py::object module_name = steal(PyModule_GetNameObject(module_object));
    PyMethodDef *def = detail::method_def<F, 0>();
    py::object func = steal(PyCFunction_NewEx(def, cls.ptr(), module_name.ptr()));
    detail::set_attr(cls, F::name, steal(PyStaticMethod_New(func.ptr())));
}

// A read-only property of `cls` whose getter is the method F.
template <class F> void add_property(py::handle cls) {
    py::object getter =
        steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), detail::method_def<F, 1>()));
    detail::set_attr(cls, F::name, call(type_handle(&PyProperty_Type), getter));
}

// A new Python class `name` of this module, derived from `bases`, with docstring `doc` (nullptr for
// none); `qualname` defaults to `name`.  Attributes and methods are added afterwards.
inline py::object make_class(const char *name, py::tuple bases, const char *doc, const char *qualname = nullptr) {
    py::dict ns;
    ns["__module__"] = steal(PyModule_GetNameObject(module_object));
    ns["__qualname__"] = py::str(qualname != nullptr ? qualname : name);
    if (doc != nullptr) ns["__doc__"] = py::str(doc);
    return call(type_handle(&PyType_Type), py::str(name), bases, ns);
}

}  // namespace zelvo
