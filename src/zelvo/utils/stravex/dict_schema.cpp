// zelvo.utils.stravex: the dict branch of the dispatch.  Each data key is matched to a schema key
// (literally, else by the key schemas in priority order), its value validated, and a new dict of
// the validated pairs built; every missing mandatory key of every depth is reported in one
// SchemaMissingKeyError, then the keys that no schema key takes.
#include "stravex.hpp"

#include <algorithm>
#include <utility>

namespace stravex {

namespace {

// The keys of a mapping, as `mapping.keys()` gives them (those of a dict are read in place).
std::vector<py::object> keys_of(py::handle mapping) {
    std::vector<py::object> keys;
    if (PyDict_CheckExact(mapping.ptr())) {
        keys.reserve(static_cast<std::size_t>(zelvo::size(mapping)));
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(mapping.ptr(), &position, &key, &value)) keys.push_back(zelvo::borrow(key));
        return keys;
    }
    zelvo::for_each(zelvo::call_method(mapping, ZELVO_ID(keys)), [&](py::handle key) { keys.push_back(zelvo::borrow(key.ptr())); });
    return keys;
}

// The keys of a mapping sorted by Schema.priority (stable): mandatory keys, optional keys,
// wildcards.  While `Schema` is our own class the ranks are ours; otherwise its `priority` ranks
// them through `sorted`.
std::vector<py::object> by_priority(py::handle mapping, bool fast) {
    std::vector<py::object> keys;
    if (!fast) {
        static PyObject *const names = zelvo::keyword_names({"key"});
        py::object priority = zelvo::attr(bound(Name::schema), ZELVO_ID(priority));
        py::object sorted = zelvo::call_with_keywords(zelvo::global(ZELVO_ID(sorted)), names,
                                                      zelvo::call_method(mapping, ZELVO_ID(keys)), priority);
        zelvo::for_each(sorted, [&](py::handle key) { keys.push_back(zelvo::borrow(key.ptr())); });
        return keys;
    }
    keys = keys_of(mapping);
    std::vector<int> ranks;
    ranks.reserve(keys.size());
    bool ordered = true;
    for (const py::object &key : keys) {
        ranks.push_back(priority_of(key));
        if (ranks.size() > 1 && ranks.back() < ranks[ranks.size() - 2]) ordered = false;
    }
    if (ordered) return keys;
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    std::vector<py::object> sorted;
    sorted.reserve(keys.size());
    for (std::size_t i : order) sorted.push_back(std::move(keys[i]));
    return sorted;
}

// Whether a schema key is optional: its type is Optional or a subclass of it.
bool is_optional_key(py::handle key) {
    if (never_a_marker(key)) return false;
    return type_is_subclass(zelvo::type_handle(Py_TYPE(key.ptr())), bound(Name::optional));
}

// The set of the keys of `keys` that are not optional.
py::object mandatory(py::handle keys) {
    py::object result = zelvo::steal(PySet_New(nullptr));
    zelvo::for_each(keys, [&](py::handle key) {
        if (!is_optional_key(key)) zelvo::check_status(PySet_Add(result.ptr(), key.ptr()));
    });
    return result;
}

// data[key] for a key the data holds.
py::object item_of(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value != nullptr) return zelvo::borrow(value);
        if (PyErr_Occurred()) zelvo::throw_python();
    }
    return zelvo::get_item(mapping, key);
}

// Takes the missing keys of a nested SchemaMissingKeyError into `missed`: the i-th key with key
// path number i (modulo their number), each as a copy of its key path followed by the key.  The
// key paths are those of the mappings that lack the keys, as this branch raises them.
void merge_missing(py::handle missed, py::handle error) {
    py::object paths = zelvo::attr(error, ZELVO_ID(path));
    py::object keys = zelvo::attr(error, ZELVO_ID(keys));
    const Py_ssize_t npaths = zelvo::length(paths), nkeys = zelvo::length(keys);
    if (npaths == 0) return;  // no key path to pair a key with
    for (Py_ssize_t i = 0; i < nkeys; ++i) {
        py::object entry = zelvo::call_method(zelvo::get_item(paths, zelvo::integer(i % npaths)), ZELVO_ID(copy));
        zelvo::call_method(entry, ZELVO_ID(append), zelvo::get_item(keys, zelvo::integer(i)));
        zelvo::check_status(PyList_Append(missed.ptr(), entry.ptr()));
    }
}

