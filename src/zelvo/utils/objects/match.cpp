// zelvo.utils.objects, matching one object: Find._formalize_loopable and Find._match, which test
// one dictionary or one object with attributes against a wanted dictionary of keys (chained with
// "__" into nested levels) and expected values (literals, regular-expression strings, operators,
// logic objects, callables), and report either a verdict or the found pairs (value, path).
#include "finder.hpp"

namespace objects {

void raise_invalid_regex(py::handle shown) {
    zelvo::Caught cause;  // the compile error
    py::object text = zelvo::format_value(shown);
    py::object message = zelvo::format("'%U' is not a valid regex expression", text.ptr());
    zelvo::raise_from(zelvo::call(PyExc_ValueError, message), cause.get());
}

// ---- _formalize_loopable ------------------------------------------------------------------------

namespace {

// "object '{obj}' ..." with str.format's rendering of each value.
[[noreturn]] void raise_not_loopable(py::handle obj, bool is_string) {
    py::object shown = zelvo::format_value(obj);
    if (is_string) zelvo::raise(PyExc_TypeError, "object '%U' is a string which is not allowed.", shown.ptr());
    py::object type_text = zelvo::format_value(zelvo::type_handle(Py_TYPE(obj.ptr())));
    zelvo::raise(PyExc_TypeError, "object '%U' of type %U is not allowed.", shown.ptr(), type_text.ptr());
}

}  // namespace

py::object formalize_loopable(Context &ctx, py::handle obj, bool raise_error) {
    if (PyUnicode_Check(obj.ptr())) {
        if (raise_error) raise_not_loopable(obj, true);
        return {};
    }
    if (PyDict_Check(obj.ptr())) return zelvo::call_method(obj, ZELVO_ID(values));
    if (state.is_iterable(obj) && !zelvo::isinstance(obj, ctx.topology_class.get())) return zelvo::borrow(obj.ptr());
    if (raise_error) raise_not_loopable(obj, false);
    return {};
}

struct FormalizeLoopable {
    static constexpr const char *signature = "_formalize_loopable(self, obj)";
    static constexpr const char *doc =
        "Return what the matcher loops over for a nested object: the values of a dictionary,\n"
        "or the iterable itself.  Strings, objects that are not iterable and topology objects\n"
        "are refused with TypeError.";
    static py::object call(zelvo::ArgsOf<FormalizeLoopable> a);
};

py::object FormalizeLoopable::call(zelvo::ArgsOf<FormalizeLoopable> a) {
    Context ctx(a.get<"self">());
    return formalize_loopable(ctx, a.get<"obj">(), true);
}

// ---- _match -------------------------------------------------------------------------------------

namespace {

bool matches(py::handle pattern, py::handle text) {
    return zelvo::truth(zelvo::call_method(pattern, ZELVO_ID(match), text));
}

// A found pair (value, path).
py::object pair(py::handle value, py::handle path) { return zelvo::tuple_of(value, path); }
py::object pair(py::handle value) { return pair(value, zelvo::new_list()); }
py::object pair_at(py::handle value, py::handle key) {
    return pair(value, zelvo::list_of(key));
}

void path_insert_front(py::handle path, py::handle key) {
    if (PyList_CheckExact(path.ptr())) {
        zelvo::check_status(PyList_Insert(path.ptr(), 0, key.ptr()));
        return;
    }
    zelvo::call_method(path, ZELVO_ID(insert), zelvo::integer(0), key);
}

// A found pair, or a list of them (nested lists flattened), each path with `key` in front.
void prefix_into(py::handle out, py::handle found, py::handle key) {
    for_each_found(found, [&](py::handle one) {
        auto [value, path] = zelvo::unpack_pair(one);
        path_insert_front(path, key);
        zelvo::check_status(PyList_Append(out.ptr(), pair(value, path).ptr()));
    });
}

py::object prefixed(py::handle found, py::handle key) {
    if (!PyList_Check(found.ptr())) {
        auto [value, path] = zelvo::unpack_pair(found);
        path_insert_front(path, key);
        return pair(value, path);
    }
    py::object out = zelvo::new_list();
    prefix_into(out, found, key);
    return out;
}

bool is_lookup_miss() {
    return PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_AssertionError) ||
           PyErr_ExceptionMatches(PyExc_AttributeError);
}

// One call of _match: the object, the options, and what the entries have found so far.
class Matcher {
public:
    Matcher(Context &ctx, py::handle obj, py::handle use_syntax, py::handle filter_)
        : ctx_(ctx), obj_(obj), use_syntax_(use_syntax), filter_(filter_), filtering_(zelvo::truth(filter_)),
          is_dict_(PyDict_Check(obj.ptr())) {}

