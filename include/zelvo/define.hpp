// Module functions, classes built as class statements build them, and super() for C++ methods.
//
//     void body(zelvo::Module m) {
//         m.set("re", zelvo::import("re"));
//         m.def<WrapSplit>();                                  // wrap_split, bound in the module
//         m.set("TypeGuesser", zelvo::ClassBuilder("TypeGuesser", zelvo::tuple_of(), doc)
//                                  .method<GuessCall>()        // "__call__(self, value)"
//                                  .method<IsType>()
//                                  .build());
//     }
//
// The class builder fills the class namespace completely (methods with their qualified names
// "Class.method", class methods, static methods, properties, class attributes, in order) and only
// then runs the metaclass, resolved from the bases and `__prepare__`d as a class statement does:
// so abstract methods of ABC bases count as implemented, a class that defines `__eq__` without
// `__hash__` gets `__hash__ = None`, and `__set_name__` and a base's `__init_subclass__` see the
// whole class.  Each method's function then knows its class (`Args::owner()`), as a method's
// `__class__` cell does, for `super_call`.
#pragma once

#include <zelvo/function.hpp>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zelvo {

// ---- Modules ------------------------------------------------------------------------------------

// The module whose body is running.
class Module {
public:
    explicit Module(py::handle module) : module_(module) {}

    py::handle handle() const { return module_; }

    // Binds `name` in the module namespace.
    void set(const char *name, py::handle value) const { check_status(PyModule_AddObjectRef(module_.ptr(), name, value.ptr())); }

    // A name the body has bound.
    py::object get(const char *name) const { return steal(PyObject_GetAttrString(module_.ptr(), name)); }

    // `logger = logging.getLogger(__name__)`: the module's logger, named after its dotted path.
    void set_logger(py::handle logging) const {
        set("logger", call_method(logging, ZELVO_ID(getLogger), get("__name__")));
    }

    // Defines the function F and binds it under its name; returns it.
    template <class F> py::object def() const {
        py::object function = make_function<F>();
        check_status(PyObject_SetAttr(module_.ptr(), as_function(function.ptr())->name, function.ptr()));
        return function;
    }

private:
    py::handle module_;
};

// ---- Classes ------------------------------------------------------------------------------------

class ClassBuilder {
public:
    // A class `name` of this module derived from the tuple `bases`, with docstring `doc` (none
    // when null) and, for a nested class, the qualified name `qualname`.
    ClassBuilder(const char *name, py::handle bases, const char *doc = nullptr, const char *qualname = nullptr)
        : name_(name), qualname_(qualname != nullptr ? qualname : name), bases_(borrow(bases.ptr())) {
        if (doc != nullptr) add(ZELVO_ID(__doc__), str(doc));
    }

    // Class keywords, as in `class C(Base, flag=True)`.
    ClassBuilder &keywords(py::handle kwds) {
        keywords_ = borrow(kwds.ptr());
        return *this;
    }

    // An instance method; its signature names `self` first.
    template <class F> ClassBuilder &method() {
        py::object function = make_function<F>();
        return add(remember(function), function);
    }

    // A class method; its signature names `cls` first.
    template <class F> ClassBuilder &classmethod() {
        py::object function = make_function<F>();
        return add(remember(function), steal(PyClassMethod_New(function.ptr())));
    }

    // A static method (also how `__new__` is defined: its signature names `cls` first).
    template <class F> ClassBuilder &staticmethod() {
        py::object function = make_function<F>();
        return add(remember(function), steal(PyStaticMethod_New(function.ptr())));
    }

    // A property named after its getter, with an optional setter and deleter (`void` for none);
    // the accessors take the qualified name of the property, as `@x.setter` methods do.
    template <class Get, class Set = void, class Del = void> ClassBuilder &property(const char *doc = nullptr) {
        py::object getter = make_function<Get>();
        py::handle name = remember(getter);
        py::object setter = accessor<Set>(name), deleter = accessor<Del>(name);
        py::object doc_text = doc != nullptr ? str(doc) : borrow(Py_None);
        py::object prop = call(type_handle(&PyProperty_Type), getter, none_or(setter), none_or(deleter), doc_text);
        return add(name, prop);
    }