// After a failed nested validation: a SchemaMissingKeyError is merged into `missed`; any other
// exception unwinds again.
void take_missing(py::handle missed) {
    zelvo::Caught error;
    if (!error.matches(state.missing_key_error.get().ptr())) error.rethrow();
    merge_missing(missed, error.get());
}

// One run of the branch.
class DictRun {
public:
    DictRun(const Walk &walk, py::handle schema, KeyPath &path, py::handle data, py::handle owner)
        : walk_(walk), schema_(schema), path_(path), data_(data), owner_(owner), fast_(schema_is_ours()) {}

    py::object run() {
        valid_ = is_instance(data_, bound(Name::ordered_dict)) ? zelvo::call(bound(Name::ordered_dict)) : zelvo::new_dict();
        coverage_ = zelvo::steal(PySet_New(nullptr));
        missed_ = zelvo::new_list();
        if (owner_) zelvo::set_attr(owner_, ZELVO_ID(missed), missed_);

        for (py::object &key : by_priority(data_, fast_)) {
            zelvo::check_signals();
            take(key, item_of(data_, key));
        }
        check_missing();
        check_unsupported();
        return valid_;
    }

private:
    // Adds a key to the covered set, counting its distinct mandatory keys.  An optional key whose
    // equality is its own may equal a mandatory key: the sets are then compared as they are.
    void cover(py::handle key) {
        const Py_ssize_t before = PySet_Size(coverage_.ptr());
        zelvo::check_status(PySet_Add(coverage_.ptr(), key.ptr()));
        const bool optional = is_optional_key(key);
        if (optional && Py_TYPE(key.ptr())->tp_richcompare != PyBaseObject_Type.tp_richcompare) compare_sets_ = true;
        if (!optional && PySet_Size(coverage_.ptr()) > before) ++covered_mandatory_;
    }

    // Whether the mandatory keys covered are the mandatory keys of the schema: every mandatory
    // schema key is covered and there are as many.
    bool complete() const {
        if (compare_sets_) {
            return zelvo::compare(mandatory(coverage_), mandatory(zelvo::call_method(schema_, ZELVO_ID(keys))), Py_EQ);
        }
        Py_ssize_t required = 0;
        for (const py::object &key : keys_of(schema_)) {
            if (is_optional_key(key)) continue;
            if (zelvo::check_status(PySet_Contains(coverage_.ptr(), key.ptr())) == 0) return false;
            ++required;
        }
        return required == covered_mandatory_;
    }

    // The object's own key path list (that of the schema object whose run this is).
    py::object own_path() const { return owner_ ? zelvo::attr(owner_, ZELVO_ID(path)) : path_.list(); }

