// zelvo.utils.objects, the search: Find.find with its intake and the finder's state, the driver
// that walks the searched items per requirement (descending one path step at a time through
// sub-searches), the intersection of the per-requirement results (through sets, or by identity and
// equality when they cannot be hashed), the state recording for the grouping stage, the index
// option with Find._build_dict, and Find.reset_keys.
#include "finder.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace objects {

namespace {

// ---- The finder's state -------------------------------------------------------------------------

// self.<name>, or a null object when the lookup fails (an ordinary failure counts as absent).
py::object state_attr(py::handle self, PyObject *name) {
    PyObject *value = nullptr;
    if (zelvo::compat::get_optional_attr(self.ptr(), name, &value) < 0) zelvo::expect_error(PyExc_Exception);
    return adopt(value);
}

void reset_state(py::handle self) {
    for (PyObject *name : {ZELVO_ID(found_objects), ZELVO_ID(initial_object), ZELVO_ID(initial_requirements),
                           ZELVO_ID(initial_found_objects)}) {
        if (state_attr(self, name)) zelvo::check_status(PyObject_DelAttr(self.ptr(), name));
    }
}

// ---- Results of one call ------------------------------------------------------------------------

// What the state recording needs of the search, read once for the calls that share a context: the
// number of initial requirements and the value that the first searched item holds under the first
// path step (`out`).  Reading it never fails a search: whatever cannot be read counts as absent.
struct Bookkeeping {
    // Forgets what was read of the finder's state (a call has recorded it anew).
    void state_recorded() {
        recorded = -1;
        ready = false;
        requirements = 0;
        out = py::object();
    }
    int recorded = -1;  // whether the finder holds initial_object (-1: not asked yet)
    bool ready = false;
    Py_ssize_t requirements = 0;
    py::object out;  // null when there is nothing to compare with
};

// How the hashing of one value would go, told without hashing when that is certain.
enum class Hashing { Fine, Unhashable, Unknown };

Hashing predict_hashing(py::handle obj, int depth = 0) {
    PyObject *o = obj.ptr();
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        o == Py_None || PyBytes_CheckExact(o))
        return Hashing::Fine;
    if (PyTuple_CheckExact(o)) {
        if (depth > 32) return Hashing::Unknown;  // deeper tuples are left to the hashing itself
        zelvo::Tuple items(obj);
        for (py::handle element : items) {
            const Hashing hashing = predict_hashing(element, depth + 1);
            if (hashing != Hashing::Fine) return hashing;
        }
        return Hashing::Fine;
    }
    if (Py_TYPE(o)->tp_hash == PyObject_HashNotImplemented) return Hashing::Unhashable;
    return Hashing::Unknown;
}

// True when set(items) would certainly fail with "unhashable type" before any other error could
// arise; false when it would certainly succeed; otherwise it has to be tried.
enum class SetRoute { Works, Fails, Try };

SetRoute predict_set(py::handle items) {
    if (!PyList_CheckExact(items.ptr())) return SetRoute::Try;
    for (Py_ssize_t i = 0; i < zelvo::size(items); ++i) {
        switch (predict_hashing(zelvo::item(items, i))) {
        case Hashing::Fine: break;
        case Hashing::Unhashable: return SetRoute::Fails;
        case Hashing::Unknown: return SetRoute::Try;
        }
    }
    return SetRoute::Works;
}

// ---- The driver ---------------------------------------------------------------------------------

// The result lists of the requirements of one call, in requirement order.
using Lists = std::vector<py::object>;

// _unhashable_intersection on the result lists.
py::object intersect_lists(Context &ctx, const Lists &lists);

class Search {
public:
    Search(Context &ctx, py::handle filter_, py::handle all_keys, Bookkeeping &books)
        : ctx_(ctx), filter_(filter_), all_keys_(all_keys), filtering_(zelvo::truth(filter_)), books_(books) {}

    // The driver, the state recording and the grouping stage over the searched items `from_`.
    py::object run(py::handle from_, py::handle requirements, py::handle type_) {
        Lists r_return_objs;
        py::object it = zelvo::steal(PyObject_GetIter(requirements.ptr()));
        while (PyObject *next = PyIter_Next(it.ptr())) {
            py::object req = zelvo::steal(next);
            zelvo::check_signals();
            if (!zelvo::isinstance(req, ctx_.r_class.get())) raise_not_a_requirement(req, requirements);
            py::object results = zelvo::new_list();
            requirement(from_, req, type_, results);
            r_return_objs.push_back(std::move(results));
        }
        if (PyErr_Occurred()) zelvo::throw_python();
        return finish(from_, r_return_objs);
    }

    // One sub-search that runs directly: `[child]` searched with the path list list[offset:], as
    // find would search it with one requirement made of that path list.
    py::object sub_search(py::handle child, py::handle list, Py_ssize_t offset) {
        zelvo::RecursionGuard level(zelvo::while_calling);
        py::object results = zelvo::new_list();
        holds_ = true;
        const bool went_on = path_list(child, list, offset, results);
        if (filtering_ && went_on && holds_) append(results, child);
        Lists r_return_objs{std::move(results)};
        return finish(child, r_return_objs, true);
    }

private:
    [[noreturn]] static void raise_not_a_requirement(py::handle req, py::handle requirements) {
        py::object type_text = zelvo::format_value(zelvo::type_handle(Py_TYPE(req.ptr())));
        py::object all = zelvo::format_value(requirements);
        zelvo::raise(PyExc_TypeError,
                     "Requirements list can only contain R objects. Another type was found: %U in %U",
                     type_text.ptr(), all.ptr());
    }

