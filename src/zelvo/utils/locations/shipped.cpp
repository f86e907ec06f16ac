// zelvo.utils.locations: what PyYAML shipped, the measure of whether a loader parses as PyYAML's own.
//
// The libyaml road gives what the pure-Python road gives only while everything the pure road reads
// is as PyYAML shipped it:
// - what a loader class finds under every name of PyYAML's reader, scanner, parser and composer
//   classes and under the methods of its resolver classes: the live class's own definition (the
//   loader's own node calls in the composer's place, with the composer's below them);
// - what those classes are, and what their methods find in their modules: the token, event, node
//   and mark classes and the helper classes with all their attributes, each function's code,
//   defaults and keyword defaults, each table's contents, the modules they use;
// - the node classes of libyaml's composer, which must be those of the pure composer.
// "As shipped" is measured against a copy of PyYAML's parsing modules executed afresh from
// PyYAML's own files, under a package name that nobody imports, so that a change made to PyYAML
// before this module was imported counts as much as one made after.  The copy is made the first
// time a loader asks (a few milliseconds, once); a PyYAML whose files cannot be executed again
// keeps every loader to the pure road.
//
// The full comparison runs again whenever something it looked at has changed since its verdict: a
// module's namespace or a class (their versions), a function's code, defaults or keyword defaults
// (the objects), or a table's contents (compared again every time: tables change in place).
#include "locations.hpp"

#include <array>
#include <set>
#include <utility>

namespace locations {

namespace {

// The package name of the copy: no module can have it, so the copy can never be imported by anyone
// else, nor take the place of anybody's module.
constexpr const char *copy_package = "<PyYAML as shipped>";

// The modules of the copy, and the classes whose names a loader class is measured by, in the
// safe loader's order; the resolver's classes by their methods only.
constexpr const char *copied_modules[] = {"reader", "scanner", "parser", "composer", "resolver"};
constexpr std::size_t parsing_module_count = 4;  // the first ones: every name of their namespaces counts

struct WatchedClass {
    std::size_t module;  // in copied_modules
    const char *name;
    bool methods_only;
};
constexpr WatchedClass watched_classes[] = {{0, "Reader", false},      {1, "Scanner", false},
                                            {2, "Parser", false},      {3, "Composer", false},
                                            {4, "Resolver", true},     {4, "BaseResolver", true}};

// The names of a module namespace that its code does not read as its own.
bool module_bookkeeping(py::handle name) {
    for (const char *own : {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                            "__builtins__"})
        if (PyUnicode_CompareWithASCIIString(name.ptr(), own) == 0) return true;
    return false;
}

bool is_dunder(py::handle name) {
    return zelvo::text_length(name) > 4 && zelvo::char_at(name, 0) == '_' && zelvo::char_at(name, 1) == '_';
}

// What the measure keeps for the life of the process.
struct Measure {
    bool tried = false;    // the copy was attempted
    bool loading = false;  // and is being made now
    zelvo::Held live;      // a tuple of PyYAML's live modules, in copied_modules' order
    zelvo::Held copy;      // the same modules of the copy
    zelvo::Held watched;   // a tuple of (name, live class that defines it, the loader's node call it is or -1)
    zelvo::Held names;     // a frozenset of those names
    zelvo::Held libyaml;   // yaml._yaml's namespace, when PyYAML has it
};

// Never destroyed: it holds references that outlive the interpreter's finalisation.
Measure &measure = *new Measure;

// Everything the last full comparison looked at, with what it found, and its verdict: while none of
// it has changed, the verdict stands.
struct Verdict {
    bool known = false;
    bool same = false;
    struct Versioned {
        py::object object;           // a namespace or a class
        unsigned long long version;  // its version then
    };
    struct FunctionState {
        py::object function, code, defaults, kwdefaults;
    };
    struct Table {
        py::object live, shipped;  // compared again when it may have changed:
        unsigned long long version;  // a dict's version then
        py::object items;            // a list's items then (a tuple)
        bool same;
    };
    std::vector<Versioned> namespaces, classes;
    std::vector<FunctionState> functions;
    std::vector<Table> tables;

