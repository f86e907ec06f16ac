// zelvo.utils.stravex: defaults and fall-backs, the completion of the data at the outermost call.
//
// `Default` carries a value for a key the data lacks (and for a present `None`); `Fallback` names
// another key of the data whose value a missing key takes.  `Schema.apply_defaults` and
// `Schema.apply_fallback` work on the flat leaf lists of `ListDict`: a schema key path stands for
// the concrete key paths of the data (an `Optional` key for its key, a key schema such as `Any` for
// each data key it takes at that depth), and such a path is present when a key path of the data
// runs through it.  The schema's text keys are patterns that must match a whole data key; the
// data's keys, and the keys inside a default's own value, are only ever literal keys.
#include "stravex.hpp"

#include <unordered_set>
#include <utility>

namespace stravex {

namespace {

// ---- Concrete key paths ----

// One position of a concrete key path: the key, and whether it is a literal key (of the data, or
// inside a default's value) or a schema key (whose text may be a pattern).
struct Step {
    py::object key;
    bool literal;
    bool pattern = false;  // a schema text that a regular expression reads as more than itself
};
using Concrete = std::vector<Step>;

// Whether a schema key stands for data keys rather than being one: a schema object, a type or
// another callable.
bool is_key_schema(py::handle key) {
    return is_instance(key, bound(Name::schema)) || PyType_Check(key.ptr()) || PyCallable_Check(key.ptr());
}

// ---- Mappings ----

// What collections.abc.Mapping says of the builtin types met, kept while no abstract base class has
// registered a class since (abc's cache token tells).  Builtin types live as long as the process.
struct MappingTypes {
    PyObject *token = nullptr;  // a strong reference, kept for the life of the process
    std::vector<std::pair<PyTypeObject *, bool>> known;
};

MappingTypes mapping_types;

// Starts an operation that tests values against Mapping: what is known stays while the token does.
void check_mapping_token() {
    py::object token = zelvo::call(state.abc_token.get());
    if (mapping_types.token != nullptr && zelvo::compare(token, mapping_types.token, Py_EQ)) return;
    Py_XSETREF(mapping_types.token, token.release().ptr());
    mapping_types.known.clear();
}

// isinstance(value, collections.abc.Mapping).
bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;  // dict is a registered mapping, and so its subclasses
    PyTypeObject *type = Py_TYPE(value.ptr());
    const bool builtin = !(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE);
    if (builtin)
        for (const auto &[known, answer] : mapping_types.known)
            if (known == type) return answer;
    const bool answer = zelvo::isinstance(value, state.mapping.get());
    if (builtin && mapping_types.token != nullptr && mapping_types.known.size() < 64)
        mapping_types.known.emplace_back(type, answer);
    return answer;
}

// Whether a value is a mapping that the data's key paths go on through: a non-empty mapping, as
// ListDict descends it.
bool is_branch(py::handle value) {
    if (PyDict_CheckExact(value.ptr())) return zelvo::size(value) > 0;
    return is_mapping(value) && zelvo::truth(value);
}

// The data as the tree of its key paths: a key path of the data runs through a concrete path when
// walking the data by the path's steps reaches a value (mappings are walked, as ListDict lists
// them; anything else ends a key path).  Nothing is built: the data is walked as it stands.
class DataTree {
public:
    explicit DataTree(py::handle data) : root_(zelvo::borrow(data.ptr())) {}

    // The value the walk starts from: null where the data is None, which no key path runs through.
    py::handle root() const { return root_.is_none() ? py::handle() : py::handle(root_); }

    // Where the steps of a concrete path from `start` on lead from `node` (the value that the steps
    // before `start` reached): the data's keys taken on the way and the value reached.
    struct Reached {
        Concrete keys;
        py::object value;
    };

    static std::vector<Reached> walk(py::handle node, const Concrete &concrete, std::size_t start) {
        std::vector<Reached> current;
        current.push_back({Concrete{}, zelvo::borrow(node.ptr())});
        for (std::size_t i = start; i < concrete.size() && !current.empty(); ++i) {
            std::vector<Reached> next;
            for (const Reached &at : current)
                step(at.value, concrete[i], [&](py::handle key, py::object value) {
                    Reached into{at.keys, std::move(value)};
                    into.keys.push_back({zelvo::borrow(key.ptr()), true});
                    next.push_back(std::move(into));
                });
            current = std::move(next);
        }
        return current;
    }