    // One entry of the grouped wanted dictionary.  Returns a null object when the entry holds (the
    // next entry follows), else what the call returns.  `nested_allowed` says whether the key is
    // absent from the keys stored whole; it is asked only for a non-empty dictionary value.
    template <class NestedAllowed> py::object entry(Traits &t, NestedAllowed &&nested_allowed) {
        py::handle key = t.key(), value = t.value();
        if (t.nested_dict() && nested_allowed()) return nested_level(key, value);
        if (t.logic(ctx_)) return logic(key, value);
        if (t.callable()) return callable(key, value);
        try {
            return is_dict_ ? dict_case(t) : attribute_case(t);
        } catch (const zelvo::PythonError &) {
            if (!is_lookup_miss()) throw;
            PyErr_Clear();
            return zelvo::boolean(false);
        }
    }

    // After the last entry.
    py::object finish() {
        if (filtering_) return zelvo::boolean(true);
        if (leaf_) return is_dict_ ? pair_at(found_, found_key_) : pair(found_);
        if (!found_ || !zelvo::truth(found_)) return zelvo::none();
        if (is_dict_ && found_needs_key_) return prefixed(found_, found_key_);
        if (PyList_Check(found_.ptr())) return flattened(found_);
        auto [value, path] = zelvo::unpack_pair(found_);
        return pair(value, path);
    }

private:
    // The result of this entry: kept as the call's result until a later entry finds something.
    void record(py::object found, py::handle key, bool needs_key) {
        if (filtering_) return;  // only the verdict is asked for
        found_ = std::move(found);
        found_key_ = zelvo::borrow(key.ptr());
        found_needs_key_ = needs_key;
        leaf_ = false;
    }

    // A value found under the key itself (an operator or a pattern tested against the item under
    // the key, or the item equal to the expected value): its pair is made at the end, with the key.
    void record_leaf(py::handle value, py::handle key) {
        if (filtering_) return;
        found_ = zelvo::borrow(value.ptr());
        found_key_ = zelvo::borrow(key.ptr());
        leaf_ = true;
    }

    py::object soft_miss() const { return filtering_ ? zelvo::boolean(false) : zelvo::new_list(); }

    py::object nested_call(py::handle target, py::handle wanted) {
        return call_match(ctx_, target, Wanted{wanted, {}, {}}, use_syntax_, filter_);
    }