    // `if type_:` and `for cls in type_: if isinstance(item, cls)`: an exact list is read by index
    // (an instance test may run code that changes it), any other list through its own protocol.
    static bool admitted(py::handle item, py::handle type_) {
        if (!PyList_CheckExact(type_.ptr())) {
            if (!zelvo::truth(type_)) return true;
            bool found = false;
            py::object it = zelvo::steal(PyObject_GetIter(type_.ptr()));
            while (!found) {
                py::object cls = adopt(PyIter_Next(it.ptr()));
                if (!cls) break;
                found = zelvo::isinstance(item, cls);
            }
            if (PyErr_Occurred()) zelvo::throw_python();
            return found;
        }
        if (zelvo::size(type_) == 0) return true;
        for (Py_ssize_t i = 0; i < zelvo::size(type_); ++i)
            if (zelvo::isinstance(item, zelvo::item(type_, i))) return true;
        return false;
    }

    // One requirement over every searched item.
    void requirement(py::handle from_, py::handle req, py::handle type_, py::handle results) {
        py::object args = zelvo::attr(req, ZELVO_ID(args));
        py::object kwargs;
        const bool by_keywords = !zelvo::truth(args);
        if (by_keywords) kwargs = zelvo::attr(req, ZELVO_ID(kwargs));
        zelvo::for_each(from_, [&](py::handle item) {
            if (!admitted(item, type_)) return;
            if (by_keywords) {  // keyword requirements: one check of the item, with the "__" syntax
                py::object ret = keyword_match(item, kwargs);
                if (!zelvo::truth(ret)) return;
                if (filtering_) {
                    append(results, item);
                } else {
                    add_found(results, ret);  // a found pair, or each pair of a list of them
                }
                return;
            }
            holds_ = true;  // path lists: every one must hold (filter_ true) or adds its pairs
            py::object it = zelvo::steal(PyObject_GetIter(args.ptr()));
            while (PyObject *next = PyIter_Next(it.ptr())) {
                py::object arg_list = zelvo::steal(next);
                check_path_list(arg_list, args);
                if (!path_list(item, arg_list, 0, results)) break;
            }
            if (PyErr_Occurred()) zelvo::throw_python();
            if (filtering_ && holds_) append(results, item);
        });
    }

    static void append(py::handle list, py::handle value) { zelvo::check_status(PyList_Append(list.ptr(), value.ptr())); }

    // A path list is a list of at least two elements.
    static void check_path_list(py::handle arg_list, py::handle args) {
        if (!PyList_Check(arg_list.ptr())) {
            py::object text = zelvo::steal(PyObject_Str(arg_list.ptr()));
            py::object args_text = zelvo::steal(PyObject_Str(args.ptr()));
            zelvo::raise(PyExc_TypeError,
                         "'args' has to be list. Instead %U in %U was provided. Examples of acceptable requirement:\n"
                         "find(iterable, R(['a','b', 1]) ",
                         text.ptr(), args_text.ptr());
        }
        if (zelvo::size(arg_list) < 2) {
            py::object text = zelvo::steal(PyObject_Str(arg_list.ptr()));
            py::object args_text = zelvo::steal(PyObject_Str(args.ptr()));
            zelvo::raise(PyExc_ValueError,
                         "R object expected *args list with at least 2 values that the last one will be used as the "
                         "expected value but instead received %U within %U",
                         text.ptr(), args_text.ptr());
        }
    }

    // self._match(item, kwargs, filter_=filter_), with the "__" syntax.
    py::object keyword_match(py::handle item, py::handle kwargs) {
        if (ctx_.match.ours(ctx_.self())) return match_object(ctx_, item, Wanted{kwargs, {}, {}}, Py_True, filter_);
        static PyObject *const names = zelvo::keyword_names({"filter_"});
        return zelvo::call_with_keywords(ctx_.match.bound(ctx_.self()), names, item, kwargs, filter_);
    }

    // The path list list[offset:] on one item: its last step with the expected value checked by
    // _match, or its first step taken by sub-searches.  With filter_ true, `holds_` turns
    // false when the path list does not hold; with filter_ false, the found pairs go to `results`.
    // Returns false when the remaining path lists of the requirement are not tried for the item.
    bool path_list(py::handle item, py::handle list, Py_ssize_t offset, py::handle results) {
        const Py_ssize_t size = zelvo::size(list) - offset;
        if (size < 2) zelvo::raise(PyExc_RuntimeError, "path list changed size during the search");
        py::object step = zelvo::item(list, offset);
        if (size == 2) {
            py::object expected = zelvo::item(list, offset + 1);
            zelvo::check_status(PyObject_Hash(step.ptr()) == -1 ? -1 : 0);  // as {step: expected} hashes it
            Traits &traits = ctx_.traits_for(step, expected);
            py::object ret = call_match(ctx_, item, Wanted{{}, step, expected, &traits}, Py_False, filter_);
            const bool found = zelvo::truth(ret);
            if (filtering_) {
                if (!found) holds_ = false;
                return found;
            }
            if (found) add_found(results, ret);
            return true;
        }

        std::vector<std::pair<py::object, py::object>> children;  // (sub-object, its key)
        if (!locate(item, step, children)) {
            holds_ = false;
            return false;
        }
        bool any = false;
        for (auto &[child, key] : children) {
            zelvo::check_signals();
            py::object found = descend(child, list, offset);
            if (filtering_) {
                if (zelvo::truth(found)) {
                    any = true;
                    break;
                }
                continue;
            }
            merge(found, key, results);
        }
        if (filtering_ && !any) {
            holds_ = false;
            return false;
        }
        return true;
    }