    // A class attribute.
    ClassBuilder &attr(const char *name, py::handle value) { return add(detail::interned(name), value); }

    // Runs the metaclass on the finished namespace; returns the class.
    py::object build() {
        py::object name = str(name_.c_str());
        py::object resolved, meta, ns, kwds;
        if (plain_bases()) {
            // What resolving and preparing give for bases whose metaclass is `type` itself and no
            // keywords: the bases unchanged, the metaclass `type` and the new dict of its __prepare__.
            resolved = bases_;
            meta = borrow(type_handle(&PyType_Type).ptr());
            ns = new_dict();
        } else {
            py::object types = import("types");
            resolved = call(zelvo::attr(types, ZELVO_ID(resolve_bases)), bases_);
            py::object prepared = call(zelvo::attr(types, ZELVO_ID(prepare_class)), name, resolved,
                                       keywords_ ? keywords_ : new_dict());
            meta = get_item(prepared, integer(0));
            ns = get_item(prepared, integer(1));
            kwds = get_item(prepared, integer(2));
        }

        set_item(ns, ZELVO_ID(__module__), steal(PyModule_GetNameObject(module_object)));
        py::object qualname = str(qualname_.c_str());
        set_item(ns, ZELVO_ID(__qualname__), qualname);
        for (auto &[function, function_name] : functions_)
            set_qualname(function, format("%U.%U", qualname.ptr(), function_name.ptr()));
        for (auto &[key, value] : entries_) set_item(ns, key, value);
        if (resolved.ptr() != bases_.ptr()) set_item(ns, ZELVO_ID(__orig_bases__), bases_);

        py::object args = tuple_of(name, resolved, ns);
        py::object cls = steal(PyObject_Call(meta.ptr(), args.ptr(), kwds && truth(kwds) ? kwds.ptr() : nullptr));
        for (auto &[function, function_name] : functions_)
            Py_XSETREF(as_function(function.ptr())->owner, Py_NewRef(cls.ptr()));
        return cls;
    }

private:
    static py::handle none_or(const py::object &obj) { return obj ? py::handle(obj) : py::handle(Py_None); }

    // Whether every base is a class whose metaclass is exactly `type`, with no class keywords.
    bool plain_bases() const {
        if (keywords_ || !PyTuple_CheckExact(bases_.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases_.ptr()); ++i)
            if (Py_TYPE(PyTuple_GET_ITEM(bases_.ptr(), i)) != &PyType_Type) return false;
        return true;
    }

    template <class F> py::object accessor(py::handle name) {
        if constexpr (std::is_void_v<F>) {
            return {};
        } else {
            py::object function = make_function<F>();
            functions_.emplace_back(function, borrow(name.ptr()));
            return function;
        }
    }

    // Records one of our functions, to be given its qualified name and class; returns its name
    // (interned, the namespace key).
    py::handle remember(const py::object &function) {
        py::object name = borrow(as_function(function.ptr())->name);
        functions_.emplace_back(function, name);
        return functions_.back().second;
    }

    ClassBuilder &add(py::handle name, py::handle value) {
        entries_.emplace_back(borrow(name.ptr()), borrow(value.ptr()));
        return *this;
    }

    std::string name_, qualname_;
    py::object bases_, keywords_;
    std::vector<std::pair<py::object, py::object>> entries_;    // the namespace, in order
    std::vector<std::pair<py::object, py::object>> functions_;  // our functions and their names
};

// ---- super() ------------------------------------------------------------------------------------

// What `super(owner, obj).name` finds, looked up as super() looks it up but without making a super
// object: the first class after `owner` in the method resolution order of `obj` (or of the class
// `obj`) that defines `name`.  A function found for an instance comes back unbound
// (`unbound` true): the caller passes `obj` first, and no bound method is made.
struct SuperAttribute {
    py::object value;
    bool unbound;
};