    // What the data holds at a concrete path: whether a key path of the data runs through it (is
    // it, or lies below it), and whether a value that is neither a mapping nor None stands on the
    // way (adding a value there would replace it, and the data's own error would be lost).
    struct Probe {
        bool present = false;
        bool blocked = false;
    };

    Probe probe(const Concrete &concrete) const {
        if (root_.is_none()) return {};
        std::vector<py::object> current{root_};
        for (std::size_t i = 0; i < concrete.size() && !current.empty(); ++i) {
            std::vector<py::object> next;
            for (const py::object &value : current)
                step(value, concrete[i], [&](py::handle, py::object reached) { next.push_back(std::move(reached)); });
            if (i + 1 < concrete.size())
                for (const py::object &value : next)
                    if (!value.is_none() && !is_mapping(value)) return {false, true};
            current = std::move(next);
        }
        return {!current.empty(), false};
    }

private:
    // The keys of `value` that a step takes, with their values: the data's key equal to the step,
    // and, for a schema text, every other key that the text matches whole.
    template <class Take> static void step(py::handle value, const Step &step, Take &&take) {
        if (!is_branch(value)) return;
        bool equal = false;
        if (PyObject_Hash(step.key.ptr()) == -1) {
            zelvo::expect_error(PyExc_TypeError);  // an unhashable key is no key of the data
        } else if (zelvo::contains(value, step.key)) {
            equal = true;
            take(step.key, zelvo::get_item(value, step.key));
        }
        if (!step.pattern) return;
        zelvo::for_each(value, [&](py::handle key) {
            if (equal && zelvo::compare(key, step.key, Py_EQ)) return;
            if (key_stands_for(step.key, key)) take(key, zelvo::get_item(value, key));
        });
    }

    py::object root_;
};

// Whether a key schema takes a data key (validation of the key against it passes).
bool takes(py::handle key_schema, py::handle key) {
    if (is_instance(key_schema, bound(Name::any))) return true;
    const Walk walk{Py_None, Py_True};
    KeyPath at(zelvo::new_list());
    Mismatch mismatch;
    try {
        return static_cast<bool>(
            check_nested(walk, schema_is_ours(), key_schema, at, key, errors_are_ours() ? &mismatch : nullptr));
    } catch (const zelvo::PythonError &) {
        zelvo::expect_error(state.schema_error.get().ptr());
        return false;
    }
}

// The concrete key paths that a key path stands for, given the data: its items before
// `literal_from` are schema keys, the others literal keys.  The items from `position` on are added
// to `path`, whose first `walked` steps lead to the value `node` of the data (null for no data); a
// key schema takes the keys of the values that the steps after those lead to, so that each step is
// walked once whatever the depth.
void expand(const zelvo::Tuple &items, Py_ssize_t position, Py_ssize_t literal_from, Concrete &path,
            std::size_t walked, py::handle node, std::vector<Concrete> &out) {
    for (; position < items.size(); ++position) {
        if (position >= literal_from) {
            path.push_back({zelvo::borrow(items[position].ptr()), true});
            continue;
        }
        py::object item = unwrapped(items[position], bound(Name::optional));
        if (!is_key_schema(item)) {
            const bool pattern = PyUnicode_CheckExact(item.ptr()) && has_pattern_characters(item);
            path.push_back({std::move(item), false, pattern});
            continue;
        }
        // Each key that the data holds at this depth below the path and that the key schema takes,
        // in the data's order.  The data's own keys replace the steps walked here: a pattern among
        // them stood for the key it matched.
        zelvo::RecursionGuard level(zelvo::while_calling);
        if (!node) return;
        const Concrete pending(path.begin() + static_cast<std::ptrdiff_t>(walked), path.end());
        for (const DataTree::Reached &at : DataTree::walk(node, pending, 0)) {
            if (!is_branch(at.value)) continue;
            zelvo::for_each(at.value, [&](py::handle key) {
                if (!takes(item, key)) return;
                path.erase(path.begin() + static_cast<std::ptrdiff_t>(walked), path.end());
                path.insert(path.end(), at.keys.begin(), at.keys.end());
                path.push_back({zelvo::borrow(key.ptr()), true});
                expand(items, position + 1, literal_from, path, path.size() - 1, at.value, out);
            });
        }
        return;
    }
    out.push_back(path);
}

std::vector<Concrete> concrete_paths(py::handle key_path, Py_ssize_t literal_from, const DataTree &data) {
    std::vector<Concrete> out;
    Concrete path;
    expand(zelvo::Tuple(key_path), 0, literal_from, path, 0, data.root(), out);
    return out;
}

py::object tuple_of_steps(const Concrete &concrete) {
    std::vector<py::object> keys;
    keys.reserve(concrete.size());
    for (const Step &step : concrete) keys.push_back(step.key);
    return zelvo::tuple_from(keys);
}

// A fresh copy of a default for the data it goes into.  Values of the builtin atomic types are
// their own copies; an object that cannot be copied (a lock, an open file, a generator) is handed
// out itself.
py::object fresh_copy(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (value.is_none() || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
        type == &PyUnicode_Type || type == &PyBytes_Type)
        return zelvo::borrow(value.ptr());
    if (py::object copied = zelvo::try_call(state.deepcopy.get(), value)) return copied;
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(state.copy_error.ptr()))
        zelvo::throw_python();
    PyErr_Clear();
    return zelvo::borrow(value.ptr());
}