    // The sub-objects of `item` under the first path step, with their keys; false when the item
    // is ended for this requirement.
    bool locate(py::handle item, py::handle step, std::vector<std::pair<py::object, py::object>> &children) {
        const bool is_dict = PyDict_Check(item.ptr());
        try {
            if (is_dict && text_begins_with_paren(step)) {
                py::object match = zelvo::attr(compile_step(step), ZELVO_ID(match));
                zelvo::for_each_mapping_item(item, [&](py::handle k, py::handle v) {
                    if (zelvo::truth(zelvo::call(match, text_of(k))))
                        children.emplace_back(zelvo::borrow(v.ptr()), zelvo::borrow(k.ptr()));
                });
                return true;
            }
            if (is_dict) {
                if (ctx_.is_operator(step)) set_parent(step, item);
                if (PyDict_CheckExact(item.ptr())) {
                    PyObject *found = PyDict_GetItemWithError(item.ptr(), step.ptr());
                    if (found == nullptr) {
                        if (PyErr_Occurred()) zelvo::throw_python();
                        return false;
                    }
                    children.emplace_back(zelvo::borrow(found), zelvo::borrow(step.ptr()));
                    return true;
                }
                children.emplace_back(zelvo::get_item(item, step), zelvo::borrow(step.ptr()));
                return true;
            }
            if (!PyUnicode_Check(step.ptr())) return false;  // getattr() refuses it: the item is ended
            py::object found = zelvo::optional_attr(item, step.ptr());
            if (!found) return false;
            children.emplace_back(std::move(found), zelvo::borrow(step.ptr()));
            return true;
        } catch (const zelvo::PythonError &) {
            if (invalid_step_) throw;
            zelvo::expect_error(PyExc_Exception);
            return false;
        }
    }

    // A regular-expression step; one that does not compile is an error of the caller's.
    py::object compile_step(py::handle step) {
        try {
            return ctx_.compile(step, step);
        } catch (const zelvo::PythonError &) {
            invalid_step_ = PyErr_ExceptionMatches(PyExc_ValueError);
            throw;
        }
    }

    // The sub-search: self.find([child], R(list[offset + 1:]), filter_=..., _first=False, all_keys=...).
    py::object descend(py::handle child, py::handle list, Py_ssize_t offset);

    // The found pairs of a sub-search, each with `key` in front of its path.
    static void merge(py::handle found, py::handle key, py::handle results) {
        auto take = [&](py::handle pair) {
            auto [value, path] = zelvo::unpack_pair(pair);
            if (PyList_CheckExact(path.ptr())) {
                zelvo::check_status(PyList_Insert(path.ptr(), 0, key.ptr()));
            } else {
                zelvo::call_method(path, ZELVO_ID(insert), zelvo::integer(0), key);
            }
            append(results, pair);
        };
        zelvo::for_each(found, [&](py::handle element) {
            if (PyList_Check(element.ptr())) {
                for_each_found(element, take);
            } else if (PyTuple_Check(element.ptr())) {
                take(element);
            }
        });
    }

    // After the last requirement: the intersection, the state recording and the grouping stage.
    // `from_` is the searched iterable, or with `single` the one item that a sub-search searches.
    py::object finish(py::handle from_, const Lists &r_return_objs, bool single = false) {
        py::object return_objs = intersect(r_return_objs);
        record(from_, single, return_objs);
        // found_objects gets one list per requirement only in searches with several of them.
        // The grouping stage maps found pairs: a search for the items themselves has none to group.
        if (filtering_ || books_.requirements <= 1 || zelvo::truth(return_objs)) return return_objs;
        py::object found_objects = state_attr(ctx_.self(), ZELVO_ID(found_objects));
        if (found_objects && zelvo::truth(found_objects)) {
            const Py_ssize_t recorded = PyObject_Size(found_objects.ptr());
            if (recorded < 0) zelvo::expect_error(PyExc_Exception);
            if (recorded == books_.requirements) grouping_stage(ctx_, return_objs, all_keys_);
        }
        return return_objs;
    }

    // The results that every requirement has.
    py::object intersect(const Lists &r_return_objs) {
        if (r_return_objs.empty()) return zelvo::new_list();
        py::object return_objs = r_return_objs.front();
        py::object fallback;  // our own _unhashable_intersection gives the same list every time
        for (const py::object &r_item : r_return_objs) {
            py::object through_sets = set_intersection(return_objs, r_item);
            if (through_sets) {
                return_objs = std::move(through_sets);
                continue;
            }
            if (ctx_.unhashable_intersection.ours(ctx_.self())) {
                // One list of at most one result, of this search's own making, is its own intersection
                // (nobody else holds that list: it need not be a new one).
                const bool single = r_return_objs.size() == 1 && PyList_CheckExact(r_return_objs.front().ptr()) &&
                                    zelvo::size(r_return_objs.front()) <= 1;
                if (!fallback) fallback = single ? r_return_objs.front() : intersect_lists(ctx_, r_return_objs);
                return_objs = fallback;
            } else {
                py::object lists = zelvo::new_list();
                for (const py::object &list : r_return_objs) append(lists, list);
                return_objs = zelvo::call(ctx_.unhashable_intersection.bound(ctx_.self()), lists);
            }
        }
        if (!PyList_Check(return_objs.ptr())) return_objs = zelvo::steal(PySequence_List(return_objs.ptr()));
        return return_objs;
    }