    void clear() {
        known = false;
        namespaces.clear();
        classes.clear();
        functions.clear();
        tables.clear();
    }
};

Verdict &verdict = *new Verdict;

py::object held_or_null(PyObject *o) { return o != nullptr ? zelvo::borrow(o) : py::object(); }

// A class's version, given it when it has none yet (a look-up gives a class its version).
unsigned int class_version(PyTypeObject *type) {
    (void)zelvo::compat::type_lookup(type, ZELVO_ID(__init__));
    return zelvo::compat::type_version(type);
}

// The comparison of a live object with its counterpart in the copy, recording what it looks at when
// it keeps a verdict (see Verdict).
class Comparison {
public:
    explicit Comparison(Verdict *record) : record_(record) {}

    bool same(py::handle live, py::handle shipped) {
        if (live.ptr() == shipped.ptr()) return true;  // a standard module, a built-in, a shared constant
        if (!live || !shipped || Py_TYPE(live.ptr()) != Py_TYPE(shipped.ptr())) return false;
        if (!compared_.insert({live.ptr(), shipped.ptr()}).second) return true;  // met before, or being compared
        zelvo::RecursionGuard depth(zelvo::while_calling);
        PyObject *l = live.ptr();
        PyTypeObject *type = Py_TYPE(l);
        if (type == &PyFunction_Type) return same_function(live, shipped);
        if (PyType_Check(l)) return same_class(live, shipped);
        if (PyModule_CheckExact(l)) return same_module(live, shipped);
        if (type == &PyTuple_Type) return same_items(live, shipped);
        if (type == &PyList_Type || type == &PyDict_Type) {
            const bool result = type == &PyList_Type ? same_items(live, shipped) : same_entries(live, shipped);
            if (record_ != nullptr)
                record_->tables.push_back({zelvo::borrow(l), zelvo::borrow(shipped.ptr()),
                                           type == &PyDict_Type ? zelvo::compat::dict_version(l) : 0,
                                           type == &PyList_Type ? zelvo::steal(PyList_AsTuple(l)) : py::object(), result});
            return result;
        }
        if (type == &PyStaticMethod_Type || type == &PyClassMethod_Type)
            return same(zelvo::attr(live, ZELVO_ID(__func__)), zelvo::attr(shipped, ZELVO_ID(__func__)));
        if (type == &PyProperty_Type) {
            for (PyObject *part : {ZELVO_ID(fget), ZELVO_ID(fset), ZELVO_ID(fdel)})
                if (!same(zelvo::attr(live, part), zelvo::attr(shipped, part))) return false;
            return true;
        }
        if (type == &PyGetSetDescr_Type || type == &PyMemberDescr_Type)  // a class's __dict__ or __weakref__
            return zelvo::compare(zelvo::attr(live, ZELVO_ID(__name__)), zelvo::attr(shipped, ZELVO_ID(__name__)), Py_EQ);
        if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
            type == &PyBytes_Type || l == Py_None || is_pattern(type))
            return zelvo::compare(live, shipped, Py_EQ);
        return false;  // nothing else is expected there
    }

private:
    static bool is_pattern(PyTypeObject *type) {
        static PyObject *const pattern = zelvo::check(PyObject_GetAttrString(zelvo::import("re").ptr(), "Pattern"));
        return reinterpret_cast<PyObject *>(type) == pattern;
    }

    bool same_items(py::handle live, py::handle shipped) {
        const Py_ssize_t count = zelvo::size(shipped);
        if (zelvo::size(live) != count) return false;
        for (Py_ssize_t i = 0; i < count; ++i)
            if (!same(zelvo::item(live, i), zelvo::item(shipped, i))) return false;
        return true;
    }

