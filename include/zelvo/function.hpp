// Functions written in C++ that are Python functions in all but their code.
//
// A callable is declared once, by a struct with a signature in Python's own syntax, a docstring
// and a static `call`:
//
//     struct RecursiveUpdate {
//         static constexpr const char *signature = "recursive_update(a, b, *, list_extend=False)";
//         static constexpr const char *doc = "recursive_update\n\nRecursively updates ...";
//         static py::object call(zelvo::ArgsOf<RecursiveUpdate> a) {
//             return update(a.get<"a">(), a.get<"b">(), a.get<"list_extend">());
//         }
//     };
//
// `a.get<"name">()` is the argument bound to the parameter of that name, found in the signature's
// text when the body compiles (a name the signature lacks does not compile).  The slots follow the
// declaration: positional parameters, `*args`, keyword-only parameters, `**kwargs`.
//
// When the module body defines it, the signature is read as the `def` statement it reads as, in
// the module's namespace: default expressions are evaluated then, once (a mutable default is
// shared by every call, as in Python; a name in a default is the module-level value of that
// moment), and the annotations are taken as written (`-> 'dict'`).  From that one statement come
// the function's `__defaults__`, `__kwdefaults__`, `__annotations__`, its `__code__` (which
// `inspect` reads the parameters from, exactly as for a `def`) and the binder's table.  The usual
// signatures (plain names, simple defaults) are read without the compiler, and their code object
// is made the first time something asks for it, the same as compiling would have made it; the
// others are compiled.
//
// The function object is of a small type of our own, `function`: vectorcall, a method descriptor
// that binds to instances as a `def` does (`Py_TPFLAGS_METHOD_DESCRIPTOR`: `obj.method(...)` calls
// it without making a bound method), with `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__defaults__`, `__kwdefaults__`, `__annotations__`, `__code__`, `__globals__`, a writable
// `__dict__`, weak references, and pickling by qualified name.
//
// Calling it binds the arguments as the interpreter binds them for that `def`: positional-only,
// positional-or-keyword and keyword-only parameters, `*args` (a tuple) and `**kwargs` (a new
// dict), defaults read from the object's own `__defaults__` and `__kwdefaults__` at each call.
// `call` then finds every parameter bound (`a[i]` is never null).  Arguments that do not fit are
// reported by the interpreter itself, in the exact words of the running version, by calling the
// `def` built from the same code object with the same arguments.  Every call holds one level of
// the recursion guard, C stack included.
#pragma once

#include <zelvo/zelvo.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelvo {

struct Function;

// The C++ body of a function: receives the bound parameters, returns a new reference or NULL with
// an exception set.
using Entry = PyObject *(*)(Function *function, PyObject *const *slots);

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Entry entry;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *code;       // NULL until first asked for, for a function made without the compiler
    PyObject *code_name;      // the name its code object has, or gets when it is made
    PyObject *code_qualname;  // and its qualified name (a code object has one from 3.11)
    PyObject *globals;
    PyObject *defaults;     // tuple, or NULL for none
    PyObject *kwdefaults;   // dict, or NULL for none
    PyObject *annotations;  // dict, or NULL until it is first read
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *owner;    // the class this function was made a method of (a `__class__` cell)
    PyObject *closure;  // what a function made at call time carries, or NULL
    PyObject *varnames;  // the parameter names, interned, in declaration order
    Py_ssize_t argcount;  // positional parameters, positional-only ones included
    Py_ssize_t posonlyargcount;
    Py_ssize_t kwonlyargcount;
    Py_ssize_t nslots;  // parameters, *args and **kwargs included
    bool varargs;
    bool varkeywords;
    bool simple;  // positional parameters only: a call with exactly that many needs no binding
};

// The type of our functions; each module has its own, made by the start-up protocol before the
// module body runs.
inline PyTypeObject *function_type = nullptr;

inline Function *as_function(PyObject *obj) { return reinterpret_cast<Function *>(obj); }

// The bound arguments of one call, in declaration order; borrowed for the duration of the call.
class Args {
public:
    Args(Function *function, PyObject *const *slots) : function_(function), slots_(slots) {}

    // The function object that was called.
    py::handle function() const { return reinterpret_cast<PyObject *>(function_); }
    // The class whose method this is (set by the class builder), like a method's `__class__`; null
    // once the collector has cleared the function.
    py::handle owner() const { return function_->owner; }
    // What a function made at call time carries, read by the body as a nested `def` reads its free
    // variable `name`; NameError, as for a `def` whose cell was emptied, once the collector has
    // cleared the function (a finaliser may still reach it and call it).
    py::object closure(const char *name) const {
        if (function_->closure == nullptr) raise(PyExc_NameError, compat::unbound_free_message, name);
        return borrow(function_->closure);
    }
    // The same, null once cleared, for a body that tests it itself.
    py::handle closure() const { return function_->closure; }

protected:
    // The argument in slot i: ArgsOf reads it by parameter name.
    py::handle slot(std::size_t i) const { return slots_[i]; }

private:
    Function *function_;
    PyObject *const *slots_;
};

