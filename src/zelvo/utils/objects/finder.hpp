// zelvo.utils.objects, shared by the module's sources: the module state, the search context (the
// finder's methods as the instance resolves them, the module-level names and the compiled patterns
// of one search) and the small helpers every part of the finder uses.
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/define.hpp>

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace objects {

// ---- Module state -------------------------------------------------------------------------------

// The function objects and classes the body made are held so that a method still bound to our own
// function runs directly.
struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup re{"re"};
    zelvo::Lookup copy{"copy"};
    zelvo::Lookup topology_object{"TopologyObject"};
    zelvo::Lookup base_logic{"BaseLogic"};
    zelvo::AbcCheck is_iterable{"Iterable"};
    zelvo::Logger logger;
    zelvo::Lookup r{"R"};
    zelvo::Lookup operator_{"Operator"};
    zelvo::Lookup not_exists{"NotExists"};
    zelvo::Lookup group_keys{"GroupKeys"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held r_class;  // the R the body made
    // Our functions, as the class builder put them into Find.
    zelvo::Held formalize_loopable, match, unhashable_intersection, unhashable_remove, find, populate_path,
        normalize_r, build_dict;
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

// Owns a new reference, or is a null object when the C API returned NULL (the caller tests it).
inline py::object adopt(PyObject *result) { return py::reinterpret_steal<py::object>(result); }

// The text of a value: a str of exactly that type is its own text, anything else its str().
inline py::object text_of(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return zelvo::borrow(obj.ptr());
    return zelvo::steal(PyObject_Str(obj.ptr()));
}

// text.startswith("(") for a str (a subclass answers through its own method).
inline bool starts_with_paren(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return zelvo::char_at(text, 0) == '(';
    return zelvo::truth(zelvo::call_method(text, ZELVO_ID(startswith), ZELVO_STR("(")));
}

// isinstance(obj, str) and obj.startswith("("): a regular-expression string.
inline bool is_pattern_string(py::handle obj) { return PyUnicode_Check(obj.ptr()) && starts_with_paren(obj); }

// str(obj).startswith("("): the text of a value read as a regular expression.
inline bool text_begins_with_paren(py::handle obj) { return starts_with_paren(text_of(obj)); }

// `left == right` as a truth value.
inline bool equal(py::handle left, py::handle right) { return zelvo::compare(left, right, Py_EQ); }

// The result of `left == right`, whatever it is.
inline py::object equality(py::handle left, py::handle right) {
    return zelvo::steal(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
}


// The found results in `found`, one by one: a list gives its elements, and a list among them its
// own elements in turn, at any depth (each level holds the recursion guard); anything else is one
// found result.
template <class Fn> void for_each_found(py::handle found, Fn &&fn) {
    if (!PyList_Check(found.ptr())) {
        fn(found);
        return;
    }
    zelvo::RecursionGuard level(zelvo::while_calling);
    zelvo::for_each(found, [&](py::handle element) { for_each_found(element, fn); });
}

// Adds the found results in `found` to the list `out`, one element per found pair.
inline void add_found(py::handle out, py::handle found) {
    for_each_found(found, [&](py::handle one) { zelvo::check_status(PyList_Append(out.ptr(), one.ptr())); });
}

// `found` as a flat list of found results: the list itself when no element of it is a list, else
// a new list of its found results.
inline py::object flattened(py::handle found) {
    if (!PyList_CheckExact(found.ptr())) {
        if (!PyList_Check(found.ptr())) return zelvo::borrow(found.ptr());
    } else {
        bool flat = true;
        for (Py_ssize_t i = 0; flat && i < zelvo::size(found); ++i) flat = !PyList_Check(zelvo::item(found, i).ptr());
        if (flat) return zelvo::borrow(found.ptr());
    }
    py::object out = zelvo::new_list();
    add_found(out, found);
    return out;
}

// "'{key}' is not a valid regex expression", chained to the compile error that is set now.
[[noreturn]] void raise_invalid_regex(py::handle shown);

// Sets `obj.parent = value`.
inline void set_parent(py::handle op, py::handle value) { zelvo::set_attr(op, ZELVO_ID(parent), value); }

class Context;

// ---- What an entry of a wanted dictionary is --------------------------------------------------------

// The kind of one entry {key: value} of a wanted dictionary, worked out on first use and kept, so
// that a search tests each path list's last step the same way on every item without asking again.
class Traits {
public:
    Traits(py::handle key, py::handle value) : key_(zelvo::borrow(key.ptr())), value_(zelvo::borrow(value.ptr())) {}

    py::handle key() const { return key_; }
    py::handle value() const { return value_; }

    // A non-empty dictionary value: a nested level of the "__" syntax, where the key allows it.
    bool nested_dict() { return memo(nested_dict_, [&] { return PyDict_Check(value_.ptr()) && zelvo::truth(value_); }); }
    bool logic(Context &ctx);
    bool callable() { return memo(callable_, [&] { return PyCallable_Check(value_.ptr()) != 0; }); }
    bool key_operator(Context &ctx);
    bool key_not_exists(Context &ctx);
    // An operator value that holds a compiled pattern.
    bool value_regex(Context &ctx);
    bool value_pattern() { return memo(value_pattern_, [&] { return is_pattern_string(value_); }); }
    bool value_not_exists(Context &ctx);
    // The text of the key begins with "(": a regular-expression key.
    bool key_paren() { return memo(key_paren_, [&] { return text_begins_with_paren(key_); }); }

private:
    friend class Context;
    template <class Fn> static bool memo(signed char &slot, Fn &&fn) {
        if (slot < 0) slot = fn() ? 1 : 0;
        return slot == 1;
    }

    py::object key_, value_;
    signed char nested_dict_ = -1, logic_ = -1, callable_ = -1, key_operator_ = -1, key_not_exists_ = -1,
                value_regex_ = -1, value_pattern_ = -1, value_not_exists_ = -1, key_paren_ = -1;
};

// ---- The search context -------------------------------------------------------------------------

// One method of the finder as the instance resolves it: our own function bound to the finder (run
// directly, in C++), or whatever a subclass or the instance put in its place (called).
class Method {
public:
    Method(PyObject *name, const zelvo::Held &ours) : name_(name), ours_(ours) {}

    // Whether self.<name> is still our own function.
    bool ours(py::handle self) {
        resolve(self);
        return is_ours_;
    }
    // self.<name>, to call.
    py::handle bound(py::handle self) {
        resolve(self);
        return bound_;
    }

private:
    void resolve(py::handle self) {
        if (bound_) return;
        bound_ = zelvo::attr(self, name_);
        is_ours_ = PyMethod_Check(bound_.ptr()) && PyMethod_Function(bound_.ptr()) == ours_.ptr() &&
                   PyMethod_Self(bound_.ptr()) == self.ptr();
    }

    PyObject *name_;  // interned
    const zelvo::Held &ours_;
    py::object bound_;
    bool is_ours_ = false;
};

// A module-level name, looked up once for the context that uses it.
class Name {
public:
    explicit Name(const zelvo::Lookup &lookup) : lookup_(lookup) {}
    py::handle get() {
        if (!value_) value_ = lookup_.get();
        return value_;
    }

private:
    const zelvo::Lookup &lookup_;
    py::object value_;
};

// What one call into the finder works with: the finder, its methods as resolved at first use, the
// module-level names as looked up at first use, and the patterns compiled so far.  A search and
// all its sub-searches that run directly share one context, so each pattern compiles once per
// search.
class Context {
public:
    explicit Context(py::handle self) : self_(self) {}
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    py::handle self() const { return self_; }

    bool is_operator(py::handle obj) { return zelvo::isinstance(obj, operator_class.get()); }
    bool is_not_exists(py::handle obj) { return zelvo::isinstance(obj, not_exists_class.get()); }

    // re.compile(pattern), kept for the rest of the context; a pattern that does not compile
    // raises ValueError "'{shown}' is not a valid regex expression" from the compile error.
    py::object compile(py::handle pattern, py::handle shown) {
        const bool cacheable = PyUnicode_CheckExact(pattern.ptr());
        if (cacheable) {
            if (!patterns_) patterns_ = zelvo::new_dict();
            PyObject *found = PyDict_GetItemWithError(patterns_.ptr(), pattern.ptr());
            if (found != nullptr) return zelvo::borrow(found);
            if (PyErr_Occurred()) zelvo::throw_python();
        }
        py::object compiled;
        try {
            compiled = zelvo::call_method(re.get(), ZELVO_ID(compile), pattern);
        } catch (const zelvo::PythonError &) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            raise_invalid_regex(shown);
        }
        if (cacheable) zelvo::set_item(patterns_, pattern, compiled);
        return compiled;
    }

    Method formalize_loopable{ZELVO_ID(_formalize_loopable), state.formalize_loopable};
    Method match{ZELVO_ID(_match), state.match};
    Method unhashable_intersection{ZELVO_ID(_unhashable_intersection), state.unhashable_intersection};
    Method unhashable_remove{ZELVO_ID(_unhashable_remove), state.unhashable_remove};
    Method find{ZELVO_ID(find), state.find};
    Method populate_path{ZELVO_ID(_populate_path), state.populate_path};
    Method normalize_r{ZELVO_ID(_normalize_r), state.normalize_r};
    Method build_dict{ZELVO_ID(_build_dict), state.build_dict};

    Name re{state.re};
    Name operator_class{state.operator_};
    Name not_exists_class{state.not_exists};
    Name base_logic_class{state.base_logic};
    Name topology_class{state.topology_object};
    Name r_class{state.r};

    // The kind of the entry {key: value}, kept for the rest of the context: for entries whose key
    // and value are the caller's own objects (held by the kept entry, so never confused).
    Traits &traits_for(py::handle key, py::handle value) {
        const std::pair<PyObject *, PyObject *> id{key.ptr(), value.ptr()};
        auto found = traits_.find(id);
        if (found != traits_.end()) return *found->second;
        return *traits_.emplace(id, std::make_unique<Traits>(key, value)).first->second;
    }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<PyObject *, PyObject *> &p) const {
            return std::hash<PyObject *>()(p.first) * 31u ^ std::hash<PyObject *>()(p.second);
        }
    };

    py::handle self_;
    py::object patterns_;
    std::unordered_map<std::pair<PyObject *, PyObject *>, std::unique_ptr<Traits>, PairHash> traits_;
};