    // list(set(a).intersection(set(b))), or a null object (no exception) when an item cannot be
    // hashed ("unhashable type"); any other TypeError is raised.
    static py::object set_intersection(py::handle a, py::handle b) {
        const SetRoute first = predict_set(a);
        if (first == SetRoute::Fails) return {};
        if (first == SetRoute::Works && predict_set(b) == SetRoute::Fails) return {};  // `a` hashes quietly
        try {
            py::object left = zelvo::steal(PySet_New(a.ptr()));
            py::object right = zelvo::steal(PySet_New(b.ptr()));
            py::object both = zelvo::call_method(left, ZELVO_ID(intersection), right);
            return zelvo::steal(PySequence_List(both.ptr()));
        } catch (const zelvo::PythonError &) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
            zelvo::Caught error;
            py::object text = zelvo::steal(PyObject_Str(error.get().ptr()));
            if (PyUnicode_Tailmatch(text.ptr(), ZELVO_STR("unhashable type"), 0, PY_SSIZE_T_MAX, -1) != 1)
                error.rethrow();
            return {};
        }
    }

    // In a search with several requirements, the call one level below the first searched item
    // records its results for the grouping stage.
    void record(py::handle from_, bool single, py::handle return_objs) {
        Bookkeeping &books = books_;
        read_bookkeeping(books);
        if (books.requirements <= 1 || !books.out || !zelvo::truth(return_objs)) return;
        if (!single && PySet_Check(from_.ptr())) return;
        py::object first = single ? zelvo::borrow(from_.ptr()) : adopt(PySequence_GetItem(from_.ptr(), 0));
        if (!first) {
            zelvo::expect_error(PyExc_Exception);
            return;
        }
        if (!PyDict_Check(first.ptr())) return;
        py::object same = adopt(PyObject_RichCompare(books.out.ptr(), first.ptr(), Py_EQ));
        int last_step = same ? PyObject_IsTrue(same.ptr()) : -1;
        if (last_step < 0) {
            zelvo::expect_error(PyExc_Exception);
            return;
        }
        if (last_step == 0) return;
        py::handle self = ctx_.self();
        py::object initial = state_attr(self, ZELVO_ID(initial_found_objects));
        if (!initial || !zelvo::truth(initial)) {
            zelvo::set_attr(self, ZELVO_ID(initial_found_objects), return_objs);
            zelvo::set_attr(self, ZELVO_ID(found_objects), zelvo::new_list());
        }
        zelvo::call_method(zelvo::attr(self, ZELVO_ID(found_objects)), ZELVO_ID(append), return_objs);
    }

    void read_bookkeeping(Bookkeeping &books) {
        if (books.ready) return;
        books.ready = true;
        try {
            py::handle self = ctx_.self();
            py::object requirements = state_attr(self, ZELVO_ID(initial_requirements));
            if (!requirements) return;
            books.requirements = zelvo::length(requirements);
            if (books.requirements <= 1 || !zelvo::truth(requirements)) return;
            py::object args = zelvo::attr(zelvo::get_item(requirements, zelvo::integer(0)), ZELVO_ID(args));
            if (!zelvo::truth(args)) return;
            // The first path step of the search, whatever its truth: 0, '' and False are keys too.
            py::object key = zelvo::get_item(zelvo::get_item(args, zelvo::integer(0)), zelvo::integer(0));
            py::object initial = state_attr(self, ZELVO_ID(initial_object));
            if (!initial || !zelvo::truth(initial) || PySet_Check(initial.ptr())) {
                books.out = zelvo::new_dict();  // nothing to read: compared with an empty dict
                return;
            }
            py::object first = zelvo::get_item(initial, zelvo::integer(0));
            py::object to_find_dict = state_attr(self, ZELVO_ID(to_find_dict));
            if (to_find_dict && zelvo::truth(to_find_dict) && PyDict_Check(first.ptr())) {
                books.out = zelvo::call_method(first, ZELVO_ID(get), key, zelvo::new_dict());
                return;
            }
            bool callable_key = false;
            if (PyUnicode_Check(key.ptr())) {
                callable_key = zelvo::contains(key, ZELVO_STR("callable"));
            } else if (int found = PySequence_Contains(key.ptr(), ZELVO_STR("callable")); found < 0) {
                zelvo::expect_error(PyExc_TypeError);  // a step that is no container holds no "callable"
            } else {
                callable_key = found == 1;
            }
            if (callable_key || PyDict_Check(first.ptr())) {
                books.out = zelvo::new_dict();
                return;
            }
            py::object value = PyUnicode_Check(key.ptr()) ? zelvo::optional_attr(first, key.ptr()) : py::object();
            books.out = value ? value : zelvo::new_dict();
        } catch (const zelvo::PythonError &) {
            zelvo::expect_error(PyExc_Exception);  // the bookkeeping never fails a search
            books.out = py::object();
        }
    }

    Context &ctx_;
    py::handle filter_, all_keys_;
    bool filtering_;
    bool holds_ = true;          // filter_ true: every path list so far holds for the item
    bool invalid_step_ = false;  // a regular-expression step did not compile
    Bookkeeping &books_;
};

// ---- find ---------------------------------------------------------------------------------------

// Whether the searched iterable stays as it is: a set (recorded without being indexed), or a
// sequence that can be counted and indexed (a list, a tuple, a str, a deque, a range, ...).  Other
// iterables (generators, views, maps, frozensets) are read into a list once.
bool kept_as_given(py::handle from_) {
    PyObject *o = from_.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyUnicode_Check(o) || PySet_Check(o)) return true;
    PyTypeObject *type = Py_TYPE(o);
    const bool counted = (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr) ||
                         (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_length != nullptr);
    return counted && PySequence_Check(o) == 1;
}