namespace detail {

// ---- Parameters by name ----

// A parameter name written as a template argument: a.get<"target">().
template <std::size_t N> struct ParameterName {
    char text[N] = {};
    consteval ParameterName(const char (&name)[N]) {  // implicit: the literal is the argument
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

constexpr bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::string_view strip_blanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Calls fn(name) for each parameter of a signature in Python's syntax, in the order of the call's
// slots, which is the order of declaration (the markers `/` and `*` name no parameter).  Defaults
// and annotations are skipped whole: brackets nest, and quoted text may hold any character.
template <class Fn> constexpr void for_each_parameter(std::string_view signature, Fn &&fn) {
    // Read by index, not with find(): a sanitized build cannot evaluate find() at compile time on
    // a text held in a static member.
    std::size_t i = 0;
    while (i < signature.size() && signature[i] != '(') ++i;
    if (i == signature.size()) return;
    std::size_t start = ++i;
    int depth = 0;
    auto item = [&](std::size_t end) {
        std::string_view part = strip_blanks(signature.substr(start, end - start));
        while (!part.empty() && part.front() == '*') part.remove_prefix(1);
        part = strip_blanks(part);
        std::size_t n = 0;
        while (n < part.size() && is_name_char(part[n])) ++n;
        if (n > 0) fn(part.substr(0, n));
    };
    for (; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '\'' || c == '"') {
            for (++i; i < signature.size() && signature[i] != c; ++i)
                if (signature[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) {
                item(i);
                return;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            item(i);
            start = i + 1;
        }
    }
}

// The slot of the parameter `name` in `signature`, or -1 when it has none of that name.
constexpr std::ptrdiff_t slot_of(std::string_view signature, std::string_view name) {
    std::ptrdiff_t slot = -1, index = 0;
    for_each_parameter(signature, [&](std::string_view parameter) {
        if (slot < 0 && parameter == name) slot = index;
        ++index;
    });
    return slot;
}

}  // namespace detail

// The bound arguments of one call of the function that `F` declares, read by parameter name:
// `a.get<"timeout_seconds">()`.  Each body receives its `Args` converted.
template <class F> class ArgsOf : public Args {
public:
    ArgsOf(Args args) : Args(args) {}  // implicit: each body receives its Args

    template <detail::ParameterName name> py::handle get() const {
        constexpr std::ptrdiff_t index = detail::slot_of(F::signature, name.view());
        static_assert(index >= 0, "the signature names no parameter of that name");
        return this->slot(static_cast<std::size_t>(index));
    }
};

namespace detail {

// ---- Binding ----

// The size and items of a `__defaults__` tuple: the caller may have set one of a subclass of tuple,
// which is read through the checked calls (they read the same storage, as the interpreter's own
// functions do); an exact tuple is read in place.
inline Py_ssize_t defaults_size(PyObject *defaults) {
    return PyTuple_CheckExact(defaults) ? PyTuple_GET_SIZE(defaults) : PyTuple_Size(defaults);
}
inline PyObject *defaults_item(PyObject *defaults, Py_ssize_t i) {
    return PyTuple_CheckExact(defaults) ? PyTuple_GET_ITEM(defaults, i) : PyTuple_GetItem(defaults, i);
}

// Binds one call's arguments onto the parameters of `f`, as the interpreter binds them for a
// `def`.  The slots are borrowed from the caller except where `owned` says otherwise.
class Binding {
public:
    explicit Binding(Function *f) : count_(f->nslots) {
        if (count_ > static_cast<Py_ssize_t>(small_.size())) {
            large_.resize(static_cast<std::size_t>(count_));
            large_owned_ = std::make_unique<bool[]>(static_cast<std::size_t>(count_));
            slots_ = large_.data();
            owned_ = large_owned_.get();
        } else {
            slots_ = small_.data();
            owned_ = small_owned_.data();
        }
        for (Py_ssize_t i = 0; i < count_; ++i) {
            slots_[i] = nullptr;
            owned_[i] = false;
        }
    }
    ~Binding() {
        for (Py_ssize_t i = 0; i < count_; ++i)
            if (owned_[i]) Py_XDECREF(slots_[i]);
    }
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;
    Binding(Binding &&) = delete;
    Binding &operator=(Binding &&) = delete;

    PyObject *const *slots() const { return slots_; }

    // 1 when bound; 0 when the arguments do not fit (no exception set); -1 with an exception set.
    // The slots follow the declaration: positional parameters, `*args`, keyword-only parameters,
    // `**kwargs` (the code object lists `*args` after the keyword-only names).
    int bind(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        const Py_ssize_t params = f->argcount + f->kwonlyargcount;
        const Py_ssize_t shift = f->varargs ? 1 : 0;  // slot of parameter i >= argcount is i + shift
        const Py_ssize_t positional = nargs < f->argcount ? nargs : f->argcount;
        for (Py_ssize_t i = 0; i < positional; ++i) slots_[i] = args[i];
        if (f->varargs) {
            const Py_ssize_t extra = nargs > f->argcount ? nargs - f->argcount : 0;
            if (!own(f->argcount, PyTuple_New(extra))) return -1;
            for (Py_ssize_t i = 0; i < extra; ++i)
                PyTuple_SET_ITEM(slots_[f->argcount], i, Py_NewRef(args[f->argcount + i]));
        } else if (nargs > f->argcount) {
            return 0;
        }
        PyObject *kwargs = nullptr;
        if (f->varkeywords) {
            if (!own(count_ - 1, PyDict_New())) return -1;
            kwargs = slots_[count_ - 1];
        }

        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            if (!PyUnicode_Check(keyword)) return 0;  // a caller in C: the interpreter refuses it
            const Py_ssize_t i = find_keyword(f, keyword, params);
            if (i == failed) return -1;
            const Py_ssize_t slot = i < f->argcount ? i : i + shift;
            if (i < 0) {
                if (kwargs == nullptr) return 0;
                if (PyDict_SetItem(kwargs, keyword, value) < 0) return -1;
            } else if (slots_[slot] != nullptr) {
                return 0;
            } else {
                slots_[slot] = value;
            }
        }

        // Defaults, from the object's own __defaults__ and __kwdefaults__ as they stand now.
        const Py_ssize_t ndefaults = f->defaults == nullptr ? 0 : defaults_size(f->defaults);
        const Py_ssize_t first_default = f->argcount - ndefaults;
        for (Py_ssize_t i = positional; i < f->argcount; ++i) {
            if (slots_[i] != nullptr) continue;
            if (i < first_default) return 0;
            own(i, Py_NewRef(defaults_item(f->defaults, i - first_default)));
        }
        if (f->argcount < params) {
            // Held for the look-ups: a key of __kwdefaults__ that is of a str subclass compares by
            // its own __eq__, which may replace the function's __kwdefaults__ meanwhile.
            PyObject *kwdefaults = Py_XNewRef(f->kwdefaults);
            int status = 1;
            for (Py_ssize_t i = f->argcount; i < params && status > 0; ++i) {
                if (slots_[i + shift] != nullptr) continue;
                PyObject *value = kwdefaults == nullptr
                                      ? nullptr
                                      : PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(f->varnames, i));
                if (value == nullptr) status = PyErr_Occurred() ? -1 : 0;
                else own(i + shift, Py_NewRef(value));
            }
            Py_XDECREF(kwdefaults);
            return status;
        }
        return 1;
    }

private:
    static constexpr Py_ssize_t failed = -2;

    // The index of the parameter that `keyword` names (positional-only ones excluded), -1 for
    // none, `failed` with an exception set.  The names are compared as the interpreter compares
    // them for a `def`: by identity first (a keyword is nearly always the interned name itself),
    // then by `keyword == name`, which for a subclass of str is its own __eq__: it may run any
    // code, answer anything or raise.
    static Py_ssize_t find_keyword(Function *f, PyObject *keyword, Py_ssize_t params) {
        for (Py_ssize_t i = f->posonlyargcount; i < params; ++i)
            if (PyTuple_GET_ITEM(f->varnames, i) == keyword) return i;
        if (PyUnicode_CheckExact(keyword)) {  // str's own ==: equal text
            for (Py_ssize_t i = f->posonlyargcount; i < params; ++i)
                if (PyUnicode_Compare(keyword, PyTuple_GET_ITEM(f->varnames, i)) == 0) return i;
            return -1;
        }
        for (Py_ssize_t i = f->posonlyargcount; i < params; ++i) {
            const int same = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->varnames, i), Py_EQ);
            if (same != 0) return same > 0 ? i : failed;
        }
        return -1;
    }