    // Every entry of `shipped` in `live` (exact dicts both), and no other.
    bool same_entries(py::handle live, py::handle shipped) {
        if (zelvo::size(live) != zelvo::size(shipped)) return false;
        bool result = true;
        zelvo::for_each_item(shipped, [&](py::handle key, py::handle value) {
            if (!result) return;
            PyObject *found = PyDict_GetItemWithError(live.ptr(), key.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            result = found != nullptr && same(held_or_null(found), value);
        });
        return result;
    }

    // The live module that stands where the copy has `shipped`; `live` must be it.
    bool same_module(py::handle live, py::handle shipped) {
        zelvo::Tuple copies(measure.copy.get()), lives(measure.live.get());
        for (Py_ssize_t i = 0; i < copies.size(); ++i)
            if (copies[i].ptr() == shipped.ptr()) return lives[i].ptr() == live.ptr();
        return false;
    }

    // The live namespace that stands where the copy has the namespace `shipped`.
    static PyObject *live_namespace(PyObject *shipped) {
        zelvo::Tuple copies(measure.copy.get()), lives(measure.live.get());
        for (Py_ssize_t i = 0; i < copies.size(); ++i)
            if (PyModule_GetDict(copies[i].ptr()) == shipped) return PyModule_GetDict(lives[i].ptr());
        return nullptr;
    }

    // The same code, defaults and keyword defaults, no closure, and the globals of the module that
    // stands where the copy's function has its own.
    bool same_function(py::handle live, py::handle shipped) {
        PyObject *l = live.ptr(), *s = shipped.ptr();
        py::object code = held_or_null(PyFunction_GetCode(l));
        py::object defaults = held_or_null(PyFunction_GetDefaults(l));
        py::object kwdefaults = held_or_null(PyFunction_GetKwDefaults(l));
        if (record_ != nullptr) record_->functions.push_back({zelvo::borrow(l), code, defaults, kwdefaults});
        if (PyFunction_GetClosure(l) != nullptr || PyFunction_GetClosure(s) != nullptr) return false;
        PyObject *globals = live_namespace(PyFunction_GetGlobals(s));
        if (globals == nullptr || PyFunction_GetGlobals(l) != globals) return false;
        if (!code || !zelvo::compare(code, py::handle(PyFunction_GetCode(s)), Py_EQ)) return false;
        for (auto [mine, theirs] : {std::pair{defaults.ptr(), PyFunction_GetDefaults(s)},
                                   std::pair{kwdefaults.ptr(), PyFunction_GetKwDefaults(s)}}) {
            if ((mine == nullptr) != (theirs == nullptr)) return false;
            if (mine != nullptr && !same(held_or_null(mine), held_or_null(theirs))) return false;
        }
        return true;
    }

    // The module name a class of the copy has where PyYAML's own class has "yaml.<module>".
    static bool same_module_name(py::handle live, py::handle shipped) {
        if (!PyUnicode_Check(live.ptr()) || !PyUnicode_Check(shipped.ptr())) return false;
        py::object prefix = zelvo::str(copy_package);
        const Py_ssize_t length = zelvo::text_length(prefix);
        if (PyUnicode_Tailmatch(shipped.ptr(), prefix.ptr(), 0, length, -1) != 1) return zelvo::compare(live, shipped, Py_EQ);
        py::object rest = zelvo::steal(PyUnicode_Substring(shipped.ptr(), length, zelvo::text_length(shipped)));
        py::object expected = zelvo::steal(PyUnicode_FromFormat("yaml%U", rest.ptr()));
        return zelvo::compare(live, expected, Py_EQ);
    }

    // The same name, bases and metaclass, and the same attributes, each as shipped.
    bool same_class(py::handle live, py::handle shipped) {
        PyTypeObject *type = zelvo::as_type(live);
        if (record_ != nullptr) record_->classes.push_back({zelvo::borrow(live.ptr()), class_version(type)});
        for (PyObject *name : {ZELVO_ID(__name__), ZELVO_ID(__qualname__)})
            if (!zelvo::compare(zelvo::attr(live, name), zelvo::attr(shipped, name), Py_EQ)) return false;
        if (!same(zelvo::attr(live, ZELVO_ID(__bases__)), zelvo::attr(shipped, ZELVO_ID(__bases__)))) return false;
        py::object mine = zelvo::steal(zelvo::compat::type_dict(type));
        py::object theirs = zelvo::steal(zelvo::compat::type_dict(zelvo::as_type(shipped)));
        // copyreg notes a class's slots in it the first time one of its instances is copied.
        Py_ssize_t count = zelvo::size(mine);
        const int noted = PyDict_Contains(mine.ptr(), ZELVO_ID(__slotnames__));
        count -= zelvo::check_status(noted);
        if (count != zelvo::size(theirs)) return false;
        bool result = true;
        zelvo::for_each_item(theirs, [&](py::handle key, py::handle value) {
            if (!result) return;
            PyObject *found = PyDict_GetItemWithError(mine.ptr(), key.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            if (found == nullptr) {
                result = false;
            } else if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "__module__") == 0) {
                result = same_module_name(held_or_null(found), value);
            } else {
                result = same(held_or_null(found), value);
            }
        });
        return result;
    }