// Whether from_[0] is a dict; what cannot be indexed counts as no (the state is only recorded).
bool first_is_dict(py::handle from_) {
    PyObject *first = PySequence_GetItem(from_.ptr(), 0);
    if (first == nullptr) {
        zelvo::expect_error(PyExc_Exception);
        return false;
    }
    const bool is_dict = PyDict_Check(first);
    Py_DECREF(first);
    return is_dict;
}

struct Call {
    py::handle from_, requirements, type_, filter_, index, first, all_keys, kwargs;
};

py::object find_call(Context &ctx, const Call &c, Bookkeeping &books);

}  // namespace

py::object Search::descend(py::handle child, py::handle list, Py_ssize_t offset) {
    py::handle self = ctx_.self();
    const bool direct = ctx_.find.ours(self) && ctx_.normalize_r.ours(self) &&
                        ctx_.r_class.get().ptr() == state.r_class.ptr();
    if (direct && books_.recorded < 0) books_.recorded = state_attr(self, ZELVO_ID(initial_object)) ? 1 : 0;
    if (direct && books_.recorded == 1 && PyList_CheckExact(list.ptr())) {
        Search inner(ctx_, filter_, all_keys_, books_);
        return inner.sub_search(child, list, offset + 1);
    }
    // arg_list[1:]: a list of another class slices as its own class does.
    py::object rest = PyList_CheckExact(list.ptr())
                          ? zelvo::steal(PyList_GetSlice(list.ptr(), offset + 1, PY_SSIZE_T_MAX))
                          : zelvo::get_item(list, zelvo::steal(PySlice_New(zelvo::integer(offset + 1).ptr(), nullptr, nullptr)));
    if (direct && books_.recorded == 1 && PyList_CheckExact(rest.ptr())) {
        Search inner(ctx_, filter_, all_keys_, books_);
        return inner.sub_search(child, rest, 0);
    }
    py::object req = zelvo::call(ctx_.r_class.get(), rest);
    py::object from_ = zelvo::list_of(child);
    if (ctx_.find.ours(self)) {
        zelvo::RecursionGuard level(zelvo::while_calling);
        py::object requirements = zelvo::tuple_of(req);
        py::object kwargs = zelvo::new_dict();
        Call call{from_, requirements, Py_None, filter_, Py_None, Py_False, all_keys_, kwargs};
        return find_call(ctx_, call, books_);
    }
    static PyObject *const names = zelvo::keyword_names({"filter_", "_first", "all_keys"});
    return zelvo::call_with_keywords(ctx_.find.bound(self), names, from_, req, filter_, Py_False, all_keys_);
}

namespace {

// The index option: each found pair replaced by the object `index` levels down its path.
py::object apply_index(Context &ctx, py::handle from_, py::handle return_objs, py::handle index) {
    py::object out = zelvo::new_list();
    zelvo::for_each(return_objs, [&](py::handle found) {
        auto [value, path] = zelvo::unpack_pair(found);
        if (zelvo::compare(zelvo::integer(zelvo::length(path)), index, Py_LT)) {
            py::object i = zelvo::format_value(index);
            py::object s = zelvo::format_value(path);
            zelvo::raise(PyExc_ValueError, "Cannot use index of size '%U' on '%U'", i.ptr(), s.ptr());
        }
        py::object searched = zelvo::get_item(from_, zelvo::integer(0));  // looked up afresh for each pair
        py::object reached;
        if (ctx.build_dict.ours(ctx.self())) {
            reached = build_object(ctx, searched, path, index);
        } else {
            static PyObject *const names = zelvo::keyword_names({"from_", "keys", "index"});
            reached = zelvo::call_with_keywords(ctx.build_dict.bound(ctx.self()), names, searched, path, index);
        }
        zelvo::check_status(PyList_Append(out.ptr(), zelvo::tuple_of(reached, path).ptr()));
    });
    return out;
}

py::object find_call(Context &ctx, const Call &c, Bookkeeping &books) {
    py::handle self = ctx.self();
    if (zelvo::truth(c.first)) zelvo::call_method(self, ZELVO_ID(reset_keys));
    if (!zelvo::truth(c.from_)) return zelvo::new_list();

    py::object from_ = zelvo::borrow(c.from_.ptr());
    if (PyDict_Check(from_.ptr()) || !state.is_iterable(from_)) {
        from_ = zelvo::list_of(from_);
    } else if (!kept_as_given(from_)) {
        from_ = zelvo::steal(PySequence_List(from_.ptr()));
        if (zelvo::size(from_) == 0) return zelvo::new_list();
    }

    py::object type_ = zelvo::borrow(c.type_.ptr());
    if (type_.is_none()) type_ = zelvo::new_list();
    if (!PyList_Check(type_.ptr())) type_ = zelvo::list_of(type_);

    py::object requirements = zelvo::borrow(c.requirements.ptr());
    if (zelvo::size(requirements) == 0) {
        py::object empty = zelvo::tuple_of();
        requirements = zelvo::list_of(zelvo::steal(PyObject_Call(ctx.r_class.get().ptr(), empty.ptr(), c.kwargs.ptr())));
    } else if (zelvo::size(c.kwargs) > 0) {
        state.logger.warning(
            ZELVO_STR("Requirements were provided by using both *requirements and kwargs. Ignoring kwargs."));
    }
    requirements = ctx.normalize_r.ours(self) ? normalize_requirements(ctx, requirements)
                                              : zelvo::call(ctx.normalize_r.bound(self), requirements);

    if (!state_attr(self, ZELVO_ID(initial_object))) {
        // A shallow copy of what is searched; a sequence that cannot be copied is searched as a list.
        py::object initial = zelvo::try_call(zelvo::attr(state.copy.get(), ZELVO_ID(copy)), from_);
        if (!initial && !PyList_CheckExact(from_.ptr())) {
            zelvo::expect_error(PyExc_Exception);
            from_ = zelvo::list_copy(from_);
            initial = zelvo::call_method(state.copy.get(), ZELVO_ID(copy), from_);
        } else if (!initial) {
            zelvo::throw_python();
        }
        zelvo::set_attr(self, ZELVO_ID(initial_object), initial);
        zelvo::set_attr(self, ZELVO_ID(initial_requirements), requirements);
        if (!PySet_Check(from_.ptr()) && first_is_dict(from_)) zelvo::set_attr(self, ZELVO_ID(to_find_dict), Py_True);
        books.state_recorded();
    }

    Search search(ctx, c.filter_, c.all_keys, books);
    py::object return_objs = search.run(from_, requirements, type_);

    if (c.filter_.ptr() == Py_False && !c.index.is_none() && zelvo::length(from_) == 1)
        return apply_index(ctx, from_, return_objs, c.index);
    return return_objs;
}

}  // namespace