    bool own(Py_ssize_t i, PyObject *value) {
        slots_[i] = value;
        owned_[i] = true;
        return value != nullptr;
    }

    Py_ssize_t count_;
    std::array<PyObject *, 12> small_{};
    std::array<bool, 12> small_owned_{};
    std::vector<PyObject *> large_;
    std::unique_ptr<bool[]> large_owned_;
    PyObject **slots_;
    bool *owned_;
};

// ---- Calling ----

// The code object of `f`, made the first time it is asked for when the function was made without
// the compiler; a borrowed reference, or NULL with an exception set.
inline PyObject *code_of(Function *f);

// The interpreter's own TypeError for arguments that do not fit: the `def` that the signature
// reads as, with this function's current names and defaults, is called with the same arguments.
inline PyObject *argument_error(Function *f, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    PyObject *code = code_of(f);
    if (code == nullptr) return nullptr;
    PyObject *twin = PyFunction_New(code, f->globals);
    if (twin == nullptr) return nullptr;
    PyObject *result = nullptr;
    if (PyFunction_SetDefaults(twin, f->defaults != nullptr ? f->defaults : Py_None) == 0 &&
        PyFunction_SetKwDefaults(twin, f->kwdefaults != nullptr ? f->kwdefaults : Py_None) == 0 &&
        PyObject_SetAttrString(twin, "__name__", f->name) == 0 &&
        PyObject_SetAttrString(twin, "__qualname__", f->qualname) == 0)
        result = PyObject_Vectorcall(twin, args, nargsf, kwnames);
    Py_DECREF(twin);
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_Format(PyExc_SystemError, "%U() bound its arguments unlike its signature", f->qualname);
    }
    return nullptr;
}

// Positional parameters that a call completed by defaults may have without a binding.
constexpr Py_ssize_t simple_capacity = 8;

inline PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                                     PyObject *kwnames) {
    Function *f = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!enter_recursive_call(zelvo::while_calling)) return nullptr;
    PyObject *result;
    if (f->simple && kwnames == nullptr && nargs == f->argcount) {
        result = f->entry(f, args);
    } else if (f->simple && kwnames == nullptr && nargs < f->argcount && f->argcount <= simple_capacity &&
               f->defaults != nullptr && PyTuple_CheckExact(f->defaults) &&
               nargs >= f->argcount - PyTuple_GET_SIZE(f->defaults)) {
        // Positional arguments completed by defaults: no binding needed.
        PyObject *defaults = Py_NewRef(f->defaults);  // held for the call, whatever the body does
        const Py_ssize_t first_default = f->argcount - PyTuple_GET_SIZE(defaults);
        PyObject *slots[simple_capacity];
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        for (Py_ssize_t i = nargs; i < f->argcount; ++i) slots[i] = PyTuple_GET_ITEM(defaults, i - first_default);
        result = f->entry(f, slots);
        Py_DECREF(defaults);
    } else {
        result = guard([&]() -> PyObject * {  // a long parameter list allocates its slots
            Binding binding(f);
            const int bound = binding.bind(f, args, nargs, kwnames);
            if (bound > 0) return f->entry(f, binding.slots());
            return bound < 0 ? nullptr : argument_error(f, args, nargsf, kwnames);
        });
    }
    Py_LeaveRecursiveCall();
    return result;
}

// ---- The type ----

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->code_name);
    Py_VISIT(f->code_qualname);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->owner);
    Py_VISIT(f->closure);
    Py_VISIT(f->varnames);
    return 0;
}

// What may close a cycle through the function: what it carries, its class, and everything that
// may be set from Python, its `__dict__` last.  The code object, its names and the parameter names
// are immutable texts and tuples of our own making, and the globals are the module's namespace,
// whose own clear breaks any cycle through it: those stay until the function goes.
inline void release_references(Function *f) {
    Py_CLEAR(f->closure);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
}