    Verdict *record_;
    std::set<std::pair<PyObject *, PyObject *>> compared_;  // the pairs stay alive while it runs
};

// Removes the copy's package and modules from the interpreter's module table.
class CopyPackage {
public:
    CopyPackage() {
        py::object package = zelvo::steal(PyModule_New(copy_package));
        py::object yaml = import("yaml");
        set_attr(package, ZELVO_ID(__path__), zelvo::list_copy(zelvo::attr(yaml, ZELVO_ID(__path__))));
        set_attr(package, ZELVO_ID(__package__), zelvo::str(copy_package));
        set_item(modules(), zelvo::str(copy_package), package);
    }
    ~CopyPackage() {
        zelvo::Caught pending;
        try {
            forget();
        } catch (const zelvo::PythonError &) {
            PyErr_Clear();
        }
        if (pending) pending.restore();
    }
    CopyPackage(const CopyPackage &) = delete;
    CopyPackage &operator=(const CopyPackage &) = delete;

private:
    static py::handle modules() { return PyImport_GetModuleDict(); }

    // Takes the package and every module below it out of the table.
    static void forget() {
        py::object names = zelvo::steal(PyDict_Keys(modules().ptr()));
        py::object prefix = zelvo::str(copy_package);
        const Py_ssize_t length = zelvo::text_length(prefix);
        for (Py_ssize_t i = 0; i < zelvo::size(names); ++i) {
            py::object name = zelvo::item(names, i);
            if (!PyUnicode_Check(name.ptr()) || PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, length, -1) != 1) continue;
            if (zelvo::text_length(name) != length && zelvo::char_at(name, length) != '.') continue;
            zelvo::check_status(PyDict_DelItem(modules().ptr(), name.ptr()));
        }
    }
};

// Adds to `live` and `copy` every other module of the copy in the module table, each with the
// PyYAML module of the same name.
bool add_imported_modules(py::handle live, py::handle copy) {
    py::object prefix = zelvo::steal(PyUnicode_FromFormat("%s.", copy_package));
    const Py_ssize_t length = zelvo::text_length(prefix);
    py::object names = zelvo::steal(PyDict_Keys(PyImport_GetModuleDict()));
    for (Py_ssize_t i = 0; i < zelvo::size(names); ++i) {
        py::object name = zelvo::item(names, i);
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, length, -1) != 1) continue;
        py::object shipped = zelvo::get_item(py::handle(PyImport_GetModuleDict()), name);
        if (zelvo::check_status(PySequence_Contains(copy.ptr(), shipped.ptr())) != 0) continue;
        py::object rest = zelvo::steal(PyUnicode_Substring(name.ptr(), length, zelvo::text_length(name)));
        py::object own = zelvo::steal(PyUnicode_FromFormat("yaml.%U", rest.ptr()));
        py::object module = py::reinterpret_steal<py::object>(PyImport_Import(own.ptr()));
        if (!module) {
            zelvo::expect_error(PyExc_Exception);
            return false;
        }
        zelvo::check_status(PyList_Append(live.ptr(), module.ptr()));
        zelvo::check_status(PyList_Append(copy.ptr(), shipped.ptr()));
    }
    return true;
}