// ---- Leaves ----

// The leaves of a mapping as ListDict lists them: one entry (key path, value) per value that is not
// a non-empty mapping, nested mappings descended in their own order.
using Entries = std::vector<std::pair<py::object, py::object>>;

// Lists the leaves below `mapping` into `out`; false when a mapping contains itself (the mappings
// on the way down are `active`), which ListDict refuses.
bool collect_leaves(py::handle mapping, std::vector<py::object> &path, std::unordered_set<PyObject *> &active,
                    Entries &out) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    if (!active.insert(mapping.ptr()).second) return false;
    bool listed = true;
    path.emplace_back();
    zelvo::for_each_item(mapping, [&](py::handle key, py::handle value) {
        if (!listed) return;
        path.back() = zelvo::borrow(key.ptr());
        if (is_branch(value)) {
            listed = collect_leaves(value, path, active, out);
        } else {
            out.emplace_back(zelvo::tuple_from(path), zelvo::borrow(value.ptr()));
        }
    });
    path.pop_back();
    active.erase(mapping.ptr());
    return listed;
}

// Whether the module-level `ListDict` is the package's own class: its entries may then be listed
// and rebuilt here exactly as that class lists and rebuilds them.
bool list_dict_is_ours(py::handle cls) { return state.list_dict && cls.ptr() == state.list_dict.ptr(); }

// The entries of a mapping, as the module-level ListDict lists them.  An argument that the
// package's own class refuses is handed to it, so that it says why.
Entries leaves_of(py::handle mapping) {
    Entries entries;
    py::object cls = zelvo::global(ZELVO_ID(ListDict));
    if (list_dict_is_ours(cls) && is_mapping(mapping)) {
        std::vector<py::object> path;
        std::unordered_set<PyObject *> active;
        if (collect_leaves(mapping, path, active, entries)) return entries;
        entries.clear();
    }
    zelvo::for_each(zelvo::call(cls, mapping), [&](py::handle entry) {
        entries.emplace_back(zelvo::get_item(entry, zelvo::integer(0)), zelvo::get_item(entry, zelvo::integer(1)));
    });
    return entries;
}

// The leaves of the data being completed, and what is added to them.  While the module-level
// `ListDict` is the package's own class, the rebuilt tree is made as that class rebuilds it, at once:
// a new dict for every non-empty mapping of the data, its other values kept, and every entry added
// set at its key path in the same way.  Any other ListDict is used through its methods.
class Leaves {
public:
    // The leaves of `data`: `ListDict(data)`.
    explicit Leaves(py::handle data) : Leaves(data, true) {}

    // No leaves: `ListDict()`.
    static Leaves none() { return Leaves(Py_None, false); }