    // schema[key] for a key that the schema holds literally (`key in schema`), else null.
    py::object literal_entry(py::handle key) const {
        if (PyDict_CheckExact(schema_.ptr())) {
            PyObject *found = PyDict_GetItemWithError(schema_.ptr(), key.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            return found != nullptr ? zelvo::borrow(found) : py::object();
        }
        return zelvo::contains(schema_, key) ? zelvo::get_item(schema_, key) : py::object();
    }

    void take(py::handle key, py::handle value) {
        if (py::object value_schema = literal_entry(key)) {
            PushedKey at(path_, key);
            try {
                zelvo::set_item(valid_, key, check_nested(walk_, fast_, value_schema, path_, value, nullptr));
            } catch (const zelvo::PythonError &) {
                take_missing(missed_);
            }
            cover(key);
            return;
        }
        if (!schema_keys_ready_) {
            schema_keys_ = by_priority(schema_, fast_);
            schema_keys_ready_ = true;
        }
        for (const py::object &schema_key : schema_keys_)
            if (take_by(schema_key, key, value)) return;
    }

    // Tries one key schema for a data key; true when it took the pair.
    bool take_by(py::handle schema_key, py::handle key, py::handle value) {
        py::object value_schema = zelvo::get_item(schema_, schema_key);
        py::object matched;
        Mismatch mismatch;
        if (!record_known_) {
            record_ = errors_are_ours();
            record_known_ = true;
        }
        try {
            // At the object's own path; a mismatch is recorded while the error classes are ours.
            matched = check_nested(walk_, fast_, schema_key, path_, key, record_ ? &mismatch : nullptr);
        } catch (const zelvo::PythonError &) {
            zelvo::Caught error;
            if (error.matches(state.missing_key_error.get().ptr())) {
                merge_missing(missed_, error.get());
            } else if (!error.matches(state.schema_error.get().ptr())) {
                error.rethrow();
            }
            return false;
        }
        if (!matched) return false;  // the key schema does not take the key
        PushedKey at(path_, key);
        try {
            zelvo::set_item(valid_, matched, check_nested(walk_, fast_, value_schema, path_, value, nullptr));
        } catch (const zelvo::PythonError &) {
            take_missing(missed_);
            cover(schema_key);
            return false;
        }
        cover(schema_key);
        return true;
    }

    void check_missing() {
        const bool incomplete = !complete();
        if (zelvo::size(missed_) == 0 && !incomplete) return;
        py::object keys = zelvo::new_list(), paths = zelvo::new_list();
        if (incomplete) {
            py::object covered = mandatory(coverage_);
            py::object required = mandatory(zelvo::call_method(schema_, ZELVO_ID(keys)));
            py::object at = own_path();
            py::object absent = zelvo::steal(PyNumber_Subtract(required.ptr(), covered.ptr()));
            zelvo::for_each(absent, [&](py::handle key) {
                zelvo::check_status(PyList_Append(keys.ptr(), zelvo::steal(PyObject_Str(key.ptr())).ptr()));
                zelvo::check_status(PyList_Append(paths.ptr(), at.ptr()));
            });
        }
        zelvo::for_each(missed_, [&](py::handle entry) {
            zelvo::check_status(PyList_Append(keys.ptr(), zelvo::call_method(entry, ZELVO_ID(pop)).ptr()));
            zelvo::check_status(PyList_Append(paths.ptr(), entry.ptr()));
        });
        zelvo::raise_instance(make_error(state.missing_key_error.get(), walk_.locations, paths, keys));
    }

    void check_unsupported() {
        if (zelvo::length(valid_) >= zelvo::length(data_)) return;
        py::object data_keys = zelvo::steal(PySet_New(zelvo::call_method(data_, ZELVO_ID(keys)).ptr()));
        py::object valid_keys = zelvo::steal(PySet_New(zelvo::call_method(valid_, ZELVO_ID(keys)).ptr()));
        py::object wrong = zelvo::steal(PyNumber_Subtract(data_keys.ptr(), valid_keys.ptr()));
        zelvo::raise_instance(make_error(state.unsupported_key_error.get(), walk_.locations, own_path(), wrong));
    }

    const Walk &walk_;
    py::handle schema_;
    KeyPath &path_;
    py::handle data_;
    py::handle owner_;
    bool fast_;
    py::object valid_, coverage_, missed_;
    std::vector<py::object> schema_keys_;
    bool schema_keys_ready_ = false;
    bool record_ = false, record_known_ = false;
    Py_ssize_t covered_mandatory_ = 0;
    bool compare_sets_ = false;
};

}  // namespace

py::object check_dict(const Walk &walk, py::handle schema, KeyPath &path, py::handle data, py::handle owner,
                      Mismatch *soft) {
    if (!PyDict_Check(data.ptr()))
        return fail(walk, soft, state.type_error,
                    [&] { return owner ? zelvo::attr(owner, ZELVO_ID(path)) : path.list(); }, schema, data);
    return DictRun(walk, schema, path, data, owner).run();
}

}  // namespace stravex