// Makes the copy of PyYAML's parsing modules, once; false when PyYAML's files cannot give one.
bool make_copy() {
    if (measure.tried) return static_cast<bool>(measure.copy);
    if (measure.loading) return false;  // asked again while it is being made (another thread, an import hook)
    measure.loading = true;
    struct Done {
        ~Done() { measure.loading = false; }
    } done;
    py::object live = zelvo::new_list(), copy = zelvo::new_list();
    bool made = true;
    {
        CopyPackage package;
        for (const char *name : copied_modules) {
            py::object own = zelvo::steal(PyUnicode_FromFormat("yaml.%s", name));
            py::object copied = zelvo::steal(PyUnicode_FromFormat("%s.%s", copy_package, name));
            py::object module = zelvo::steal(PyImport_Import(own.ptr()));
            py::object shipped = py::reinterpret_steal<py::object>(PyImport_Import(copied.ptr()));
            if (!shipped) {
                zelvo::expect_error(PyExc_Exception);
                made = false;
                break;
            }
            zelvo::check_status(PyList_Append(live.ptr(), module.ptr()));
            zelvo::check_status(PyList_Append(copy.ptr(), shipped.ptr()));
        }
        // And the modules they import (errors, tokens, events, nodes), each with PyYAML's own.
        if (made) made = add_imported_modules(live, copy);
    }
    measure.tried = true;
    if (!made) return false;
    // The names a loader class is measured by: those of the copy's classes, each with the live
    // class that defines it.
    py::object watched = zelvo::new_list();
    py::object seen = new_dict();
    for (const WatchedClass &each : watched_classes) {
        py::object name = zelvo::str(each.name);
        py::object shipped = zelvo::attr(zelvo::item(copy, static_cast<Py_ssize_t>(each.module)), name.ptr());
        py::object owner = zelvo::attr(zelvo::item(live, static_cast<Py_ssize_t>(each.module)), name.ptr());
        if (zelvo::as_type(shipped) == nullptr || zelvo::as_type(owner) == nullptr) return false;
        py::object names = zelvo::steal(zelvo::compat::type_dict(zelvo::as_type(shipped)));
        for_each_item(names, [&](py::handle key, py::handle value) {
            if (!PyUnicode_CheckExact(key.ptr()) || is_dunder(key)) return;  // the constructor chain, the class machinery
            if (each.methods_only && !PyFunction_Check(value.ptr())) return;
            if (zelvo::check_status(PyDict_Contains(seen.ptr(), key.ptr())) != 0) return;
            set_item(seen, key, Py_True);
            Py_ssize_t call = -1;
            PyObject *const node_calls[] = {ZELVO_ID(check_node), ZELVO_ID(get_node), ZELVO_ID(get_single_node)};
            for (Py_ssize_t i = 0; i < 3; ++i)
                if (zelvo::compare(key, node_calls[i], Py_EQ)) call = i;
            zelvo::check_status(PyList_Append(watched.ptr(), zelvo::tuple_of(key, owner, zelvo::integer(call)).ptr()));
        });
    }
    measure.live.set(zelvo::steal(PyList_AsTuple(live.ptr())));
    measure.copy.set(zelvo::steal(PyList_AsTuple(copy.ptr())));
    measure.watched.set(zelvo::steal(PyList_AsTuple(watched.ptr())));
    measure.names.set(zelvo::steal(PyFrozenSet_New(seen.ptr())));
    if (state.libyaml_module) measure.libyaml.set(zelvo::attr(state.libyaml_module.get(), ZELVO_ID(__dict__)));
    return true;
}

// Whether a table may have changed since it was compared: a dict whose version has changed (or is
// not known), a list whose items are not the same objects.
bool table_changed(const Verdict::Table &table) {
    if (!table.items) {
        const unsigned long long version = zelvo::compat::dict_version(table.live.ptr());
        return version == 0 || version != table.version;
    }
    zelvo::Tuple then(table.items);
    if (zelvo::size(table.live) != then.size()) return true;
    for (Py_ssize_t i = 0; i < then.size(); ++i)
        if (zelvo::item(table.live, i).ptr() != then[i].ptr()) return true;
    return false;
}