struct FindMethod {
    static constexpr const char *signature =
        "find(self, from_, *requirements, type_=None, filter_=True, index=None, _first=True, all_keys=False, "
        "**kwargs)";
    static constexpr const char *doc =
        "find\n"
        "\n"
        "Filters the objects that are matching the requirements in an iterable.\n"
        "\n"
        "Args:\n"
        "    from_: the object to search: an iterable of items; a dictionary, or an object\n"
        "        that is not iterable, is searched as the only item\n"
        "    *requirements: R objects that every result must satisfy\n"
        "    type_: None, a type or a list of types: only items of these types are kept\n"
        "    filter_: True returns the matching items; False returns found pairs of\n"
        "        (value, path), the path being the keys from the item down to the value\n"
        "    index: with filter_ False, the level of each found path to return\n"
        "    all_keys: return the grouped values as one list per requirement\n"
        "    **kwargs: keyword requirements, used as one requirement when no R is given;\n"
        "        '__' separates the names of nested levels (a__b is b below a)\n"
        "\n"
        "Examples:\n"
        "    >>> find([1, 'a', 2.5], type_=int)\n"
        "    [1]\n"
        "    >>> find(routers, R(status='up'), type_=Device)\n"
        "\n"
        "Note:\n"
        "    In the keyword syntax a name is split at its first '__', so a level whose name\n"
        "    ends with '_' cannot have a level below it, and a name that contains '__' cannot\n"
        "    be reached; object and attribute names that begin or end with '_' are best\n"
        "    given as path lists: R(['a_', 'b', value]).";
    static py::object call(zelvo::ArgsOf<FindMethod> a);
};

py::object FindMethod::call(zelvo::ArgsOf<FindMethod> a) {
    Context ctx(a.get<"self">());
    Bookkeeping books;
    Call call{a.get<"from_">(), a.get<"requirements">(), a.get<"type_">(), a.get<"filter_">(),
              a.get<"index">(), a.get<"_first">(), a.get<"all_keys">(), a.get<"kwargs">()};
    return find_call(ctx, call, books);
}

struct ResetKeys {
    static constexpr const char *signature = "reset_keys(self)";
    static constexpr const char *doc = "Remove the state that the previous search left on the finder.";
    static py::object call(zelvo::ArgsOf<ResetKeys> a);
};

py::object ResetKeys::call(zelvo::ArgsOf<ResetKeys> a) {
    reset_state(a.get<"self">());
    return zelvo::none();
}

// ---- _build_dict --------------------------------------------------------------------------------

namespace {

// One level down: the item under `key` of a dictionary, else the attribute named `key`.
py::object level_below(py::handle current, py::handle key) {
    if (PyDict_Check(current.ptr())) return zelvo::get_item(current, key);
    return zelvo::steal(PyObject_GetAttr(current.ptr(), key.ptr()));
}

}  // namespace

py::object build_object(Context &ctx, py::handle from_, py::handle keys, py::handle index) {
    py::object current = zelvo::borrow(from_.ptr());
    if (PyList_CheckExact(keys.ptr()) && PyLong_CheckExact(index.ptr()) && ctx.build_dict.ours(ctx.self())) {
        // A list of keys and a plain int: the walk needs no slices (each level would be ours).
        int overflow = 0;
        const long long levels = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (levels == -1 && PyErr_Occurred()) zelvo::throw_python();
        const bool unbounded = overflow != 0 || levels < 0;
        for (Py_ssize_t i = 0; i < zelvo::size(keys); ++i) {  // a look-up may change the path
            if (!unbounded && i >= levels) break;
            zelvo::check_signals();
            current = level_below(current, zelvo::item(keys, i));
        }
        return current;
    }
    py::object rest = zelvo::borrow(keys.ptr());
    py::object level = zelvo::borrow(index.ptr());
    py::object zero = zelvo::integer(0), one = zelvo::integer(1);
    for (;;) {
        zelvo::check_signals();
        if (!zelvo::truth(rest) || equal(level, zero)) return current;
        current = level_below(current, zelvo::get_item(rest, zero));
        rest = zelvo::steal(PySequence_GetSlice(rest.ptr(), 1, PY_SSIZE_T_MAX));
        level = zelvo::steal(PyNumber_Subtract(level.ptr(), one.ptr()));
        if (!ctx.build_dict.ours(ctx.self())) {
            static PyObject *const names = zelvo::keyword_names({"index"});
            return zelvo::call_with_keywords(ctx.build_dict.bound(ctx.self()), names, current, rest, level);
        }
    }
}