    // obj[key] for a dictionary object (a null object when a plain dict lacks the key; a subclass
    // raises KeyError), or obj.<key>.
    py::object item_under(py::handle key) {
        if (PyDict_CheckExact(obj_.ptr())) {
            PyObject *found = PyDict_GetItemWithError(obj_.ptr(), key.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            return found != nullptr ? zelvo::borrow(found) : py::object();
        }
        if (is_dict_) return zelvo::get_item(obj_, key);
        return zelvo::steal(PyObject_GetAttr(obj_.ptr(), key.ptr()));
    }

    // A wanted dictionary one level down: the object under the key is tested against it.
    py::object nested_level(py::handle key, py::handle value) {
        py::object nested;
        try {
            nested = item_under(key);
        } catch (const zelvo::PythonError &) {
            if (is_dict_ && !PyErr_ExceptionMatches(PyExc_KeyError)) throw;
            zelvo::expect_error(PyExc_Exception);
            return zelvo::boolean(false);
        }
        if (!nested) return zelvo::boolean(false);

        py::object ret;
        bool passed = false, as_one_object = false;
        try {
            if (PyDict_Check(nested.ptr())) {
                ret = nested_call(nested, value);
                passed = zelvo::truth(ret);
            } else {
                py::object loopable = ctx_.formalize_loopable.ours(ctx_.self())
                                          ? formalize_loopable(ctx_, nested, false)
                                          : zelvo::call(ctx_.formalize_loopable.bound(ctx_.self()), nested);
                if (!loopable) {
                    as_one_object = true;
                } else {
                    py::object it = zelvo::steal(PyObject_GetIter(loopable.ptr()));
                    while (PyObject *next = PyIter_Next(it.ptr())) {
                        py::object item = zelvo::steal(next);
                        zelvo::check_signals();
                        ret = nested_call(item, value);
                        if (zelvo::truth(ret)) {
                            passed = true;
                            break;
                        }
                    }
                    if (PyErr_Occurred()) zelvo::throw_python();
                }
            }
        } catch (const zelvo::PythonError &) {
            zelvo::expect_error(PyExc_TypeError);
            as_one_object = true;
        }
        if (as_one_object) {
            ret = nested_call(nested, value);
            passed = zelvo::truth(ret);
        }
        if (!passed) return zelvo::boolean(false);
        record(std::move(ret), key, true);
        return {};
    }

    // A logic object judges the value under the key.
    py::object logic(py::handle key, py::handle value) {
        try {
            py::object item = item_under(key);
            if (!item || !zelvo::truth(zelvo::call(value, item))) return zelvo::boolean(false);
        } catch (const zelvo::PythonError &) {
            if (!is_lookup_miss()) throw;
            PyErr_Clear();
            return zelvo::boolean(false);
        }
        return {};
    }

    // A callable judges the whole object ("callable_") or the value under the key.
    py::object callable(py::handle key, py::handle value) {
        try {
            if (equal(key, ZELVO_ID(callable_))) {
                if (!zelvo::truth(zelvo::call(value, obj_))) return zelvo::boolean(false);
                return {};
            }
            py::object item = item_under(key);
            if (!item || !zelvo::truth(zelvo::call(value, item))) return zelvo::boolean(false);
            if (is_dict_) {
                py::object found = zelvo::new_list();
                zelvo::check_status(PyList_Append(found.ptr(), pair_at(item, key).ptr()));
                record(std::move(found), key, false);
            }
        } catch (const zelvo::PythonError &) {
            zelvo::expect_error(PyExc_Exception);
            return zelvo::boolean(false);
        }
        return {};
    }

    // The pairs that an operator key or a regular-expression key found among the items; none
    // found fails the call.
    py::object collected(py::object found, py::handle key) {
        if (zelvo::size(found) == 0) return zelvo::boolean(false);
        record(std::move(found), key, false);
        return {};
    }

    static void collect(py::handle found, py::handle k, py::handle v) {
        zelvo::check_status(PyList_Append(found.ptr(), pair_at(v, k).ptr()));
    }

    // An operator with a pattern, or a pattern, as the expected value: the item under the key,
    // tested against its text.
    template <class Test> py::object keyed_item(py::handle key, Test &&test) {
        bool hit = false;
        zelvo::for_each_mapping_item(obj_, [&](py::handle k, py::handle v) {
            if (zelvo::compare(k, key, Py_NE)) return;
            if (test(v)) {
                record_leaf(v, key);
                hit = true;
            }
        });
        return hit ? py::object() : soft_miss();
    }

    py::object dict_case(Traits &t) {
        py::handle key = t.key(), value = t.value();
        if (t.key_operator(ctx_)) {
            set_parent(key, obj_);
            py::object found = zelvo::new_list();
            if (t.value_regex(ctx_)) {  // an operator key, an operator value with a pattern
                zelvo::for_each_mapping_item(obj_, [&](py::handle k, py::handle v) {
                    if (equal(key, text_of(k)) && equal(value, text_of(v))) collect(found, k, v);
                });
            } else if (t.value_pattern()) {  // an operator key, a pattern value
                py::object pattern = ctx_.compile(value, value);
                const bool absent = t.key_not_exists(ctx_);
                zelvo::for_each_mapping_item(obj_, [&](py::handle k, py::handle v) {
                    if (!equal(key, text_of(k))) return;
                    if (absent || matches(pattern, text_of(v))) collect(found, k, v);
                });
            } else {  // an operator key, any other value
                zelvo::for_each_mapping_item(obj_, [&](py::handle k, py::handle v) {
                    if (equal(key, k) && equal(v, value)) collect(found, k, v);
                });
            }
            return collected(std::move(found), key);
        }
        if (t.key_paren()) {  // a regular-expression key
            py::object key_pattern = ctx_.compile(key, key);
            py::object found = zelvo::new_list();
            if (t.value_pattern()) {
                py::object value_pattern = ctx_.compile(value, value);
                zelvo::for_each_mapping_item(obj_, [&](py::handle k, py::handle v) {
                    if (matches(key_pattern, text_of(k)) && matches(value_pattern, text_of(v))) collect(found, k, v);
                });
            } else {
                const bool absent = t.value_not_exists(ctx_);
                zelvo::for_each_mapping_item(obj_, [&](py::handle k, py::handle v) {
                    if (!matches(key_pattern, text_of(k))) return;
                    if (absent) set_parent(value, v);
                    if (equal(value, v)) collect(found, k, v);
                });
            }
            return collected(std::move(found), key);
        }
        if (t.value_regex(ctx_)) {  // an operator value with a pattern
            const bool absent = t.value_not_exists(ctx_);
            return keyed_item(key, [&](py::handle v) {
                if (absent) set_parent(value, v);
                return equal(value, text_of(v));
            });
        }
        if (t.value_pattern()) {  // a pattern value
            py::object pattern = ctx_.compile(value, value);
            return keyed_item(key, [&](py::handle v) { return matches(pattern, text_of(v)); });
        }
        // Any other value: equal to the item under the key.
        py::object item = item_under(key);
        if (!item) return zelvo::boolean(false);
        if (t.value_not_exists(ctx_)) set_parent(value, item);
        if (!equal(value, item)) return zelvo::boolean(false);
        record_leaf(item, key);
        return {};
    }

    py::object attribute_case(Traits &t) {
        py::handle key = t.key(), value = t.value();
        py::object attribute = zelvo::steal(PyObject_GetAttr(obj_.ptr(), key.ptr()));
        bool holds;
        if (t.value_regex(ctx_)) {  // an operator value with a pattern, on the attribute's text
            holds = equal(value, text_of(attribute));
        } else if (t.value_pattern()) {  // a pattern value, on the attribute's text
            py::object pattern = ctx_.compile(value, value);
            holds = matches(pattern, text_of(attribute));
        } else {  // any other value, equal to the attribute
            holds = equal(value, attribute);
            if (holds) {
                record(pair_at(attribute, key), key, false);
                return {};
            }
        }
        if (!holds) return soft_miss();
        py::object again = zelvo::steal(PyObject_GetAttr(obj_.ptr(), key.ptr()));
        record(pair_at(again, key), key, false);
        return {};
    }

    Context &ctx_;
    py::handle obj_, use_syntax_, filter_;
    bool filtering_, is_dict_;
    py::object found_, found_key_;
    bool found_needs_key_ = false;
    bool leaf_ = false;  // found_ is a value found under found_key_, not yet a pair
};

// key.split("__", 1), or a null object (no exception) when the key has no "__" to split at.
py::object split_key(py::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) {
        py::object parts = zelvo::steal(PyUnicode_Split(key.ptr(), ZELVO_STR("__"), 1));
        return zelvo::size(parts) == 2 ? parts : py::object();
    }
    return zelvo::call_method(key, ZELVO_ID(split), ZELVO_STR("__"), zelvo::integer(1));
}

// The wanted entries grouped by the "__" syntax (or read from a wanted mapping that is not a plain
// dict): the grouped dictionary and the keys stored whole.
py::object group_wanted(py::handle wanted, py::handle use_syntax, std::vector<py::object> &whole) {
    py::object keys = zelvo::new_dict();
    const bool split = zelvo::truth(use_syntax);
    auto store_whole = [&](py::handle key) {
        zelvo::set_item(keys, key, zelvo::get_item(wanted, key));
        whole.emplace_back(zelvo::borrow(key.ptr()));
    };
    zelvo::for_each(wanted, [&](py::handle key) {
        if (!split) {
            store_whole(key);
            return;
        }
        bool taken_whole = false;
        try {
            py::object parts = split_key(key);
            if (!parts) {
                taken_whole = true;
                return store_whole(key);
            }
            auto [prefix, rest] = zelvo::unpack_pair(parts);
            py::object value = zelvo::get_item(wanted, key);
            // keys[prefix][rest] = value, or a new level when keys has no entry (KeyError).
            PyObject *found = PyDict_GetItemWithError(keys.ptr(), prefix.ptr());
            if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
            bool added = false;
            if (found != nullptr) {
                py::object level = zelvo::borrow(found);
                try {
                    zelvo::set_item(level, rest, value);
                    added = true;
                } catch (const zelvo::PythonError &) {
                    zelvo::expect_error(PyExc_KeyError);
                }
            }
            if (!added) {
                py::object level = zelvo::new_dict();
                zelvo::set_item(level, rest, value);
                zelvo::set_item(keys, prefix, level);
            }
        } catch (const zelvo::PythonError &) {
            if (taken_whole) throw;  // storing the key whole failed: that is not guarded
            zelvo::expect_error(PyExc_Exception);
            store_whole(key);
        }
    });
    return keys;
}

// Whether no key of a plain dict can name a level below it: every key is a str of exactly that
// type without "__" (the "__" syntax then stores every key whole).
bool no_level_below(py::handle wanted) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(wanted.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        const Py_ssize_t at = PyUnicode_Find(key, ZELVO_STR("__"), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) zelvo::throw_python();
        if (at >= 0) return false;
    }
    return true;
}

}  // namespace