// The collector's clear releases those references, then the names, which become empty text as a
// `def`'s do.  A finaliser that the release runs may reach the function: until the names go, it
// finds them as they were, and afterwards it finds a function that stays usable: a call binds the
// arguments as before (a body that reads what the function carries raises NameError), arguments
// that do not fit raise the interpreter's TypeError, `__code__` and `__globals__` stay.
inline int function_clear(PyObject *self) {
    Function *f = as_function(self);
    release_references(f);
    // A name that is a str subclass may hold anything; the empty str is the interpreter's own.
    if (PyObject *empty = PyUnicode_New(0, 0)) {
        Py_SETREF(f->name, Py_NewRef(empty));
        Py_SETREF(f->qualname, empty);
    } else {
        PyErr_Clear();  // never for the empty str; the names then stay as they are
    }
    return 0;
}

inline void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Function *f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    release_references(f);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->code_name);
    Py_CLEAR(f->code_qualname);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->varnames);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Binds to an instance as a `def` does; looked up on a class, it is the function itself.
inline PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled by reference: the qualified name, looked up in `__module__`.
inline PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_function(self)->qualname); }

// An attribute of the function object with the type it must be set to, as the getset closure.
struct Field {
    std::size_t offset;
    int (*is_valid)(PyObject *);
    const char *message;  // the TypeError for a value of another type
    bool optional;        // None (or deletion) clears it
};

inline PyObject *&field(PyObject *self, void *closure) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + static_cast<const Field *>(closure)->offset);
}