    // Adds an entry after the others: in the rebuilt tree, its value at its key path, with a new dict
    // for every key on the way that holds no dict made here (a leaf of the data is replaced).
    void append(py::handle key_path, py::handle value) {
        if (!own_) {
            zelvo::call_method(list_dict_, ZELVO_ID(append), zelvo::tuple_of(key_path, value));
            return;
        }
        const zelvo::Tuple path(key_path);
        if (path.empty()) zelvo::raise(PyExc_ValueError, "a ListDict key path needs at least one key");
        py::object node = root_;
        for (Py_ssize_t i = 0; i + 1 < path.size(); ++i) {
            PyObject *child = PyDict_GetItemWithError(node.ptr(), path[i].ptr());
            if (child == nullptr && PyErr_Occurred()) zelvo::throw_python();
            if (child == nullptr || !built_.contains(child)) {
                py::object fresh = zelvo::new_dict();
                zelvo::set_item(node, path[i], fresh);
                built_.insert(fresh.ptr());  // held by its parent
                node = std::move(fresh);
            } else {
                node = zelvo::borrow(child);
            }
        }
        zelvo::set_item(node, path[path.size() - 1], value);
    }

    // The value of the data's leaf whose key path equals `target` (among the leaves the data had, not
    // the entries added), or null.
    py::object find(py::handle target) const {
        if (!own_) return find_listed(target);
        if (!PyTuple_CheckExact(target.ptr())) {
            // Another kind of key path is compared with each leaf's, as the list of them would be searched.
            for (const auto &[keys, value] : leaves_of(data_))
                if (zelvo::compare(keys, target, Py_EQ)) return value;
            return {};
        }
        const zelvo::Tuple path(target);
        if (path.empty() || data_.is_none()) return {};
        py::object node = data_;
        for (py::handle key : path) {
            if (!is_branch(node) || PyObject_Hash(key.ptr()) == -1 || !zelvo::contains(node, key)) {
                if (PyErr_Occurred()) zelvo::expect_error(PyExc_TypeError);  // an unhashable key is no key
                return {};
            }
            node = zelvo::get_item(node, key);
        }
        return is_branch(node) ? py::object() : node;
    }

    // The new nested dict of every leaf and every entry added (made once, at the end).
    py::object reconstruct() const {
        if (!own_) return zelvo::call_method(list_dict_, ZELVO_ID(reconstruct));
        return root_;
    }

private:
    Leaves(py::handle data, bool list) : data_(zelvo::borrow(data.ptr())) {
        py::object cls = zelvo::global(ZELVO_ID(ListDict));
        own_ = list_dict_is_ours(cls);
        if (own_) {
            root_ = zelvo::new_dict();
            built_.insert(root_.ptr());
            if (!list || data.is_none()) return;
            std::unordered_set<PyObject *> active;
            if (is_mapping(data) && copy_branch(data, root_, active)) return;
            // An argument that the package's own class refuses: it says why.
            own_ = false;
            built_.clear();
        }
        list_dict_ = list ? zelvo::call(cls, data) : zelvo::call(cls);
    }

    // Copies the keys and values of `mapping` into the new dict `into`, a new dict for every non-empty
    // mapping among them; false when a mapping contains itself (the mappings on the way are `active`).
    bool copy_branch(py::handle mapping, py::handle into, std::unordered_set<PyObject *> &active) {
        zelvo::RecursionGuard level(zelvo::while_calling);
        if (!active.insert(mapping.ptr()).second) return false;
        bool copied = true;
        zelvo::for_each_item(mapping, [&](py::handle key, py::handle value) {
            if (!copied) return;
            if (!is_branch(value)) {
                zelvo::set_item(into, key, value);
                return;
            }
            py::object branch = zelvo::new_dict();
            zelvo::set_item(into, key, branch);
            built_.insert(branch.ptr());  // held by its parent
            copied = copy_branch(value, branch, active);
        });
        active.erase(mapping.ptr());
        return copied;
    }