inline bool Traits::logic(Context &ctx) {
    return memo(logic_, [&] { return zelvo::isinstance(value_, ctx.base_logic_class.get()); });
}
inline bool Traits::key_operator(Context &ctx) { return memo(key_operator_, [&] { return ctx.is_operator(key_); }); }
inline bool Traits::key_not_exists(Context &ctx) {
    return memo(key_not_exists_, [&] { return ctx.is_not_exists(key_); });
}
inline bool Traits::value_regex(Context &ctx) {
    return memo(value_regex_, [&] { return ctx.is_operator(value_) && zelvo::truth(zelvo::attr(value_, ZELVO_ID(regex))); });
}
inline bool Traits::value_not_exists(Context &ctx) {
    return memo(value_not_exists_, [&] { return ctx.is_not_exists(value_); });
}

// ---- Entry points shared between the sources ----------------------------------------------------

// The wanted dictionary of one check: a mapping, or one entry {key: value} that needs no dict
// (with its kind, when the caller keeps it across checks).
struct Wanted {
    py::handle mapping;  // null for a single entry
    py::handle key, value;
    Traits *traits = nullptr;
};

// Find._match on one object (use__syntax and filter_ as given to _match).
py::object match_object(Context &ctx, py::handle obj, const Wanted &wanted, py::handle use_syntax,
                        py::handle filter_);

