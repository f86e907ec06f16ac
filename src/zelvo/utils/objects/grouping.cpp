// zelvo.utils.objects, grouping of found values: GroupKeys.group_keys maps found pairs to the named
// groups of a requirement's path list, Find._populate_path writes group values into path
// templates, and the grouping stage of find narrows the values per group name to those that the
// requirements have in common and rebuilds the requirements' paths with them.
#include "finder.hpp"

#include <algorithm>

namespace objects {

namespace {

// The name of the leftmost named group of a compiled pattern (the first of its groupindex), or
// a null object when it has none.
py::object first_group_name(py::handle pattern) {
    // groupindex maps each group name to its number in the order the groups open, so its first key
    // is enough: "(?P<a>x)(?P<b>y)" gives "a".
    py::object names = zelvo::attr(pattern, ZELVO_ID(groupindex));
    py::object it = zelvo::steal(PyObject_GetIter(names.ptr()));
    PyObject *first = PyIter_Next(it.ptr());
    // A null from PyIter_Next means either the end or an error. Only the pending exception tells
    // them apart, so it is checked before null is returned as "no named group".
    if (first == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return adopt(first);
}

bool text_starts_with(py::handle text, PyObject *prefix) {
    // An exact str is compared directly, with -1 selecting a match at the start. A str subclass
    // goes through its own startswith, so an override there still counts.
    if (PyUnicode_CheckExact(text.ptr()))
        return PyUnicode_Tailmatch(text.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1) == 1;
    return zelvo::truth(zelvo::call_method(text, ZELVO_ID(startswith), prefix));
}

}  // namespace

// ---- GroupKeys.group_keys -----------------------------------------------------------------------

py::object group_keys(Context &ctx, py::handle source, py::handle reqs, py::handle all_keys) {
    // Without all_keys the flat list of pairs is wrapped as a single group. As groups and path
    // lists are paired one to one below, only the first path list in reqs then names values.
    py::object groups = zelvo::truth(all_keys) ? zelvo::borrow(source.ptr()) : zelvo::list_of(source);
    py::object sources = zelvo::new_list();
    zelvo::for_each(groups, [&](py::handle group) {
        py::object full_paths = zelvo::new_list();
        zelvo::for_each(group, [&](py::handle found) {
            py::object path = zelvo::get_item(found, zelvo::integer(1));
            py::object value = zelvo::list_of(zelvo::get_item(found, zelvo::integer(0)));
            // The value goes on the end of its path so that it lines up with the last step of the
            // requirement: ('up', ['Gi1', 'state']) becomes ['Gi1', 'state', 'up']. The addition
            // builds a new list and leaves the found path unchanged.
            zelvo::check_status(PyList_Append(full_paths.ptr(), zelvo::steal(PyNumber_Add(path.ptr(), value.ptr())).ptr()));
        });
        zelvo::check_status(PyList_Append(sources.ptr(), full_paths.ptr()));
    });
    // Sorting decides which group meets which path list in reqs. With two or more groups, the
    // elements at the first differing position must be comparable or TypeError is raised; a single
    // group needs no comparison.
    zelvo::check_status(PyList_Sort(sources.ptr()));

    py::object out = zelvo::new_list();
    py::object req_it = zelvo::steal(PyObject_GetIter(reqs.ptr()));
    for (Py_ssize_t g = 0; g < zelvo::size(sources); ++g) {
        py::object group = zelvo::item(sources, g);
        // Groups and path lists advance together, and the shorter side ends the pairing, so groups
        // beyond the last path list give no output.
        PyObject *next = PyIter_Next(req_it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) zelvo::throw_python();
            break;
        }
        py::object found_req = zelvo::steal(next);
        // Each found path yields one dict, even an empty one, so the output has one entry per pair
        // of the group. With the steps "(?P<intf>.*)", "state", "(?P<st>.*)", the path above gives
        // {'intf': 'Gi1', 'st': 'up'}.
        zelvo::for_each(group, [&](py::handle found_path) {
            py::object mapping = zelvo::new_dict();
            py::object elements = zelvo::steal(PyObject_GetIter(found_path.ptr()));
            py::object steps = zelvo::steal(PyObject_GetIter(found_req.ptr()));
            for (;;) {
                // Elements and steps are walked in parallel until either ends. An iterator error
                // also ends the loop, and the check after it raises that error before the mapping
                // is stored.
                py::object element = adopt(PyIter_Next(elements.ptr()));
                if (!element) break;
                py::object step = adopt(PyIter_Next(steps.ptr()));
                if (!step) break;
                zelvo::check_signals();
                py::object operator_regex =
                    ctx.is_operator(step) ? zelvo::attr(step, ZELVO_ID(regex)) : zelvo::boolean(false);
                const bool pattern_operator = zelvo::truth(operator_regex);
                // An operator with a pattern must not take this shortcut: comparing it with an
                // element runs its test, so a match would count as "equal" and the named value
                // would be lost.
                if (!pattern_operator && equal(element, step)) continue;
                py::object pattern;
                // Only a step that begins with the named group captures here; "Gi(?P<n>.*)" stores
                // nothing. The pattern just supplies the name, and the element is not matched
                // against it again.
                if (PyUnicode_Check(step.ptr()) && text_starts_with(step, ZELVO_STR("(?P<"))) {
                    pattern = ctx.compile(step, step);
                } else if (pattern_operator && text_starts_with(zelvo::attr(step, ZELVO_ID(value)), ZELVO_STR("(?P<"))) {
                    pattern = operator_regex;
                } else {
                    continue;
                }
                py::object name = first_group_name(pattern);
                if (!name) zelvo::raise(PyExc_IndexError, "list index out of range");
                // The whole element is stored, with its type, not the part the group would
                // capture. If two steps use the same name, the later element replaces the earlier
                // one.
                zelvo::set_item(mapping, name, element);
            }
            if (PyErr_Occurred()) zelvo::throw_python();
            zelvo::check_status(PyList_Append(out.ptr(), mapping.ptr()));
        });
    }
    return out;
}

struct GroupKeysMethod {
    static constexpr const char *signature = "group_keys(self, source, reqs, ret_num=None, all_keys=False)";
    static constexpr const char *doc =
        "Compose the dict which contains the headers as keys, and values\n"
        "from the source corresponding keys.\n"
        "\n"
        "Args:\n"
        "    source: the found pairs (value, path); with all_keys, a list of lists of them\n"
        "    reqs: the path lists whose named groups ('(?P<name>...)') name the values\n"
        "    ret_num: not used\n"
        "    all_keys: source is a list of groups of found pairs\n"
        "\n"
        "Returns:\n"
        "    a list with one dict per found pair, from group name to the key or value found\n"
        "    at the position of that group";
    static py::object call(zelvo::ArgsOf<GroupKeysMethod> a);
};

py::object GroupKeysMethod::call(zelvo::ArgsOf<GroupKeysMethod> a) {
    // A class method: it knows no finder.  Patterns compile afresh; names are read now.
    Context ctx(Py_None);
    return group_keys(ctx, a.get<"source">(), a.get<"reqs">(), a.get<"all_keys">());
}

// ---- Find._populate_path ------------------------------------------------------------------------

py::object populate_path(Context &ctx, py::handle path, py::handle keys, py::handle device) {
    // An empty path list or None comes back as the same object, without looking at keys.
    if (!zelvo::truth(path)) return zelvo::borrow(path.ptr());
    py::object paths = zelvo::new_list();
    // Each mapping in keys is combined with each path list, so two mappings and three paths give
    // at most six results before duplicates go. Empty keys give an empty result, even for a path
    // list that has entries.
    zelvo::for_each(keys, [&](py::handle key) {
        zelvo::for_each(path, [&](py::handle p) {
            py::object loc = zelvo::new_list();
            bool abandoned = false;
            auto add = [&](py::handle value) { zelvo::check_status(PyList_Append(loc.ptr(), value.ptr())); };
            // Named-group fill: the mapped value when the step's first named group is mapped and
            // the value fits the step; the step's text when the group is not mapped (or the step
            // names no group).
            auto fill = [&](py::handle pattern, py::handle text, py::handle op) {
                py::object var = first_group_name(pattern);
                // For an operator, text is its pattern string, so an unmapped group turns the
                // operator into a plain string step. A later call can still fill that step, but
                // then tests it with match rather than with the operator.
                if (!var || !zelvo::contains(key, var)) return add(text);
                py::object vkeys = zelvo::get_item(key, var);
                py::object vtext = text_of(vkeys);
                // The test uses the value's text while the value itself is added: 10 is tested as
                // "10" and stays an int in the path. match is anchored only at the start, so a
                // pattern for "1" also accepts "10".
                const bool fits = op ? equal(op, vtext)
                                     : zelvo::truth(zelvo::call_method(pattern, ZELVO_ID(match), vtext));
                if (fits) return add(vkeys);
                // One mapped value that does not fit discards this whole combination of mapping
                // and path. Other combinations are unaffected.
                abandoned = true;
            };
            py::object steps = zelvo::steal(PyObject_GetIter(p.ptr()));
            while (!abandoned) {
                py::object step = adopt(PyIter_Next(steps.ptr()));
                if (!step) break;
                zelvo::check_signals();
                if (ctx.is_operator(step)) {
                    // A not-exists operator adds no step, so the rebuilt path is shorter than its
                    // template.
                    if (ctx.is_not_exists(step)) continue;
                    py::object value = zelvo::attr(step, ZELVO_ID(value));
                    if (!PyUnicode_Check(value.ptr())) {
                        add(value);
                    } else if (equal(value, ZELVO_STR("{uut}"))) {
                        add(device);
                    } else {
                        py::object regex = zelvo::attr(step, ZELVO_ID(regex));
                        // Both conditions are needed: the operator must carry a compiled pattern
                        // and its value must read as one. Otherwise the operator's plain value
                        // takes its place in the path.
                        if (zelvo::truth(regex) && is_pattern_string(value)) {
                            fill(regex, value, step);
                        } else {
                            add(value);
                        }
                    }
                } else if (PyUnicode_Check(step.ptr()) && equal(step, ZELVO_STR("{uut}"))) {
                    add(device);
                } else if (PyUnicode_Check(step.ptr()) && is_pattern_string(step)) {
                    // The null operator handle makes fill test the value with the compiled
                    // pattern's match.
                    fill(ctx.compile(step, step), step, py::handle());
                } else {
                    add(step);  // a literal, or a step that is not a str
                }
            }
            // This comes before the append because an iterator failure looks like the end of the
            // steps, and a truncated path would otherwise be kept.
            if (PyErr_Occurred()) zelvo::throw_python();
            if (!abandoned) zelvo::check_status(PyList_Append(paths.ptr(), loc.ptr()));
        });
    });
    // Duplicates removed through a set of tuples, in the set's order.
    py::object distinct = zelvo::steal(PySet_New(nullptr));
    zelvo::for_each(paths, [&](py::handle loc) {
        // Lists cannot be hashed, so each path goes in as a tuple, and every step in it must be
        // hashable or TypeError is raised. Equality decides what is a duplicate: [1, 'a'] and
        // [True, 'a'] collapse into the one added first.
        zelvo::check_status(PySet_Add(distinct.ptr(), zelvo::steal(PyList_AsTuple(loc.ptr())).ptr()));
    });
    py::object out = zelvo::new_list();
    zelvo::for_each(distinct, [&](py::handle t) {
        zelvo::check_status(PyList_Append(out.ptr(), zelvo::steal(PySequence_List(t.ptr())).ptr()));
    });
    return out;
}

struct PopulatePath {
    static constexpr const char *signature = "_populate_path(self, path, keys, device=None, _cur_path=None, _first=True)";
    static constexpr const char *doc = "Create the multiple paths out of the paths";
    static py::object call(zelvo::ArgsOf<PopulatePath> a);
};

py::object PopulatePath::call(zelvo::ArgsOf<PopulatePath> a) {
    Context ctx(a.get<"self">());
    // When the caller gives no device, "{uut}" steps are filled with None.
    return populate_path(ctx, a.get<"path">(), a.get<"keys">(), a.get<"device">());
}

// ---- The grouping stage -------------------------------------------------------------------------

namespace {

// A dict group value is compared and written as the text of its key view.
py::object group_value(py::handle value, bool guarded) {
    if (!PyDict_Check(value.ptr())) return zelvo::borrow(value.ptr());
    try {
        // The text makes a dict usable in the sets of values: {'a': 1, 'b': 2} becomes
        // "dict_keys(['a', 'b'])". Dicts with the same keys in the same order therefore count as
        // the same value, whatever they hold.
        return zelvo::steal(PyObject_Str(zelvo::call_method(value, ZELVO_ID(keys)).ptr()));
    } catch (const zelvo::PythonError &) {
        // The gathering pass asks for the guard and goes on with the dict itself when its text
        // cannot be made. The rebuilding pass does not, so there the error reaches the caller.
        if (!guarded) throw;
        zelvo::expect_error(PyExc_Exception);
        return zelvo::borrow(value.ptr());
    }
}

// key in gkeys and value not in gkeys[key]
bool excluded(py::handle gkeys, py::handle key, py::handle value) {
    // A group name that no earlier requirement has recorded excludes nothing.
    PyObject *kept = PyDict_GetItemWithError(gkeys.ptr(), key.ptr());
    if (kept == nullptr) {
        if (PyErr_Occurred()) zelvo::throw_python();
        return false;
    }
    return !zelvo::contains(kept, value);
}

}  // namespace

// Two passes are needed because a later requirement can narrow a set after an earlier one was
// read. If the first finds intf Gi1 and Gi2 and the second Gi2 and Gi3, gkeys ends as {Gi2}; only
// then can the second pass drop the first requirement's Gi1.
void grouping_stage(Context &ctx, py::handle return_objs, py::handle all_keys) {
    py::handle self = ctx.self();
    py::object gkeys = zelvo::new_dict();
    py::object all_outputs = zelvo::new_list();
    static PyObject *const ret_num = zelvo::keyword_names({"ret_num"});

    py::object found_objects = zelvo::attr(self, ZELVO_ID(found_objects));
    py::object requirements = zelvo::steal(PySequence_List(zelvo::attr(self, ZELVO_ID(initial_requirements)).ptr()));
    py::object found_it = zelvo::steal(PyObject_GetIter(found_objects.ptr()));
    for (Py_ssize_t r = 0; r < zelvo::size(requirements); ++r) {
        py::object found = adopt(PyIter_Next(found_it.ptr()));
        if (!found) break;
        py::object req = zelvo::item(requirements, r);
        py::object method = zelvo::attr(state.group_keys.get(), ZELVO_ID(group_keys));
        // all_keys is not passed on, so the found pairs are treated as one flat group and named by
        // the first path list in args.
        py::object outputs = zelvo::call_with_keywords(method, ret_num, found, zelvo::attr(req, ZELVO_ID(args)),
                                                       zelvo::new_dict());
        // The mappings are kept unfiltered for the second pass, which tests them against the final
        // sets.
        py::object temp_output = zelvo::steal(PySequence_List(outputs.ptr()));
        py::object temp = zelvo::new_dict();
        zelvo::for_each(outputs, [&](py::handle output) {
            py::object items = zelvo::steal(PyObject_GetIter(zelvo::call_method(output, ZELVO_ID(items)).ptr()));
            while (PyObject *next = PyIter_Next(items.ptr())) {
                py::object item = zelvo::steal(next);
                auto [key, raw] = zelvo::unpack_pair(item);
                py::object value = group_value(raw, true);
                // The first excluded value ends the reading of this mapping, but values already
                // taken from it stay in temp. Item order therefore affects what is gathered; the
                // second pass judges the mapping as a whole.
                if (excluded(gkeys, key, value)) break;
                py::object values = zelvo::borrow(zelvo::check(PyDict_SetDefault(
                    temp.ptr(), key.ptr(), zelvo::steal(PySet_New(nullptr)).ptr())));
                zelvo::check_status(PySet_Add(values.ptr(), value.ptr()));
            }
            if (PyErr_Occurred()) zelvo::throw_python();
        });
        // gkeys changes only after all outputs of the requirement are read, so values found by the
        // same requirement add up instead of excluding each other. A name whose values were all
        // excluded is missing from temp and keeps its old set: {Gi1} followed by a requirement
        // with only Gi3 stays {Gi1}.
        zelvo::for_each_mapping_item(temp, [&](py::handle key, py::handle values) {
            PyObject *kept = PyDict_GetItemWithError(gkeys.ptr(), key.ptr());
            if (kept == nullptr && PyErr_Occurred()) zelvo::throw_python();
            if (kept == nullptr) {
                zelvo::set_item(gkeys, key, values);
            } else {
                zelvo::set_item(gkeys, key, zelvo::call_method(values, ZELVO_ID(intersection), kept));
            }
        });
        if (PyErr_Occurred()) zelvo::throw_python();
        // Appended even when empty, so that index r in all_outputs belongs to requirement r.
        zelvo::check_status(PyList_Append(all_outputs.ptr(), temp_output.ptr()));
    }
    if (PyErr_Occurred()) zelvo::throw_python();

    requirements = zelvo::steal(PySequence_List(zelvo::attr(self, ZELVO_ID(initial_requirements)).ptr()));
    const bool flat = !zelvo::truth(all_keys);
    // all_outputs is shorter when found_objects ran out before the requirements did; the surplus
    // requirements are not rebuilt.
    const Py_ssize_t pairs = std::min(zelvo::size(requirements), zelvo::size(all_outputs));
    for (Py_ssize_t r = 0; r < pairs; ++r) {
        py::object args = zelvo::attr(zelvo::item(requirements, r), ZELVO_ID(args));
        py::object temp = zelvo::new_list();
        zelvo::for_each(zelvo::item(all_outputs, r), [&](py::handle output) {
            py::object req = args;
            py::object keys = zelvo::new_dict();
            bool dropped = false;
            zelvo::for_each_item(output, [&](py::handle key, py::handle raw) {
                // The callback cannot stop the iteration, so the flag skips the remaining items
                // once a value is excluded.
                if (dropped) return;
                py::object value = group_value(raw, false);
                zelvo::set_item(keys, key, value);
                if (excluded(gkeys, key, value)) dropped = true;
            });
            if (dropped) return;
            // Each group name is filled in its own call, which starts from the previous result;
            // groups not yet reached survive as pattern text. With intf 'Gi1' and st 'up',
            // [['(?P<intf>.*)', 'state', '(?P<st>.*)']] becomes [['Gi1', 'state', '(?P<st>.*)']],
            // then [['Gi1', 'state', 'up']]. An empty mapping leaves args as they are.
            zelvo::for_each_mapping_item(keys, [&](py::handle gkey, py::handle value) {
                py::object one = zelvo::new_dict();
                zelvo::set_item(one, gkey, value);
                // The direct call is taken only when the finder's _populate_path is the one
                // defined here; otherwise the finder's own method is called, so an override takes
                // part.
                if (ctx.populate_path.ours(self)) {
                    req = populate_path(ctx, req, zelvo::list_of(one), Py_None);
                } else {
                    req = zelvo::call(ctx.populate_path.bound(self), req, zelvo::list_of(one));
                }
            });
            if (!zelvo::truth(req)) return;  // every rebuilt path list was abandoned: no entry
            // This undoes the joining in group_keys: the last step becomes the value and the rest
            // its path, so ['Gi1', 'state', 'up'] gives ('up', ['Gi1', 'state']). The path needs
            // at least one step.
            py::object first = zelvo::get_item(req, zelvo::integer(0));
            py::object last = zelvo::get_item(first, zelvo::integer(-1));
            py::object all_but_last = zelvo::steal(PySlice_New(nullptr, zelvo::integer(-1).ptr(), nullptr));
            py::object steps = zelvo::get_item(first, all_but_last);
            zelvo::check_status(PyList_Append(temp.ptr(), zelvo::tuple_of(last, steps).ptr()));
        });
        // Flat results are merged into one list of pairs, where an empty temp adds nothing. With
        // all_keys each processed requirement adds its own list, even an empty one, which keeps
        // the lists in requirement order.
        zelvo::call_method(return_objs, flat ? ZELVO_ID(extend) : ZELVO_ID(append), temp);
    }
}

void add_path_templates(zelvo::ClassBuilder &find) { find.method<PopulatePath>(); }

py::object make_group_keys_class() {
    static constexpr const char *doc =
        "Compose the dict which contains the headers as keys, and values\n"
        "from the source corresponding keys.";
    // As a class method, group_keys can be called without creating an instance.
    return zelvo::ClassBuilder("GroupKeys", zelvo::tuple_of(), doc).classmethod<GroupKeysMethod>().build();
}

}  // namespace objects