    // find() through the caller's ListDict: the first entry whose key path equals the target.
    py::object find_listed(py::handle target) const {
        if (!positions_) {
            positions_ = zelvo::new_dict();
            Py_ssize_t position = 0;
            zelvo::for_each(list_dict_, [&](py::handle item) {
                py::object keys = zelvo::get_item(item, zelvo::integer(0));
                if (PyObject_Hash(keys.ptr()) == -1) {
                    zelvo::expect_error(PyExc_TypeError);
                } else if (!zelvo::contains(positions_, keys)) {
                    zelvo::set_item(positions_, keys, zelvo::integer(position));
                }
                ++position;
            });
        }
        if (PyObject_Hash(target.ptr()) == -1) {
            zelvo::expect_error(PyExc_TypeError);
            return {};
        }
        PyObject *position = PyDict_GetItemWithError(positions_.ptr(), target.ptr());
        if (position == nullptr) {
            if (PyErr_Occurred()) zelvo::throw_python();
            return {};
        }
        return zelvo::get_item(zelvo::get_item(list_dict_, position), zelvo::integer(1));
    }

    bool own_ = false;
    py::object data_;
    py::object root_;                        // the rebuilt tree
    std::unordered_set<PyObject *> built_;   // its dicts: the only ones written into
    py::object list_dict_;                   // a caller's ListDict
    mutable py::object positions_;           // the first entry of each of its key paths
};

}  // namespace

// ---- Defaults ----

namespace {

// The entries of ListDict(schema) whose value is an instance of the module-level class `name`.
Entries schema_leaves(py::handle schema, PyObject *name) {
    Entries found;
    py::object cls = zelvo::global(name);
    for (auto &[key_path, value] : leaves_of(schema))
        if (zelvo::isinstance(value, cls)) found.emplace_back(std::move(key_path), std::move(value));
    return found;
}

bool is_dict_schema(py::handle schema_type) { return type_is_subclass(schema_type, zelvo::type_handle(&PyDict_Type)); }

// A new nested dict of the entries, rebuilt by the module-level ListDict.
py::object reconstruct(const Entries &entries) {
    Leaves found = Leaves::none();
    for (const auto &[key_path, value] : entries) found.append(key_path, value);
    return found.reconstruct();
}

// One default to apply: its key path (items before `literal_from` are schema keys, the others
// literal keys) and its value, copied afresh wherever it goes.
struct Pending {
    py::object key_path;
    Py_ssize_t literal_from;
    py::object value;
};

// The defaults of a dict schema, as `collect_defaults` finds them: each at the key path of its
// `Default`, whose keys are all schema keys.  The value of a `Default` whose `validate` is our own
// is its `default` itself (the copy that `validate(None)` would make is made where it is placed).
std::vector<Pending> dict_defaults(py::handle schema) {
    std::vector<Pending> pending;
    for (auto &[key_path, found] : schema_leaves(schema, ZELVO_ID(Default))) {
        py::object value = finds_own_method(found, ZELVO_ID(validate), state.default_validate.get())
                               ? zelvo::attr(found, ZELVO_ID(default))
                               : zelvo::call_method(found, ZELVO_ID(validate), Py_None);
        const Py_ssize_t length = zelvo::size(key_path);
        pending.push_back({std::move(key_path), length, std::move(value)});
    }
    return pending;
}

// Adds the defaults that the data lacks to its leaves.  Presence is decided against the data that
// came in; a value of the data is never replaced.  A default mapping whose key the data holds as a
// mapping fills it leaf by leaf.
py::object complete(py::handle data, const std::vector<Pending> &pending) {
    Leaves completed(data);
    const DataTree index(data);
    for (const Pending &entry : pending) {
        for (const Concrete &at : concrete_paths(entry.key_path, entry.literal_from, index)) {
            const DataTree::Probe found = index.probe(at);
            if (found.blocked) continue;
            if (!found.present) {
                completed.append(tuple_of_steps(at), fresh_copy(entry.value));
                continue;
            }
            if (!is_branch(entry.value)) continue;
            for (const auto &[leaf_path, leaf] : leaves_of(entry.value)) {
                Concrete below = at;
                for (py::handle key : zelvo::Tuple(leaf_path)) below.push_back({zelvo::borrow(key.ptr()), true});
                const DataTree::Probe leaf_found = index.probe(below);
                if (!leaf_found.present && !leaf_found.blocked)
                    completed.append(tuple_of_steps(below), fresh_copy(leaf));
            }
        }
    }
    return completed.reconstruct();
}

// The defaults at their plain keys, for no data: a key schema has no data key to stand for.
py::object defaults_alone(const std::vector<Pending> &pending) {
    Leaves found = Leaves::none();
    const DataTree nothing(Py_None);
    for (const Pending &entry : pending)
        for (const Concrete &at : concrete_paths(entry.key_path, entry.literal_from, nothing))
            found.append(tuple_of_steps(at), fresh_copy(entry.value));
    return found.reconstruct();
}

// The defaults that a caller's `collect_defaults` gave: the leaves of the mapping, at key paths
// of schema keys for a dict schema, of literal keys otherwise.
std::vector<Pending> collected_entries(py::handle collected, bool dict_schema) {
    std::vector<Pending> pending;
    for (auto &[key_path, value] : leaves_of(collected)) {
        const Py_ssize_t literal_from = dict_schema ? zelvo::size(key_path) : 0;
        pending.push_back({std::move(key_path), literal_from, std::move(value)});
    }
    return pending;
}

}  // namespace