struct BuildDict {
    static constexpr const char *signature = "_build_dict(self, from_, keys, index)";
    static constexpr const char *doc = "Recursive function to return the right dictionary for the index";
    static py::object call(zelvo::ArgsOf<BuildDict> a);
};

py::object BuildDict::call(zelvo::ArgsOf<BuildDict> a) {
    Context ctx(a.get<"self">());
    return build_object(ctx, a.get<"from_">(), a.get<"keys">(), a.get<"index">());
}

// ---- Intersection of unhashable results ---------------------------------------------------------

namespace {

// The objects of a list, indexed for "is it there, by identity or equality" without comparing
// with elements that cannot be equal: objects of the builtin types get a hash of their contents
// (equal objects share it); objects of any other type may equal anything and are always compared.
class Membership {
public:
    explicit Membership(py::handle list) {
        const Py_ssize_t n = zelvo::size(list);
        elements_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object element = zelvo::item(list, i);
            identity_.emplace(element.ptr(), i);
            std::size_t hash = 0;
            if (content_hash(element, hash)) {
                buckets_[hash].push_back(i);
            } else {
                others_.push_back(i);
            }
            elements_.push_back(std::move(element));
            removed_.push_back(false);
        }
    }

    // The index of the first element (in list order) that is the needle or compares equal to it,
    // with the needle on the left (`needle_left`) or the element on the left; -1 when none.
    Py_ssize_t find(py::handle needle, bool needle_left) const {
        std::vector<Py_ssize_t> candidates;
        auto [first, last] = identity_.equal_range(needle.ptr());
        for (auto it = first; it != last; ++it)
            if (!removed_[static_cast<std::size_t>(it->second)]) candidates.push_back(it->second);
        std::size_t hash = 0;
        if (content_hash(needle, hash)) {
            if (auto bucket = buckets_.find(hash); bucket != buckets_.end())
                candidates.insert(candidates.end(), bucket->second.begin(), bucket->second.end());
            candidates.insert(candidates.end(), others_.begin(), others_.end());
        } else {
            candidates.resize(0);
            for (std::size_t i = 0; i < elements_.size(); ++i) candidates.push_back(static_cast<Py_ssize_t>(i));
        }
        std::sort(candidates.begin(), candidates.end());
        for (Py_ssize_t i : candidates) {
            const auto at = static_cast<std::size_t>(i);
            if (removed_[at]) continue;
            py::handle element = elements_[at];
            if (element.ptr() == needle.ptr()) return i;
            if (needle_left ? equal(needle, element) : equal(element, needle)) return i;
        }
        return -1;
    }

    void remove(Py_ssize_t i) { removed_[static_cast<std::size_t>(i)] = true; }

    py::object remaining() const {
        py::object out = zelvo::new_list();
        for (std::size_t i = 0; i < elements_.size(); ++i)
            if (!removed_[i]) zelvo::check_status(PyList_Append(out.ptr(), elements_[i].ptr()));
        return out;
    }

private:
    // A hash of the contents of an object of the builtin types (dict, list and tuple of them, and
    // the hashable scalars); false for anything else.
    static bool content_hash(py::handle obj, std::size_t &hash, int depth = 0) {
        PyObject *o = obj.ptr();
        if (depth > 50) return false;
        if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
            o == Py_None || PyBytes_CheckExact(o)) {
            const Py_hash_t h = PyObject_Hash(o);
            if (h == -1) zelvo::throw_python();
            hash = static_cast<std::size_t>(h);
            return true;
        }
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            std::size_t h = PyList_CheckExact(o) ? 0x51ed27u : 0x2545f4u;
            const Py_ssize_t n = zelvo::size(obj);
            for (Py_ssize_t i = 0; i < n; ++i) {
                std::size_t element = 0;
                if (!content_hash(zelvo::item(obj, i), element, depth + 1)) return false;
                h = (h ^ element) * 1099511628211u + 0x9e3779b97f4a7c15u;
            }
            hash = h;
            return true;
        }
        if (PyDict_CheckExact(o)) {
            std::size_t h = 0x7f4a7cu + static_cast<std::size_t>(zelvo::size(obj));
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *v = nullptr;
            while (PyDict_Next(o, &pos, &k, &v)) {
                std::size_t key = 0, value = 0;
                if (!content_hash(k, key, depth + 1) || !content_hash(v, value, depth + 1)) return false;
                h += (key * 31u) ^ (value + 0x9e3779b9u);  // order-independent, as dict equality is
            }
            hash = h;
            return true;
        }
        return false;
    }

    std::vector<py::object> elements_;
    std::vector<bool> removed_;
    std::unordered_multimap<PyObject *, Py_ssize_t> identity_;
    std::unordered_map<std::size_t, std::vector<Py_ssize_t>> buckets_;
    std::vector<Py_ssize_t> others_;
};

}  // namespace

py::object unhashable_remove(py::handle unhashables) {
    py::object out = zelvo::new_list();
    if (PyList_CheckExact(unhashables.ptr()) && zelvo::size(unhashables) <= 16) {
        // A short list: looking back is cheaper than a table (nothing here runs Python code).
        for (Py_ssize_t i = 0; i < zelvo::size(unhashables); ++i) {
            py::object item = zelvo::item(unhashables, i);
            bool seen = false;
            for (Py_ssize_t j = 0; j < zelvo::size(out) && !seen; ++j) seen = zelvo::item(out, j).ptr() == item.ptr();
            if (!seen) zelvo::check_status(PyList_Append(out.ptr(), item.ptr()));
        }
        return out;
    }
    std::unordered_set<PyObject *> seen;
    zelvo::for_each(unhashables, [&](py::handle item) {
        if (seen.insert(item.ptr()).second) zelvo::check_status(PyList_Append(out.ptr(), item.ptr()));
    });
    return out;
}