namespace detail {

// The entry of the first class after `owner` in the method resolution order of `start` whose
// dictionary holds `name`, before any descriptor is applied.
inline py::object super_walk(PyTypeObject *start, PyTypeObject *owner, PyObject *name) {
    py::object mro = borrow(start->tp_mro != nullptr ? start->tp_mro : Py_None);
    const Py_ssize_t n = PyTuple_CheckExact(mro.ptr()) ? PyTuple_GET_SIZE(mro.ptr()) : 0;
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.ptr(), i) != reinterpret_cast<PyObject *>(owner)) ++i;
    for (++i; i < n; ++i) {
        PyTypeObject *base = as_type(PyTuple_GET_ITEM(mro.ptr(), i));
        if (base == nullptr) continue;
        py::object dict = steal(compat::type_dict(base));
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), name);
        if (found != nullptr) return borrow(found);
        if (PyErr_Occurred()) throw_python();
    }
    raise(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
}

// super_walk, remembered per (start, owner, name) for as long as the version tag of `start` stays
// the same: the walk reads class dictionaries only, and any change to one of them gives `start`
// a new tag.  A few slots, each kept until another key takes it (the values they hold are class
// attributes, alive as long as their classes anyway).  The interpreter lock guards the slots.
inline py::object super_found(PyTypeObject *start, PyTypeObject *owner, PyObject *name) {
    struct Slot {
        PyTypeObject *start = nullptr, *owner = nullptr;
        PyObject *name = nullptr, *value = nullptr;  // strong references to `name` and `value`
        unsigned int version = 0;
    };
    static Slot slots[64];
    const unsigned int version = compat::type_version(start);
    if (version == 0) return super_walk(start, owner, name);
    const auto hash = reinterpret_cast<std::uintptr_t>(start) ^ reinterpret_cast<std::uintptr_t>(owner) ^
                      (reinterpret_cast<std::uintptr_t>(name) >> 4);
    Slot &slot = slots[(hash >> 4) % std::size(slots)];
    if (slot.version == version && slot.start == start && slot.owner == owner && slot.name == name)
        return borrow(slot.value);
    py::object value = super_walk(start, owner, name);
    if (compat::type_version(start) == version) {  // the walk ran no code, but stay sure
        PyObject *old_name = slot.name, *old_value = slot.value;
        slot = {start, owner, Py_NewRef(name), Py_NewRef(value.ptr()), version};
        Py_XDECREF(old_name);
        Py_XDECREF(old_value);
    }
    return value;
}

}  // namespace detail

inline SuperAttribute super_lookup(py::handle owner, py::handle obj, PyObject *name) {
    // The owner is what the class statement's metaclass returned, which need not be a type; none
    // while the class is being made, or once the collector has cleared the method.
    if (!owner) raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    PyTypeObject *owner_type = as_type(owner);
    if (owner_type == nullptr)
        raise(PyExc_TypeError, "super() argument 1 must be a type, not %.200s", Py_TYPE(owner.ptr())->tp_name);
    PyObject *o = obj.ptr();
    PyTypeObject *as_class = as_type(o);
    PyTypeObject *start = as_class != nullptr && PyType_IsSubtype(as_class, owner_type) ? as_class : Py_TYPE(o);
    if (!PyType_IsSubtype(start, owner_type))
        raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    py::object value = detail::super_found(start, owner_type, name);
    PyObject *found = value.ptr();
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    const bool instance = reinterpret_cast<PyObject *>(start) != o;
    if (get == nullptr) return {value, false};
    if (instance && (PyType_GetFlags(Py_TYPE(found)) & Py_TPFLAGS_METHOD_DESCRIPTOR)) return {value, true};
    return {steal(get(found, instance ? o : nullptr, reinterpret_cast<PyObject *>(start))), false};
}

// super(owner, obj).name(*args), where the last len(kwnames) arguments are passed by the names
// in `kwnames` (NULL for none).
template <class... A>
py::object super_call(py::handle owner, py::handle obj, PyObject *name, PyObject *kwnames, const A &...args) {
    SuperAttribute found = super_lookup(owner, obj, name);
    PyObject *argv[] = {nullptr, obj.ptr(), py::handle(args).ptr()...};
    const std::size_t nkw = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    const std::size_t nargs = sizeof...(A) - nkw;
    if (found.unbound)
        return steal(PyObject_Vectorcall(found.value.ptr(), argv + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return steal(PyObject_Vectorcall(found.value.ptr(), argv + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace zelvo