// Whether nothing that the last verdict looked at has changed.
bool verdict_stands() {
    if (!verdict.known) return false;
    for (const Verdict::Versioned &each : verdict.namespaces) {
        const unsigned long long version = zelvo::compat::dict_version(each.object.ptr());
        if (version == 0 || version != each.version) return false;
    }
    for (const Verdict::Versioned &each : verdict.classes) {
        const unsigned int version = class_version(zelvo::as_type(each.object));
        if (version == 0 || version != each.version) return false;
    }
    for (const Verdict::FunctionState &each : verdict.functions) {
        PyObject *f = each.function.ptr();
        if (PyFunction_GetCode(f) != each.code.ptr() || PyFunction_GetDefaults(f) != each.defaults.ptr() ||
            PyFunction_GetKwDefaults(f) != each.kwdefaults.ptr())
            return false;
    }
    for (const Verdict::Table &table : verdict.tables)
        if (table_changed(table) && Comparison(nullptr).same(table.live, table.shipped) != table.same) return false;
    return true;
}

// The node classes of libyaml's composer must be the pure composer's: the resolver is asked about
// the node kinds by their classes.
bool libyaml_nodes_are_the_composers(py::handle composer_namespace) {
    if (!measure.libyaml) return true;
    for (PyObject *name : {ZELVO_ID(ScalarNode), ZELVO_ID(SequenceNode), ZELVO_ID(MappingNode)}) {
        PyObject *theirs = PyDict_GetItemWithError(measure.libyaml.ptr(), name);
        if (theirs == nullptr && PyErr_Occurred()) zelvo::throw_python();
        PyObject *ours = PyDict_GetItemWithError(composer_namespace.ptr(), name);
        if (ours == nullptr && PyErr_Occurred()) zelvo::throw_python();
        if (theirs == nullptr || theirs != ours) return false;
    }
    return true;
}