py::object collect_defaults(py::handle self) {
    check_mapping_token();
    py::object schema = zelvo::attr(self, ZELVO_ID(schema));
    py::object schema_type = zelvo::attr(self, ZELVO_ID(schemaType));
    if (is_dict_schema(schema_type)) {
        Entries found = schema_leaves(schema, ZELVO_ID(Default));
        for (auto &[key_path, value] : found) value = zelvo::call_method(value, ZELVO_ID(validate), Py_None);
        return reconstruct(found);
    }
    if (type_is_subclass(schema_type, zelvo::global(ZELVO_ID(Default))))
        return zelvo::call_method(schema, ZELVO_ID(validate), Py_None);
    return zelvo::none();
}

py::object apply_defaults(py::handle self, py::handle data) {
    check_mapping_token();
    if (!finds_own_method(self, ZELVO_ID(collect_defaults), state.schema_collect_defaults.get())) {
        // A caller's collect_defaults: its result is all there is to go by.
        py::object collected = zelvo::call_method(self, ZELVO_ID(collect_defaults));
        if (data.is_none()) return collected;
        if (!PyDict_Check(collected.ptr()) || zelvo::size(collected) == 0) return zelvo::borrow(data.ptr());
        return complete(data, collected_entries(collected, is_dict_schema(zelvo::attr(self, ZELVO_ID(schemaType)))));
    }
    py::object schema = zelvo::attr(self, ZELVO_ID(schema));
    py::object schema_type = zelvo::attr(self, ZELVO_ID(schemaType));
    if (is_dict_schema(schema_type)) {
        std::vector<Pending> pending = dict_defaults(schema);
        if (data.is_none()) return defaults_alone(pending);
        if (pending.empty()) return zelvo::borrow(data.ptr());
        return complete(data, pending);
    }
    if (!type_is_subclass(schema_type, zelvo::global(ZELVO_ID(Default)))) return zelvo::borrow(data.ptr());
    // A Default as the whole schema: its value's keys are data keys.
    py::object value = zelvo::call_method(schema, ZELVO_ID(validate), Py_None);
    if (data.is_none()) return value;
    if (!PyDict_Check(value.ptr()) || zelvo::size(value) == 0) return zelvo::borrow(data.ptr());
    return complete(data, {{zelvo::tuple_of(), 0, value}});
}

// ---- Fall-backs ----