inline PyObject *get_field(PyObject *self, void *closure) {
    PyObject *value = field(self, closure);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

inline int set_field(PyObject *self, PyObject *value, void *closure) {
    const auto *f = static_cast<const Field *>(closure);
    if (f->optional && value == Py_None) value = nullptr;
    if ((value == nullptr && !f->optional) || (value != nullptr && !f->is_valid(value))) {
        PyErr_SetString(PyExc_TypeError, f->message);
        return -1;
    }
    Py_XSETREF(field(self, closure), Py_XNewRef(value));
    return 0;
}

inline int is_anything(PyObject *) { return 1; }
inline int is_str(PyObject *obj) { return PyUnicode_Check(obj); }
inline int is_tuple(PyObject *obj) { return PyTuple_Check(obj); }
inline int is_dict(PyObject *obj) { return PyDict_Check(obj); }

// `__module__` and `__doc__` may be anything, None when deleted or cleared, as a `def`'s.
inline Field module_field{offsetof(Function, module), is_anything, "", true};
inline Field doc_field{offsetof(Function, doc), is_anything, "", true};
inline Field name_field{offsetof(Function, name), is_str, "__name__ must be set to a string object", false};
inline Field qualname_field{offsetof(Function, qualname), is_str, "__qualname__ must be set to a string object", false};
inline Field defaults_field{offsetof(Function, defaults), is_tuple, "__defaults__ must be set to a tuple object", true};
inline Field kwdefaults_field{offsetof(Function, kwdefaults), is_dict, "__kwdefaults__ must be set to a dict object",
                              true};
inline Field annotations_field{offsetof(Function, annotations), is_dict,
                               "__annotations__ must be set to a dict object", true};

// A function's annotations are a dict, made empty the first time they are read after a deletion.
inline PyObject *get_annotations(PyObject *self, void *closure) {
    PyObject *&annotations = field(self, closure);
    if (annotations == nullptr && (annotations = PyDict_New()) == nullptr) return nullptr;
    return Py_NewRef(annotations);
}

inline PyObject *get_code(PyObject *self, void *) {
    PyObject *code = code_of(as_function(self));
    return code != nullptr ? Py_NewRef(code) : nullptr;
}

inline PyGetSetDef function_getset[] = {
    {"__module__", get_field, set_field, nullptr, &module_field},
    {"__doc__", get_field, set_field, nullptr, &doc_field},
    {"__name__", get_field, set_field, nullptr, &name_field},
    {"__qualname__", get_field, set_field, nullptr, &qualname_field},
    {"__defaults__", get_field, set_field, nullptr, &defaults_field},
    {"__kwdefaults__", get_field, set_field, nullptr, &kwdefaults_field},
    {"__annotations__", get_annotations, set_field, nullptr, &annotations_field},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef function_members[] = {
    {"__globals__", ZELVO_T_OBJECT_EX, offsetof(Function, globals), ZELVO_READONLY, nullptr},
    {"__dictoffset__", ZELVO_T_PYSSIZET, offsetof(Function, dict), ZELVO_READONLY, nullptr},
    {"__weaklistoffset__", ZELVO_T_PYSSIZET, offsetof(Function, weakrefs), ZELVO_READONLY, nullptr},
    {"__vectorcalloffset__", ZELVO_T_PYSSIZET, offsetof(Function, vectorcall), ZELVO_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

inline PyType_Spec function_spec = {
    nullptr,  // named after the module by make_function_type
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

template <class F> PyObject *entry(Function *function, PyObject *const *slots) {
    return guard([&]() -> PyObject * { return F::call(Args(function, slots)).release().ptr(); });
}

// Whether `F` declares a generator function (`static constexpr bool generator = true;`): its code
// object is then that of a `def` whose body yields.
template <class F> constexpr bool is_generator() {
    if constexpr (requires { F::generator; }) {
        return F::generator;
    } else {
        return false;
    }
}

template <class F> constexpr const char *doc_of() {
    if constexpr (requires { F::doc; }) {
        return F::doc;
    } else {
        return nullptr;
    }
}

// The name of a signature: what stands before its parenthesis.
inline std::string name_of(std::string_view signature) {
    const std::size_t end = signature.find('(');
    std::string_view name = signature.substr(0, end);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return std::string(name);
}

inline Py_ssize_t code_count(py::handle code, PyObject *field) {
    py::object value = attr(code, field);
    const Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw_python();
    return n;
}

// ---- This module's names ----

// The name of this module and the file name that its functions' code objects carry
// ("<zelvo.utils.dicts>"): set with the function type, before the module body runs, and kept for
// the process.
inline PyObject *function_module = nullptr;
inline PyObject *code_filename = nullptr;

// ---- Signatures made without the compiler ----

// A signature whose parameters are plain names, the markers `/` and `*`, `*args` and `**kwargs`;
// whose defaults are None, True, False, decimal integers, quoted text without escapes, `{}`, `[]`,
// `()` or a name bound in the module namespace; and whose only annotation is the return one, of
// those same forms (`-> 'dict'`): all of the functions but the odd one.  Its function is made
// without the compiler, since compiling costs tens of microseconds per function at every import,
// and its code object, which only introspection and argument errors read, is made the first time
// it is asked for, as compiling the `def` would have made it.  Anything else (another default, a
// parameter annotation, a name the namespace lacks, anything that might not compile) goes to the
// compiler, which also raises what the `def` would raise.
struct PlainSignature {
    std::string_view name;
    std::vector<std::string_view> positional;  // positional-only ones first
    Py_ssize_t posonly = 0;
    std::vector<std::string_view> kwonly;
    std::string_view varargs, varkeywords;
    std::vector<py::object> defaults;                                 // of the last positional ones
    std::vector<std::pair<std::string_view, py::object>> kwdefaults;  // by name
    py::object returns;                                               // the return annotation, or null
};


// Whether `text` is one of Python's keywords, or `__debug__`: names no parameter may have.
constexpr bool is_refused_name(std::string_view text) {
    auto any = [&](std::initializer_list<std::string_view> words) {
        for (std::string_view word : words)
            if (text == word) return true;
        return false;
    };
    switch (text.empty() ? '\0' : text.front()) {
    case 'F': return text == "False";
    case 'N': return text == "None";
    case 'T': return text == "True";
    case '_': return text == "__debug__";
    case 'a': return any({"and", "as", "assert", "async", "await"});
    case 'b': return text == "break";
    case 'c': return any({"class", "continue"});
    case 'd': return any({"def", "del"});
    case 'e': return any({"elif", "else", "except"});
    case 'f': return any({"finally", "for", "from"});
    case 'g': return text == "global";
    case 'i': return any({"if", "import", "in", "is"});
    case 'l': return text == "lambda";
    case 'n': return any({"nonlocal", "not"});
    case 'o': return text == "or";
    case 'p': return text == "pass";
    case 'r': return any({"raise", "return"});
    case 't': return text == "try";
    case 'w': return any({"while", "with"});
    case 'y': return text == "yield";
    default: return false;
    }
}

static_assert(is_refused_name("lambda") && is_refused_name("None") && is_refused_name("__debug__") &&
              !is_refused_name("self") && !is_refused_name("cls") && !is_refused_name("format") &&
              !is_refused_name("match") && !is_refused_name("type") && !is_refused_name("_"));

inline bool is_plain_name(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
    for (char c : text)
        if (!is_name_char(c)) return false;
    return !is_refused_name(text);
}

// An interned str of ASCII or UTF-8 text.
inline py::object interned(std::string_view text) {
    PyObject *s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) throw_python();
    PyUnicode_InternInPlace(&s);
    return steal(s);
}

// The value of a default or annotation written in one of the plain forms, evaluated as the `def`
// evaluates it (a name is the module-level value of this moment); null for any other text, and for
// a name the module namespace lacks (the compiler then raises the NameError).
inline py::object plain_value(std::string_view text, PyObject *globals) {
    if (text == "None") return borrow(Py_None);
    if (text == "True") return borrow(Py_True);
    if (text == "False") return borrow(Py_False);
    if (text == "{}") return new_dict();
    if (text == "[]") return steal(PyList_New(0));
    if (text == "()") return steal(PyTuple_New(0));
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        std::string_view inner = text.substr(1, text.size() - 2);
        if (inner.find(text.front()) != std::string_view::npos) return {};  // joined or triple-quoted text
        PyObject *s = PyUnicode_FromStringAndSize(inner.data(), static_cast<Py_ssize_t>(inner.size()));
        if (s == nullptr) {  // not UTF-8: the compiler says so
            PyErr_Clear();
            return {};
        }
        if (std::ranges::all_of(inner, is_name_char)) PyUnicode_InternInPlace(&s);  // as the compiler does
        return steal(s);
    }
    std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
    if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9') {
        if (digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return {};
        long long value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return {};
            value = value * 10 + (c - '0');
        }
        return steal(PyLong_FromLongLong(digits.size() < text.size() ? -value : value));
    }
    if (!is_plain_name(text)) return {};
    PyObject *found = PyDict_GetItemWithError(globals, interned(text).ptr());
    if (found == nullptr && PyErr_Occurred()) throw_python();
    return found != nullptr ? borrow(found) : py::object();
}

// The parameters of a signature's parameter list (the text after its opening parenthesis), split
// at their commas, and the text after the closing parenthesis; false for text that no plain
// signature holds (brackets that do not close, quoted text with escapes or line breaks, colons,
// comments).
inline bool split_parameters(std::string_view text, std::vector<std::string_view> &items, std::string_view &rest) {
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            else if (c == '\\' || c == '\n' || c == '\r') return false;
            continue;
        }
        switch (c) {
        case '\'':
        case '"':
            quote = c;
            break;
        case '(':
        case '[':
        case '{':
            ++depth;
            break;
        case ')':
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
                break;
            }
            if (c != ')') return false;
            items.push_back(strip_blanks(text.substr(start, i - start)));
            rest = strip_blanks(text.substr(i + 1));
            return true;
        case ',':
            if (depth == 0) {
                items.push_back(strip_blanks(text.substr(start, i - start)));
                start = i + 1;
            }
            break;
        case ':':
        case '#':
        case ';':
        case '@':
        case '\\':
        case '\t':
        case '\n':
        case '\r':
            return false;
        default:
            break;
        }
    }
    return false;
}

