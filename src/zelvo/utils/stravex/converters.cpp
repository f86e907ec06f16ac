// zelvo.utils.stravex: the converters `Use` and `PathAwareUse` (a callable's result becomes the
// value) and the list schema `ListOf` (every item against one schema, every bad item reported).
#include "stravex.hpp"

namespace stravex {

namespace {

// chainget(locations, keys), or a null object when the look-up fails with KeyError.
py::object look_up(const Walk &walk, py::handle keys) {
    py::object found = zelvo::try_call(zelvo::global(ZELVO_ID(chainget)), walk.locations, keys);
    if (!found) zelvo::expect_error(PyExc_KeyError);
    return found;
}

// ---- Use and PathAwareUse ----

// After a failed step of the position look-up of a converter's data: true, with the failure
// cleared, when it only means that the data has no position (for the plain converter any TypeError
// does); any other failure stays set.  `looked_up` says whether the look-up itself succeeded and
// its text failed.
template <bool PathAware> bool nothing_found(bool looked_up, py::handle data) {
    if (!PathAware && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return true;
    }
    if (!looked_up) return no_position(data);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_KeyError)) return false;
    PyErr_Clear();
    return true;
}

// The converter failed with `error`: a SchemaError naming the callable, the data and the error,
// prefixed by the position of the data where one is found; its cause is the error.
template <bool PathAware>
[[noreturn]] void converter_failed(const Walk &walk, py::handle self, py::handle converter, py::handle data,
                                   zelvo::Caught &error) {
    // A callable without a name (a partial, a callable object) is named by its representation.
    py::object name = zelvo::optional_attr(converter, ZELVO_ID(__name__));
    py::object name_text = name ? zelvo::steal(PyObject_Str(name.ptr())) : zelvo::steal(PyObject_Repr(converter.ptr()));
    py::object message = zelvo::format("%U(%R) raised %R", name_text.ptr(), data.ptr(), error.get().ptr());
    py::object positions = zelvo::new_list();
    {
        // The position is one guarded step, the look-up and its text, taken while the callable's
        // error is being handled.
        zelvo::Handling handling(error.get());
        // The entry of a key or item that merely equals the data (a value the callable was handed
        // in place of the one the tree recorded) is no position of the data.
        py::object path = zelvo::attr(self, ZELVO_ID(path));
        py::object found = zelvo::try_call(zelvo::global(ZELVO_ID(chainget)), walk.locations, extended(path, data));
        const int own = found ? own_value_entry(walk.locations, path, found) : -1;
        py::object position = own == 1 ? zelvo::try_call(zelvo::type_handle(&PyUnicode_Type), found) : py::object();
        if (position) {
            message = zelvo::format("%U\n  %U", position.ptr(), message.ptr());
            zelvo::check_status(PyList_Append(positions.ptr(), found.ptr()));
        } else if (own != 0 && !nothing_found<PathAware>(own == 1, data)) {
            zelvo::throw_python();
        }
    }
    zelvo::raise_from(make_error(state.schema_error.get(), positions, message), error.get());
}

template <bool PathAware> py::object convert(const Walk &walk, py::handle self, py::handle data) {
    py::object converter = zelvo::attr(self, ZELVO_ID(schema));
    py::object result = PathAware ? zelvo::try_call(converter, zelvo::attr(self, ZELVO_ID(path)), data)
                                  : zelvo::try_call(converter, data);
    if (result) return result;
    zelvo::Caught error;
    if (error.matches(state.schema_error.get().ptr()) || !error.matches(PyExc_Exception)) error.rethrow();
    converter_failed<PathAware>(walk, self, converter, data, error);
}

template <bool PathAware> struct ConvertValidate {
    static constexpr const char *signature = "validate(self, data, top=False, locations=None, **kwargs)";
    static constexpr const char *doc =
        PathAware ? "As Use.validate, but the callable receives the key path first:\n"
        "schema(path, data)."
                  : "Returns what the callable `schema` returns for `data`.  A SchemaError of the\n"
        "callable propagates; any other exception becomes a SchemaError naming the\n"
        "callable, the data and the exception, after the data's source position where\n"
        "`locations` has one, with the exception as its cause.";
    static py::object call(zelvo::ArgsOf<ConvertValidate> a) {
        return convert<PathAware>(Walk{a.template get<"locations">(), Py_True}, a.template get<"self">(),
                                  a.template get<"data">());
    }
};

template <bool PathAware> py::object convert_fast(const Walk &walk, py::handle self, KeyPath &, py::handle data, Mismatch *) {
    return convert<PathAware>(walk, self, data);
}

// ---- ListOf ----