namespace {

[[noreturn]] void raise_loop(py::handle target, py::handle own_path) {
    zelvo::raise_instance(zelvo::call(zelvo::global(ZELVO_ID(SchemaFallbackLoopError)), target, own_path));
}

// Follows chains of fall-backs until no target is a key that holds one; refuses loops.
void resolve_chains(const Entries &fallbacks) {
    for (;;) {
        zelvo::check_signals();
        std::vector<py::object> own, objects;
        py::object own_set = zelvo::steal(PySet_New(nullptr)), targets = zelvo::steal(PySet_New(nullptr));
        for (const auto &[key_path, fallback] : fallbacks) {
            own.push_back(key_path);
            objects.push_back(fallback);
            zelvo::check_status(PySet_Add(own_set.ptr(), key_path.ptr()));
            zelvo::check_status(PySet_Add(targets.ptr(), zelvo::attr(fallback, ZELVO_ID(fallback)).ptr()));
        }
        py::object common = zelvo::steal(PyNumber_And(own_set.ptr(), targets.ptr()));
        if (zelvo::size(common) == 0) return;
        for (const py::object &f : objects) {
            py::object target = zelvo::attr(f, ZELVO_ID(fallback));
            std::size_t at = own.size();
            for (std::size_t i = 0; i < own.size() && at == own.size(); ++i)
                if (zelvo::compare(target, own[i], Py_EQ)) at = i;
            if (at == own.size()) continue;
            py::object next = zelvo::attr(objects[at], ZELVO_ID(fallback));
            if (zelvo::compare(target, next, Py_EQ)) {
                std::size_t self = 0;
                while (objects[self].ptr() != f.ptr()) ++self;
                raise_loop(target, own[self]);
            }
            zelvo::set_attr(f, ZELVO_ID(fallback), next);
        }
    }
}

// The data lacks the target: SchemaFallbackError, raised while the failed search of the target
// among the data's key paths (as `list.index` fails) is being handled.
[[noreturn]] void raise_missing_target(py::handle target, const Leaves &completed) {
    py::object found = zelvo::try_call(zelvo::attr(zelvo::new_list(), ZELVO_ID(index)), target);  // it fails
    zelvo::Caught search;
    py::object error = zelvo::call(zelvo::global(ZELVO_ID(SchemaFallbackError)), target, completed.reconstruct());
    if (!search) zelvo::raise_instance(error);
    zelvo::raise_during(error, search.get());
}

}  // namespace

py::object collect_fallbacks(py::handle self) {
    check_mapping_token();
    py::object schema = zelvo::attr(self, ZELVO_ID(schema));
    py::object schema_type = zelvo::attr(self, ZELVO_ID(schemaType));
    if (is_dict_schema(schema_type)) {
        Entries found = schema_leaves(schema, ZELVO_ID(Fallback));
        for (const auto &[key_path, fallback] : found) {
            py::object target = zelvo::attr(fallback, ZELVO_ID(fallback));
            if (zelvo::compare(target, key_path, Py_EQ)) raise_loop(target, key_path);
        }
        resolve_chains(found);
        return reconstruct(found);
    }
    if (type_is_subclass(schema_type, zelvo::global(ZELVO_ID(Fallback)))) return schema;
    return zelvo::none();
}

py::object apply_fallback(py::handle self, py::handle data) {
    check_mapping_token();
    py::object fallbacks = zelvo::call_method(self, ZELVO_ID(collect_fallbacks));
    if (!zelvo::truth(fallbacks)) return zelvo::borrow(data.ptr());
    Leaves completed(data);
    const DataTree index(data);
    for (const auto &[own_path, fallback] : leaves_of(fallbacks)) {
        for (const Concrete &at : concrete_paths(own_path, zelvo::size(own_path), index)) {
            const DataTree::Probe found = index.probe(at);
            if (found.present || found.blocked) continue;
            // Only a key the data lacks takes the value of its target.
            py::object target = zelvo::attr(fallback, ZELVO_ID(fallback));
            py::object value = completed.find(target);
            if (!value) raise_missing_target(target, completed);
            completed.append(tuple_of_steps(at), value);
        }
    }
    return completed.reconstruct();
}

// ---- Default and Fallback ----