py::object match_object(Context &ctx, py::handle obj, const Wanted &wanted, py::handle use_syntax,
                        py::handle filter_) {
    PyObject *o = obj.ptr();
    const bool plain = PyDict_CheckExact(o) || PyList_CheckExact(o) || PyUnicode_CheckExact(o) || PyLong_CheckExact(o);
    if (o == Py_None || (!plain && equal(obj, Py_None))) return zelvo::boolean(false);

    Matcher matcher(ctx, obj, use_syntax, filter_);
    auto taken_whole = [] { return false; };
    if (!wanted.mapping) {
        Traits own(wanted.key, wanted.value);
        Traits &traits = wanted.traits != nullptr ? *wanted.traits : own;
        if (py::object result = matcher.entry(traits, taken_whole)) return result;
        return matcher.finish();
    }
    if (PyDict_CheckExact(wanted.mapping.ptr()) && (!zelvo::truth(use_syntax) || no_level_below(wanted.mapping))) {
        // Every key is stored whole: the grouped dictionary is the wanted one.
        py::object result;
        zelvo::for_each_mapping_item(wanted.mapping, [&](py::handle key, py::handle value) {
            if (!result) result = matcher.entry(ctx.traits_for(key, value), taken_whole);
        });
        return result ? result : matcher.finish();
    }
    std::vector<py::object> whole;
    py::object keys = group_wanted(wanted.mapping, use_syntax, whole);
    py::object result;
    zelvo::for_each_mapping_item(keys, [&](py::handle key, py::handle value) {
        if (result) return;
        Traits traits(key, value);
        result = matcher.entry(traits, [&] {
            for (const py::object &stored : whole)
                if (stored.ptr() == key.ptr() || equal(key, stored)) return false;
            return true;
        });
    });
    return result ? result : matcher.finish();
}