// Every item against the inner schema, at the list's key path followed by the item's index.  The
// object's own `path` is left as it was: each validation starts from it.
py::object list_run(const Walk &walk, py::handle self, py::handle data, py::handle top, Mismatch *soft) {
    py::object own_path = zelvo::attr(self, ZELVO_ID(path));
    if (!PyList_Check(data.ptr()))
        return fail(walk, soft, state.type_error, [&] { return own_path; }, ZELVO_STR("list"), data);
    py::object inner = zelvo::attr(self, ZELVO_ID(schema));
    py::object valid = zelvo::new_list(), errors = zelvo::new_list(), positions = zelvo::new_list();
    // The key path of the item, the list's key path followed by its index: made when it is needed.
    py::object item_path, last;
    auto item_path_at = [&](py::handle index) -> py::handle {
        if (!item_path) {
            item_path = extended(own_path, Py_None);
            last = zelvo::integer(zelvo::size(item_path) - 1);
        }
        zelvo::set_item(item_path, last, index);
        return item_path;
    };
    const bool direct = !zelvo::truth(top) && schema_is_ours();
    const bool record = direct && errors_are_ours();  // a mismatch may be recorded instead of raised
    KeyPath path(own_path);
    // The items as the list gives them (a subclass's own iteration included), with their indexes.
    py::object items = zelvo::steal(PyObject_GetIter(data.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(items.ptr()));
        if (!item) {
            if (PyErr_Occurred()) zelvo::throw_python();
            break;
        }
        zelvo::check_signals();
        py::object index = zelvo::integer(i);
        py::object result;
        try {
            if (direct) {
                PushedKey at(path, index);
                Mismatch attempt;
                attempt.keep = soft == nullptr || soft->keep;
                zelvo::RecursionGuard level(zelvo::while_calling);
                result = check(walk, inner, zelvo::type_handle(Py_TYPE(inner.ptr())), path, item, py::handle(),
                               record ? &attempt : nullptr);
                if (!result && attempt.keep)
                    zelvo::check_status(PyList_Append(errors.ptr(), attempt.error_object(walk).ptr()));
                if (!result && !attempt.keep) return {};  // nobody reads the message: none is made
            } else {
                result = validate_through(zelvo::call(bound(Name::schema), inner, item_path_at(index)), item, top, walk);
            }
        } catch (const zelvo::PythonError &) {
            zelvo::Caught error;
            if (!error.matches(state.schema_error.get().ptr())) error.rethrow();
            if (soft != nullptr && !soft->keep) return {};
            zelvo::check_status(PyList_Append(errors.ptr(), error.get().ptr()));
        }
        if (result) {
            zelvo::check_status(PyList_Append(valid.ptr(), result.ptr()));
            continue;
        }
        // The bad item's position, kept when it is a Location.
        py::object found = look_up(walk, item_path_at(index));
        if (found && zelvo::isinstance(found, zelvo::global(ZELVO_ID(Location))))
            zelvo::check_status(PyList_Append(positions.ptr(), found.ptr()));
    }
    if (zelvo::size(errors) == 0) return valid;
    py::object texts = zelvo::new_list();
    zelvo::for_each(errors, [&](py::handle e) { zelvo::check_status(PyList_Append(texts.ptr(), zelvo::steal(PyObject_Str(e.ptr())).ptr())); });
    py::object joined = zelvo::steal(PyUnicode_Join(ZELVO_STR("\n"), texts.ptr()));
    py::object message = zelvo::format("Bad elements in list:\n%U", joined.ptr());
    py::object error = make_error(state.schema_error.get(), positions, message);
    if (soft == nullptr) zelvo::raise_instance(error);
    soft->made = error;
    return {};
}

struct ListValidate {
    static constexpr const char *signature = "validate(self, data, top=False, locations=None, advanced_datatypes=True)";
    static constexpr const char *doc =
        "Validates every item of the list `data` against `schema`; returns a new list of\n"
        "the results.  Raises SchemaTypeError when `data` is no list, and one SchemaError\n"
        "(\"Bad elements in list:\") with the error of every bad item, its `locations`\n"
        "listing the items' source positions found in `locations`.";
    static py::object call(zelvo::ArgsOf<ListValidate> a) {
        return list_run(Walk{a.get<"locations">(), a.get<"advanced_datatypes">()}, a.get<"self">(), a.get<"data">(),
                        a.get<"top">(), nullptr);
    }
};

py::object list_fast(const Walk &walk, py::handle self, KeyPath &, py::handle data, Mismatch *soft) {
    return list_run(walk, self, data, Py_False, soft);
}

template <class Validate>
py::object make_class(const char *name, py::handle schema, zelvo::Held &validate, FastValidate fast) {
    py::object cls = zelvo::ClassBuilder(name, zelvo::tuple_of(schema)).method<Validate>().build();
    validate.set(zelvo::attr(cls, ZELVO_ID(validate)));
    register_validate(validate, fast);
    return cls;
}

}  // namespace

py::object make_use_class(py::handle schema) {
    return make_class<ConvertValidate<false>>("Use", schema, state.use_validate, convert_fast<false>);
}

py::object make_list_of_class(py::handle schema) {
    return make_class<ListValidate>("ListOf", schema, state.list_of_validate, list_fast);
}

py::object make_path_aware_use_class(py::handle schema) {
    return make_class<ConvertValidate<true>>("PathAwareUse", schema, state.path_aware_use_validate, convert_fast<true>);
}

}  // namespace stravex