inline bool parse_plain(std::string_view signature, PyObject *globals, PlainSignature &out) {
    const std::size_t open = signature.find('(');
    if (open == std::string_view::npos) return false;
    out.name = strip_blanks(signature.substr(0, open));
    if (!is_plain_name(out.name)) return false;
    std::vector<std::string_view> items;
    items.reserve(8);
    std::string_view rest;
    if (!split_parameters(signature.substr(open + 1), items, rest)) return false;
    if (!rest.empty()) {  // nothing but a return annotation may follow
        if (rest.substr(0, 2) != "->") return false;
        out.returns = plain_value(strip_blanks(rest.substr(2)), globals);
        if (!out.returns) return false;
    }
    if (items.size() == 1 && items.front().empty()) items.clear();              // no parameters
    else if (items.size() > 1 && items.back().empty()) items.pop_back();       // a trailing comma
    bool slash = false, star = false, bare_star = false;
    std::vector<std::string_view> seen;
    seen.reserve(items.size());
    out.positional.reserve(items.size());
    auto fresh = [&](std::string_view name) {
        if (!is_plain_name(name) || std::ranges::find(seen, name) != seen.end()) return false;
        seen.push_back(name);
        return true;
    };
    for (std::string_view item : items) {
        if (!out.varkeywords.empty()) return false;  // nothing follows **kwargs
        if (item == "/") {
            if (slash || star || out.positional.empty()) return false;
            slash = true;
            out.posonly = static_cast<Py_ssize_t>(out.positional.size());
        } else if (item == "*") {
            if (star) return false;
            star = bare_star = true;
        } else if (item.substr(0, 2) == "**") {
            if (!fresh(strip_blanks(item.substr(2)))) return false;
            out.varkeywords = seen.back();
        } else if (item.substr(0, 1) == "*") {
            if (star || !fresh(strip_blanks(item.substr(1)))) return false;
            star = true;
            out.varargs = seen.back();
        } else {
            const std::size_t equals = item.find('=');
            if (!fresh(strip_blanks(item.substr(0, equals)))) return false;
            py::object value;
            if (equals != std::string_view::npos) {
                value = plain_value(strip_blanks(item.substr(equals + 1)), globals);
                if (!value) return false;
            }
            if (star) {
                out.kwonly.push_back(seen.back());
                if (value) out.kwdefaults.emplace_back(seen.back(), std::move(value));
            } else {
                if (!value && !out.defaults.empty()) return false;  // a default must follow a default
                out.positional.push_back(seen.back());
                if (value) out.defaults.push_back(std::move(value));
            }
        }
    }
    return !(bare_star && out.kwonly.empty());  // a bare * must be followed by a keyword-only parameter
}

// The code object of `def f():\n    pass\n` compiled in this module, made once: the template of
// the code objects of plain signatures.
inline py::object template_code() {
    static PyObject *code = nullptr;
    if (code == nullptr) {
        if (code_filename == nullptr) raise(PyExc_SystemError, "the function type of this module is not made");
        py::object module_code = steal(
            Py_CompileStringObject("def f():\n    pass\n", code_filename, Py_file_input, nullptr, -1));
        py::object consts = attr(module_code, ZELVO_ID(co_consts));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.ptr()); ++i)
            if (PyCode_Check(PyTuple_GET_ITEM(consts.ptr(), i))) code = Py_NewRef(PyTuple_GET_ITEM(consts.ptr(), i));
        if (code == nullptr) raise(PyExc_SystemError, "no function in the template of signatures");
    }
    return borrow(code);
}

// The code object that compiling the `def` of the function `f`, made without the compiler, would
// give: the template with its names, counts and flags.
inline py::object plain_code(const Function *f) {
    if (f->code_name == nullptr || f->varnames == nullptr) raise(PyExc_SystemError, "the function has no code");
    py::object base = template_code();
    long flags = PyLong_AsLong(attr(base, ZELVO_ID(co_flags)).ptr());
    if (flags == -1 && PyErr_Occurred()) throw_python();
    if (f->varargs) flags |= CO_VARARGS;
    if (f->varkeywords) flags |= CO_VARKEYWORDS;
    py::object changes = new_dict();
    auto change = [&](PyObject *field, py::object value) { set_item(changes, field, value); };
    change(ZELVO_ID(co_argcount), integer(f->argcount));
    change(ZELVO_ID(co_posonlyargcount), integer(f->posonlyargcount));
    change(ZELVO_ID(co_kwonlyargcount), integer(f->kwonlyargcount));
    change(ZELVO_ID(co_nlocals), integer(PyTuple_GET_SIZE(f->varnames)));
    change(ZELVO_ID(co_varnames), borrow(f->varnames));
    change(ZELVO_ID(co_flags), steal(PyLong_FromLong(flags)));
    change(ZELVO_ID(co_name), borrow(f->code_name));
#if ZELVO_PY311_PLUS
    change(ZELVO_ID(co_qualname), borrow(f->code_qualname != nullptr ? f->code_qualname : f->code_name));
#endif
    py::object replace = attr(base, ZELVO_ID(replace));
    py::object no_arguments = steal(PyTuple_New(0));
    return steal(PyObject_Call(replace.ptr(), no_arguments.ptr(), changes.ptr()));
}

inline PyObject *code_of(Function *f) {
    if (f->code != nullptr) return f->code;
    PyObject *code = guard([&]() -> PyObject * { return plain_code(f).release().ptr(); });
    if (code == nullptr) return nullptr;
    if (f->code == nullptr) f->code = code;  // made once, whatever ran meanwhile
    else Py_DECREF(code);
    return f->code;
}

}  // namespace detail

// Makes the interpreter's type of our functions for this module, `<module>.function` (the
// start-up protocol calls it before the module body runs).
inline void make_function_type(py::handle module_name) {
    if (detail::function_module == nullptr) {
        py::object filename = format("<%U>", module_name.ptr());
        detail::function_module = Py_NewRef(module_name.ptr());
        detail::code_filename = filename.release().ptr();
    }
    if (function_type != nullptr) return;
    static std::string type_name;  // tp_name points into it for the life of the process
    type_name = std::string(PyUnicode_AsUTF8(module_name.ptr())) + ".function";
    PyType_Spec spec = detail::function_spec;
    spec.name = type_name.c_str();
    function_type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&spec)));
}