py::object call_match(Context &ctx, py::handle obj, const Wanted &wanted, py::handle use_syntax, py::handle filter_) {
    if (ctx.match.ours(ctx.self())) {
        zelvo::RecursionGuard level(zelvo::while_calling);
        return match_object(ctx, obj, wanted, use_syntax, filter_);
    }
    py::object mapping = zelvo::borrow(wanted.mapping.ptr());
    if (!mapping) {
        mapping = zelvo::new_dict();
        zelvo::set_item(mapping, wanted.key, wanted.value);
    }
    static PyObject *const names = zelvo::keyword_names({"filter_"});
    return zelvo::call_with_keywords(ctx.match.bound(ctx.self()), names, obj, mapping, use_syntax, filter_);
}

struct Match {
    static constexpr const char *signature = "_match(self, obj, wanted, use__syntax=True, filter_=True)";
    static constexpr const char *doc =
        "Function that verifies wanted logic is in the obj.\n"
        "\n"
        "Args:\n"
        "    obj: the object to check, a dictionary or an object with attributes\n"
        "    wanted: a dictionary of keys (or attribute names) and their expected values\n"
        "    use__syntax: split keys at their first '__' into nested levels\n"
        "    filter_: True to answer whether obj matches, False to return what was found\n"
        "\n"
        "Returns:\n"
        "    with filter_ True, whether obj matches; with filter_ False, the found pair\n"
        "    (value, path), a list of found pairs, or a false value when nothing was found";
    static py::object call(zelvo::ArgsOf<Match> a);
};

py::object Match::call(zelvo::ArgsOf<Match> a) {
    Context ctx(a.get<"self">());
    return match_object(ctx, a.get<"obj">(), Wanted{a.get<"wanted">(), {}, {}}, a.get<"use__syntax">(),
                        a.get<"filter_">());
}

void add_matching(zelvo::ClassBuilder &find) { find.method<FormalizeLoopable>().method<Match>(); }

}  // namespace objects