// The full comparison: every name of the parsing modules' namespaces and every method of the
// resolver's classes as shipped, and libyaml's node classes the composer's.
bool compare_with_the_copy() {
    verdict.clear();
    Comparison comparison(&verdict);
    zelvo::Tuple lives(measure.live.get()), copies(measure.copy.get());
    bool same = true;
    for (std::size_t i = 0; same && i < parsing_module_count; ++i) {
        py::object live_namespace = zelvo::attr(lives[static_cast<Py_ssize_t>(i)], ZELVO_ID(__dict__));
        py::object shipped_namespace = zelvo::attr(copies[static_cast<Py_ssize_t>(i)], ZELVO_ID(__dict__));
        verdict.namespaces.push_back({live_namespace, zelvo::compat::dict_version(live_namespace.ptr())});
        for_each_item(shipped_namespace, [&](py::handle name, py::handle value) {
            if (!same || module_bookkeeping(name)) return;
            PyObject *found = PyDict_GetItemWithError(live_namespace.ptr(), name.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            same = found != nullptr && comparison.same(held_or_null(found), value);
        });
    }
    for (const WatchedClass &each : watched_classes) {
        if (!same || !each.methods_only) continue;
        py::object live = zelvo::attr(lives[static_cast<Py_ssize_t>(each.module)], zelvo::intern(each.name));
        py::object shipped = zelvo::attr(copies[static_cast<Py_ssize_t>(each.module)], zelvo::intern(each.name));
        if (zelvo::as_type(live) == nullptr) {
            same = false;
            break;
        }
        verdict.classes.push_back({live, class_version(zelvo::as_type(live))});
        py::object mine = zelvo::steal(zelvo::compat::type_dict(zelvo::as_type(live)));
        py::object theirs = zelvo::steal(zelvo::compat::type_dict(zelvo::as_type(shipped)));
        for_each_item(theirs, [&](py::handle name, py::handle value) {
            if (!same || !PyFunction_Check(value.ptr())) return;
            PyObject *found = PyDict_GetItemWithError(mine.ptr(), name.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            same = found != nullptr && comparison.same(held_or_null(found), value);
        });
    }
    if (same && measure.libyaml) {
        verdict.namespaces.push_back({zelvo::borrow(measure.libyaml.ptr()), zelvo::compat::dict_version(measure.libyaml.ptr())});
        same = libyaml_nodes_are_the_composers(zelvo::attr(lives[3], ZELVO_ID(__dict__)));
    }
    verdict.same = same;
    verdict.known = true;
    return same;
}

// Whether PyYAML is as shipped; `unchanged` tells whether the verdict is the one given last time.
bool pyyaml_as_shipped(bool &unchanged) {
    unchanged = false;
    if (!make_copy()) return false;
    if (verdict_stands()) {
        unchanged = true;
        return verdict.same;
    }
    return compare_with_the_copy();
}

// What the class `type` finds under `name` below LocSafeLoader in its method resolution order.
PyObject *found_below_ours(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return nullptr;
    bool below = false;
    for (py::handle cls : zelvo::Tuple(mro)) {
        if (!below) {
            below = cls.ptr() == state.loader_class.ptr();
            continue;
        }
        PyTypeObject *each = zelvo::as_type(cls);
        if (each == nullptr) return nullptr;
        py::object names = zelvo::steal(zelvo::compat::type_dict(each));
        PyObject *found = PyDict_GetItemWithError(names.ptr(), name);
        if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
        if (found != nullptr) return found;
    }
    return nullptr;
}

// Whether the class finds PyYAML's live definition under every watched name (its own node calls
// for the composer's, which it must find below them).
bool class_finds_pyyaml(PyTypeObject *type) {
    zelvo::Tuple ours(state.node_calls.get());
    for (py::handle entry : zelvo::Tuple(measure.watched.get())) {
        zelvo::Tuple watched(entry);
        PyObject *name = watched[0].ptr();
        PyObject *found = zelvo::compat::type_lookup(type, name);
        if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
        py::object expected = held_or_null(zelvo::compat::type_lookup(zelvo::as_type(watched[1]), name));
        if (!expected) {
            if (PyErr_Occurred()) zelvo::throw_python();
            return false;
        }
        const long call = PyLong_AsLong(watched[2].ptr());
        if (call < 0) {
            if (found != expected.ptr()) return false;
        } else if (found != ours[call].ptr() || found_below_ours(type, name) != expected.ptr()) {
            return false;
        }
    }
    return true;
}

// The verdicts on the last loader classes looked at, while neither they (their versions, which
// change with any of their bases) nor PyYAML's classes have changed.
struct ClassVerdict {
    PyTypeObject *type = nullptr;  // held by `held`
    py::object held;
    unsigned int version = 0;
    bool same = false;
};

ClassVerdict &remembered(PyTypeObject *type) {
    static auto &verdicts = *new std::array<ClassVerdict, 4>();  // never destroyed: it holds references
    static std::size_t next = 0;
    for (ClassVerdict &each : verdicts)
        if (each.type == type) return each;
    ClassVerdict &slot = verdicts[next++ % verdicts.size()];
    slot = ClassVerdict{type, zelvo::borrow(reinterpret_cast<PyObject *>(type)), 0, false};
    return slot;
}

bool class_verdict(PyTypeObject *type, bool pyyaml_unchanged) {
    ClassVerdict &verdict = remembered(type);
    const unsigned int version = class_version(type);
    if (pyyaml_unchanged && version != 0 && version == verdict.version) return verdict.same;
    verdict.same = class_finds_pyyaml(type);
    verdict.version = version == class_version(type) ? version : 0;
    return verdict.same;
}

}  // namespace

bool parses_as_shipped(py::handle loader) {
    py::object instance_dict = optional_attr(loader, ZELVO_ID(__dict__));
    bool unchanged = false;
    if (!instance_dict || !PyDict_Check(instance_dict.ptr()) || !pyyaml_as_shipped(unchanged)) return false;
    bool holds_a_name = false;
    for_each_item(instance_dict, [&](py::handle name, py::handle) {
        holds_a_name = holds_a_name || zelvo::check_status(PySet_Contains(measure.names.ptr(), name.ptr())) != 0;
    });
    return !holds_a_name && class_verdict(Py_TYPE(loader.ptr()), unchanged);
}

py::object reader_mark_class() {
    if (!measure.live) return {};
    return zelvo::attr(zelvo::item(measure.live.get(), 0), ZELVO_ID(Mark));
}

py::object parser_first_state() {
    if (!measure.live) return {};
    return zelvo::attr(zelvo::attr(zelvo::item(measure.live.get(), 2), ZELVO_ID(Parser)), ZELVO_ID(parse_stream_start));
}

}  // namespace locations