namespace detail {

// Everything a function object holds, gathered before the object is made.
struct FunctionParts {
    Entry entry = nullptr;
    py::object name, qualname, module, doc, globals;
    py::object code, code_name, code_qualname;  // the code may be null until asked for
    py::object defaults, kwdefaults, annotations;  // each may be null
    py::object owner, closure;                     // null for a plain function
    py::object varnames;
    Py_ssize_t argcount = 0, posonlyargcount = 0, kwonlyargcount = 0;
    bool varargs = false, varkeywords = false;
};

// A new function object of our type made of `parts`.
inline py::object new_function(FunctionParts parts) {
    auto *f = PyObject_GC_New(Function, function_type);
    if (f == nullptr) throw_python();
    f->vectorcall = function_vectorcall;
    f->entry = parts.entry;
    f->name = parts.name.release().ptr();
    f->qualname = parts.qualname.release().ptr();
    f->module = parts.module.release().ptr();
    f->doc = parts.doc.release().ptr();
    f->code = parts.code.release().ptr();
    f->code_name = parts.code_name.release().ptr();
    f->code_qualname = parts.code_qualname.release().ptr();
    f->globals = parts.globals.release().ptr();
    f->defaults = parts.defaults.release().ptr();
    f->kwdefaults = parts.kwdefaults.release().ptr();
    f->annotations = parts.annotations.release().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->owner = parts.owner.release().ptr();
    f->closure = parts.closure.release().ptr();
    f->varnames = parts.varnames.release().ptr();
    f->argcount = parts.argcount;
    f->posonlyargcount = parts.posonlyargcount;
    f->kwonlyargcount = parts.kwonlyargcount;
    f->nslots = parts.argcount + parts.kwonlyargcount + (parts.varargs ? 1 : 0) + (parts.varkeywords ? 1 : 0);
    f->varargs = parts.varargs;
    f->varkeywords = parts.varkeywords;
    f->simple = !parts.varargs && !parts.varkeywords && parts.kwonlyargcount == 0;
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject *>(f));
}

inline py::object borrow_or_null(PyObject *obj) { return obj != nullptr ? borrow(obj) : py::object(); }

// The parts of the function `p` as they stand now.
inline FunctionParts parts_of(const Function *p) {
    FunctionParts parts;
    parts.entry = p->entry;
    parts.name = borrow(p->name);
    parts.qualname = borrow(p->qualname);
    parts.module = borrow(p->module);
    parts.doc = borrow(p->doc);
    parts.code = borrow_or_null(p->code);
    parts.code_name = borrow_or_null(p->code_name);
    parts.code_qualname = borrow_or_null(p->code_qualname);
    parts.globals = borrow(p->globals);
    parts.defaults = borrow_or_null(p->defaults);
    parts.kwdefaults = borrow_or_null(p->kwdefaults);
    parts.annotations = borrow_or_null(p->annotations);
    parts.owner = borrow_or_null(p->owner);
    parts.closure = borrow_or_null(p->closure);
    parts.varnames = borrow(p->varnames);
    parts.argcount = p->argcount;
    parts.posonlyargcount = p->posonlyargcount;
    parts.kwonlyargcount = p->kwonlyargcount;
    parts.varargs = p->varargs;
    parts.varkeywords = p->varkeywords;
    return parts;
}

// The index in `varnames` (the code object's order: positional parameters, keyword-only
// parameters, `*args`, `**kwargs`) of the parameter bound to `slot` (declaration order).
inline Py_ssize_t varname_of_slot(const Function *f, Py_ssize_t slot) {
    if (slot < f->argcount || !f->varargs) return slot;
    if (slot == f->argcount) return f->argcount + f->kwonlyargcount;  // *args
    if (slot <= f->argcount + f->kwonlyargcount) return slot - 1;    // keyword-only
    return slot;                                                      // **kwargs
}

// Whether the names that the body of `F` reads by name are the names the compiler gave the slots.
template <class F> inline void check_parameter_names(py::handle function) {
    const Function *f = as_function(function.ptr());
    Py_ssize_t slot = 0;
    bool same = true;
    for_each_parameter(F::signature, [&](std::string_view name) {
        if (slot >= f->nslots) {
            same = false;
            return;
        }
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(f->varnames, varname_of_slot(f, slot++)), &size);
        if (text == nullptr) throw_python();
        same = same && std::string_view(text, static_cast<std::size_t>(size)) == name;
    });
    if (!same || slot != f->nslots)
        raise(PyExc_SystemError, "the parameters of %U are read unlike the signature %s", f->qualname, F::signature);
}

}  // namespace detail