namespace {

// seq[:], as the interpreter slices (a set or an iterator is "not subscriptable").
py::object full_slice(py::handle seq) {
    if (PyList_CheckExact(seq.ptr())) return zelvo::steal(PyList_GetSlice(seq.ptr(), 0, PY_SSIZE_T_MAX));
    py::object all = zelvo::steal(PySlice_New(nullptr, nullptr, nullptr));
    return zelvo::get_item(seq, all);
}

// The intersection walk over a result that is not a list of our own: the other lists' members
// and the removals as Python code reaches them (`in`, `remove`).
void intersect_generic(py::handle result, const Lists &lists) {
    py::object snapshot = full_slice(result);
    zelvo::for_each(snapshot, [&](py::handle item) {
        for (std::size_t i = 1; i < lists.size(); ++i) {
            if (zelvo::in_sequence(item, lists[i])) continue;
            if (zelvo::in_sequence(item, result)) zelvo::call_method(result, ZELVO_ID(remove), item);
        }
    });
}

// The intersection of `lists` (the first list, then the others), in the order of the first list.
py::object intersect_lists(Context &ctx, const Lists &lists) {
    if (lists.empty()) return zelvo::new_list();
    py::handle first = lists.front();
    py::object result;
    if (ctx.unhashable_remove.ours(ctx.self())) {
        // Our own _unhashable_remove only reads its argument and makes a new list: an exact list
        // needs no copy first (anything else is sliced, failing as the slice fails).
        result = unhashable_remove(PyList_CheckExact(first.ptr()) ? zelvo::borrow(first.ptr()) : full_slice(first));
    } else {
        result = zelvo::call(ctx.unhashable_remove.bound(ctx.self()), full_slice(first));
    }
    if (lists.size() == 1) return result;
    if (!PyList_CheckExact(result.ptr())) {
        intersect_generic(result, lists);
        return result;
    }

    std::vector<Membership> other_lists;
    for (std::size_t i = 1; i < lists.size(); ++i) {
        if (!PyList_CheckExact(lists[i].ptr()) && !PyTuple_CheckExact(lists[i].ptr())) {
            intersect_generic(result, lists);  // a container with a membership test of its own
            return result;
        }
        other_lists.emplace_back(zelvo::list_copy(lists[i]));
    }
    py::object snapshot = zelvo::list_copy(result);
    Membership remaining(snapshot);
    bool removed = false;
    for (Py_ssize_t i = 0; i < zelvo::size(snapshot); ++i) {
        py::object item = zelvo::item(snapshot, i);
        zelvo::check_signals();
        for (const Membership &other : other_lists) {
            if (other.find(item, true) >= 0) continue;
            const Py_ssize_t at = remaining.find(item, true);
            if (at < 0) continue;
            remaining.remove(remaining.find(item, false));
            removed = true;
        }
    }
    if (removed) zelvo::check_status(PyList_SetSlice(result.ptr(), 0, PY_SSIZE_T_MAX, remaining.remaining().ptr()));
    return result;
}

}  // namespace

py::object unhashable_intersection(Context &ctx, py::handle lists) {
    if (!zelvo::truth(lists)) return zelvo::new_list();
    Lists all;
    all.emplace_back(zelvo::get_item(lists, zelvo::integer(0)));
    py::object rest = zelvo::get_item(lists, zelvo::steal(PySlice_New(zelvo::integer(1).ptr(), nullptr, nullptr)));
    zelvo::for_each(rest, [&](py::handle list) { all.emplace_back(zelvo::borrow(list.ptr())); });
    return intersect_lists(ctx, all);
}

struct UnhashableRemove {
    static constexpr const char *signature = "_unhashable_remove(self, unhashables)";
    static constexpr const char *doc =
        "_unhashable_remove\n"
        "\n"
        "Removes repeating unhashables from a list. Equivelant of set()\n"
        "Objects are compared by identity; the first occurrence of each is kept, in order.";
    static py::object call(zelvo::ArgsOf<UnhashableRemove> a);
};

py::object UnhashableRemove::call(zelvo::ArgsOf<UnhashableRemove> a) {
    return unhashable_remove(a.get<"unhashables">());
}

struct UnhashableIntersection {
    static constexpr const char *signature = "_unhashable_intersection(self, unhashables_lists)";
    static constexpr const char *doc =
        "_unhashable_intersection\n"
        "\n"
        "Args:\n"
        "    unhashables_lists: a list of lists of unhashable objects\n"
        "\n"
        "Returns:\n"
        "    the intersection of these lists, in the order of the first list";
    static py::object call(zelvo::ArgsOf<UnhashableIntersection> a);
};

py::object UnhashableIntersection::call(zelvo::ArgsOf<UnhashableIntersection> a) {
    Context ctx(a.get<"self">());
    return unhashable_intersection(ctx, a.get<"unhashables_lists">());
}

void add_search(zelvo::ClassBuilder &find) {
    find.method<UnhashableIntersection>().method<UnhashableRemove>().method<ResetKeys>().method<FindMethod>();
}

void add_index(zelvo::ClassBuilder &find) { find.method<BuildDict>(); }

}  // namespace objects