// self._match(obj, wanted, use__syntax, filter_=filter_), through the instance.
py::object call_match(Context &ctx, py::handle obj, const Wanted &wanted, py::handle use_syntax, py::handle filter_);

// Find._formalize_loopable: the loopable form of `obj`, or a null object when it is refused
// (without the TypeError, which `raise_error` asks to be set instead).
py::object formalize_loopable(Context &ctx, py::handle obj, bool raise_error);

// Find._unhashable_remove and Find._unhashable_intersection.
py::object unhashable_remove(py::handle unhashables);
py::object unhashable_intersection(Context &ctx, py::handle lists);

// Find._normalize_r.
py::object normalize_requirements(Context &ctx, py::handle requirements);

// Find._populate_path.
py::object populate_path(Context &ctx, py::handle path, py::handle keys, py::handle device);

// Find._build_dict: the object reached from `from_` by walking `index` levels along `keys`.
py::object build_object(Context &ctx, py::handle from_, py::handle keys, py::handle index);

// GroupKeys.group_keys.
py::object group_keys(Context &ctx, py::handle source, py::handle reqs, py::handle all_keys);

// The grouping stage of find: adds its entries to `return_objs`.
void grouping_stage(Context &ctx, py::handle return_objs, py::handle all_keys);

// ---- The methods of the classes, defined beside their bodies ----------------------------------

// Find's methods, each source adding its own in the order of the class body.
void add_matching(zelvo::ClassBuilder &find);   // _formalize_loopable, _match
void add_search(zelvo::ClassBuilder &find);     // _unhashable_intersection, _unhashable_remove, reset_keys, find
void add_path_templates(zelvo::ClassBuilder &find);  // _populate_path
void add_normalization(zelvo::ClassBuilder &find);   // _normalize_r
void add_index(zelvo::ClassBuilder &find);      // _build_dict

// R; Operator, Not, Contains and NotExists bound in the module in that order; GroupKeys.
py::object make_requirement_class();
void bind_operators(zelvo::Module m);
py::object make_group_keys_class();

}  // namespace objects