// A function of this module from its signature, docstring and C++ body.  Its qualified name is
// its name; the class builder gives methods theirs.  A generator function's signature is always
// compiled, with a body that yields.
inline py::object make_function(const char *signature, const char *doc, Entry entry, bool generator = false) {
    if (detail::function_module == nullptr) raise(PyExc_SystemError, "the function type of this module is not made");
    PyObject *globals = PyModule_GetDict(module_object);
    detail::FunctionParts parts;
    detail::PlainSignature plain;
    if (!generator && detail::parse_plain(signature, globals, plain)) {
        // The varnames are the code object's: positional parameters, keyword-only ones, *args, **kwargs.
        const std::size_t count =
            plain.positional.size() + plain.kwonly.size() + !plain.varargs.empty() + !plain.varkeywords.empty();
        parts.varnames = steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
        Py_ssize_t i = 0;
        auto put = [&](std::string_view name) {
            PyTuple_SET_ITEM(parts.varnames.ptr(), i++, detail::interned(name).release().ptr());
        };
        for (std::string_view name : plain.positional) put(name);
        for (std::string_view name : plain.kwonly) put(name);
        if (!plain.varargs.empty()) put(plain.varargs);
        if (!plain.varkeywords.empty()) put(plain.varkeywords);
        parts.argcount = static_cast<Py_ssize_t>(plain.positional.size());
        parts.posonlyargcount = plain.posonly;
        parts.kwonlyargcount = static_cast<Py_ssize_t>(plain.kwonly.size());
        parts.varargs = !plain.varargs.empty();
        parts.varkeywords = !plain.varkeywords.empty();
        parts.code_name = detail::interned(plain.name);
        parts.name = parts.code_name;
        if (!plain.defaults.empty()) parts.defaults = tuple_from(plain.defaults);
        if (!plain.kwdefaults.empty()) {  // keyed by the interned names of the varnames
            parts.kwdefaults = new_dict();
            for (const auto &[name, value] : plain.kwdefaults) {
                const auto j = std::ranges::find(plain.kwonly, name) - plain.kwonly.begin();
                set_item(parts.kwdefaults, PyTuple_GET_ITEM(parts.varnames.ptr(), parts.argcount + j), value);
            }
        }
        if (plain.returns) {  // else made empty when first read, as for a def without annotations
            parts.annotations = new_dict();
            set_item(parts.annotations, ZELVO_ID(return), plain.returns);
        }
    } else {
        const std::string name = detail::name_of(signature);
        const std::string source = "def " + std::string(signature) + (generator ? ":\n    yield\n" : ":\n    pass\n");
        py::object code =
            steal(Py_CompileStringObject(source.c_str(), detail::code_filename, Py_file_input, nullptr, -1));
        py::object scratch = new_dict();
        steal(PyEval_EvalCode(code.ptr(), globals, scratch.ptr()));
        py::object def = get_item(scratch, str(name.c_str()));
        parts.code = attr(def, ZELVO_ID(__code__));
        parts.name = attr(def, ZELVO_ID(__name__));
        parts.defaults = detail::borrow_or_null(PyFunction_GetDefaults(def.ptr()));
        parts.kwdefaults = detail::borrow_or_null(PyFunction_GetKwDefaults(def.ptr()));
        parts.annotations = attr(def, ZELVO_ID(__annotations__));  // as the `def` made them
        parts.argcount = detail::code_count(parts.code, ZELVO_ID(co_argcount));
        parts.posonlyargcount = detail::code_count(parts.code, ZELVO_ID(co_posonlyargcount));
        parts.kwonlyargcount = detail::code_count(parts.code, ZELVO_ID(co_kwonlyargcount));
        const Py_ssize_t flags = detail::code_count(parts.code, ZELVO_ID(co_flags));
        parts.varargs = (flags & CO_VARARGS) != 0;
        parts.varkeywords = (flags & CO_VARKEYWORDS) != 0;
        const Py_ssize_t nslots =
            parts.argcount + parts.kwonlyargcount + (parts.varargs ? 1 : 0) + (parts.varkeywords ? 1 : 0);
        py::object all_names = attr(parts.code, ZELVO_ID(co_varnames));
        parts.varnames = steal(PyTuple_GetSlice(all_names.ptr(), 0, nslots));
    }

    parts.entry = entry;
    parts.qualname = parts.name;
    parts.code_qualname = parts.name;
    parts.module = borrow(detail::function_module);
    parts.doc = doc != nullptr ? str(doc) : borrow(Py_None);
    parts.globals = borrow(globals);
    return detail::new_function(std::move(parts));
}

template <class F> py::object make_function() {
    py::object function =
        make_function(F::signature, detail::doc_of<F>(), &detail::entry<F>, detail::is_generator<F>());
    if constexpr (std::is_same_v<decltype(&F::call), py::object (*)(ArgsOf<F>)>)
        detail::check_parameter_names<F>(function);
    return function;
}

// Whether `obj` is one of this module's functions.
inline bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type; }

// Gives one of our functions the qualified name that the compiler gives a `def` at its place
// ("Class.method", "outer.<locals>.inner"): its `__qualname__` and its code object's
// `co_qualname`, which tracebacks and profilers read.  (Setting `__qualname__` from Python
// afterwards leaves the code object as it is, as for a `def`.)
inline void set_qualname(py::handle function, py::handle qualname) {
    if (!is_function(function)) raise(PyExc_SystemError, "set_qualname() expects a function of this module");
    if (!PyUnicode_Check(qualname.ptr())) raise(PyExc_TypeError, "__qualname__ must be set to a string object");
    Function *f = as_function(function.ptr());
#if ZELVO_PY311_PLUS
    if (f->code != nullptr) {  // made already, by the compiler or by a reader: made again under this name
        py::object changes = new_dict();
        set_item(changes, ZELVO_ID(co_qualname), qualname);
        py::object replace = attr(f->code, ZELVO_ID(replace));
        py::object no_arguments = steal(PyTuple_New(0));
        py::object code = steal(PyObject_Call(replace.ptr(), no_arguments.ptr(), changes.ptr()));
        Py_SETREF(f->code, code.release().ptr());
    }
#endif
    Py_XSETREF(f->code_qualname, Py_NewRef(qualname.ptr()));
    Py_SETREF(f->qualname, Py_NewRef(qualname.ptr()));
}

// The prototype of a function that the body of another makes at each call, as a nested `def` is
// made anew at each call of its outer function: `F` under the qualified name the compiler gives
// the inner `def` ("enable_double_ctrl_c.<locals>.sigint_handler").  nested_function copies it.
template <class F> py::object make_nested_prototype(const char *qualname) {
    py::object function = make_function<F>();
    set_qualname(function, str(qualname));
    return function;
}

// A copy of `prototype` made at call time, carrying `closure` for its body (`Args::closure()`);
// every copy shares the prototype's names and code object, as the closures of one `def` do.
inline py::object nested_function(py::handle prototype, py::handle closure) {
    if (!is_function(prototype)) raise(PyExc_SystemError, "a prototype of a nested function expected");
    Function *p = as_function(prototype.ptr());
    check(detail::code_of(p));
    detail::FunctionParts parts = detail::parts_of(p);
    parts.closure = borrow(closure.ptr());
    if (p->annotations != nullptr) parts.annotations = steal(PyDict_Copy(p->annotations));  // its own dict
    return detail::new_function(std::move(parts));
}

}  // namespace zelvo