namespace {

struct DefaultInit {
    static constexpr const char *signature = "__init__(self, schema, default, path=None)";
    static constexpr const char *doc =
        "`schema` is what a present value must pass; `default` is the value used where\n"
        "the data has none or holds None.  `path` is the key path, as for Schema.";
    static py::object call(zelvo::ArgsOf<DefaultInit> a) {
        py::handle self = a.get<"self">();
        zelvo::set_attr(self, ZELVO_ID(default), a.get<"default">());
        return zelvo::super_call(a.owner(), self, ZELVO_ID(__init__), nullptr, a.get<"schema">(), a.get<"path">());
    }
};

struct DefaultValidate {
    static constexpr const char *signature = "validate(self, data, top=False, locations=None, advanced_datatypes=True)";
    static constexpr const char *doc =
        "For `data` None, returns a fresh copy of the default (the default itself when\n"
        "it cannot be copied); validates any other data against the Default's schema, as\n"
        "Schema.validate does.";
    // A missing value (None) gives a fresh copy of the default; any other is validated.
    static py::object call(zelvo::ArgsOf<DefaultValidate> a) {
        py::handle self = a.get<"self">(), data = a.get<"data">();
        if (data.is_none()) return fresh_copy(zelvo::attr(self, ZELVO_ID(default)));
        static PyObject *const names = zelvo::keyword_names({"locations", "advanced_datatypes"});
        return zelvo::super_call(a.owner(), self, ZELVO_ID(validate), names, data, a.get<"top">(), a.get<"locations">(),
                                 a.get<"advanced_datatypes">());
    }
};

py::object default_fast(const Walk &walk, py::handle self, KeyPath &path, py::handle data, Mismatch *soft) {
    if (data.is_none()) return fresh_copy(zelvo::attr(self, ZELVO_ID(default)));
    return check(walk, zelvo::attr(self, ZELVO_ID(schema)), zelvo::attr(self, ZELVO_ID(schemaType)), path, data, self, soft);
}

struct FallbackInit {
    static constexpr const char *signature = "__init__(self, schema, fallback)";
    static constexpr const char *doc =
        "`schema` is what a present value must pass; `fallback` is the dotted key path\n"
        "(\"a.b.c\") of the value that the key takes where the data lacks it, stored as the\n"
        "tuple of its keys.";
    static py::object call(zelvo::ArgsOf<FallbackInit> a) {
        py::object parts = zelvo::call_method(a.get<"fallback">(), ZELVO_ID(split), ZELVO_STR("."));
        py::handle self = a.get<"self">();
        zelvo::set_attr(self, ZELVO_ID(fallback), zelvo::steal(PySequence_Tuple(parts.ptr())));
        return zelvo::super_call(a.owner(), self, ZELVO_ID(__init__), nullptr, a.get<"schema">());
    }
};

constexpr const char *default_doc =
    "Default Class (Optional, Schema)\n\n"
    "    Defines a schema with a default. Eg, if the schema was not satisfied, the\n"
    "    default value is added to the input data. A Default schema is also Optional.\n\n"
    "    Note:\n"
    "        using the Default schema changes the input data (due to application of\n"
    "        default values)\n\n"
    "    Usage Criteria:\n"
    "        if a Default() is part of a dictionary schema type, then keys\n"
    "        leading to this default value cannot be marked with any other schema\n"
    "        objects, such as Optional(). Using Default() means that its key-chain\n"
    "        is automatically mandatory, because regardless of input, the keys\n"
    "        leading to the default value will always be there.\n\n"
    "    Arguments:\n"
    "        schema (any): input schema requirements\n"
    "        default (any): default value to apply\n    ";

constexpr const char *fallback_doc =
    "Fallback Class (Optional, Schema)\n\n"
    "    Defines a schema with a Fallback. Eg, if the schema was not satisfied, the\n"
    "    value falls-back to another value in the given data. A Fallback schema\n"
    "    is also Optional.\n\n"
    "    Fallbacks can only be used if the input schema and data to be validated are\n"
    "    of type dict.\n\n"
    "    Note:\n"
    "        using the Fallback schema changes the input data (due to application of\n"
    "        fallback values)\n\n"
    "    Arguments:\n"
    "        schema (any): input schema requirements\n"
    "        fallback (str): string representing the key to fallback to, using '.' as\n"
    "                        separator to identify dict nesting levels.\n\n"
    "    Example:\n"
    "        # fall back to data['a']['b']['c']\n"
    "        Fallback(str, 'a.b.c')\n\n"
    "    ";

}  // namespace

py::object make_default_class(py::handle optional) {
    py::object cls = zelvo::ClassBuilder("Default", zelvo::tuple_of(optional), default_doc)
                         .method<DefaultInit>()
                         .method<DefaultValidate>()
                         .build();
    state.default_validate.set(zelvo::attr(cls, ZELVO_ID(validate)));
    register_validate(state.default_validate, default_fast);
    return cls;
}

py::object make_fallback_class(py::handle optional) {
    return zelvo::ClassBuilder("Fallback", zelvo::tuple_of(optional), fallback_doc).method<FallbackInit>().build();
}

}  // namespace stravex
