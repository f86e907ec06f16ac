// zelvo.utils.yaml.markup: the actioners (but the callable's, in callable.cpp) and what they share.
//
// An actioner takes the match that its seeker found, the string being resolved, its key path and
// the locations tree.  It gives back either a string in which every occurrence of the matched
// markup text is replaced, which the string loop scans again, or a value of another kind, which
// stands for the whole string and is walked.
#include "markup.hpp"

#include <algorithm>

namespace markup {

// ---- Texts and matches ----

void require_str(py::handle data) {
    // Raising here lets the code after it hand `data` to the PyUnicode functions, which expect a
    // real str. The type name is cut at 200 characters in the message.
    if (!is_str(data)) zelvo::raise(PyExc_TypeError, "markup text must be str, not %.200s", Py_TYPE(data.ptr())->tp_name);
}

py::object group(py::handle match, Py_ssize_t n) {
    return zelvo::call_method(match, ZELVO_ID(group), zelvo::integer(n));
}

// The order matters: with a false match the caller gives `data` back untouched, of whatever type
// it is, and only with a true match is text that is no str refused with a TypeError.
bool unmatched(py::handle match, py::handle data) {
    if (!zelvo::truth(match)) return true;
    require_str(data);
    return false;
}

// PyLong_AsSsize_t returns -1 both for the number -1 and for a failure, so the error indicator,
// not the result, decides whether the conversion failed.
std::pair<Py_ssize_t, Py_ssize_t> span(py::handle match) {
    auto [start, end] = zelvo::unpack_pair(zelvo::call_method(match, ZELVO_ID(span)));
    Py_ssize_t s = PyLong_AsSsize_t(start.ptr()), e = PyLong_AsSsize_t(end.ptr());
    if (PyErr_Occurred()) zelvo::throw_python();
    return {s, e};
}

// The span fitted to `text`, so that it can be used for slicing. `start` is clamped first because
// it is the lower bound for `end`, and std::clamp needs its bounds in order. For a text of length
// 5, (3, 9) becomes (3, 5) and (7, 9) becomes (5, 5), which is empty.
std::pair<Py_ssize_t, Py_ssize_t> span_in(py::handle match, py::handle text) {
    auto [start, end] = span(match);
    const Py_ssize_t n = zelvo::text_length(text);
    start = std::clamp<Py_ssize_t>(start, 0, n);
    end = std::clamp<Py_ssize_t>(end, start, n);
    return {start, end};
}

// The markup is cut from `data` itself rather than asked of the match, so what the actioners hand
// to `replace` is a piece of the very string being changed.
py::object matched_text(py::handle match, py::handle data) {
    auto [start, end] = span_in(match, data);
    return zelvo::steal(PyUnicode_Substring(data.ptr(), start, end));
}

// PyUnicode_Compare returns -1 for "less" as well as for an error, hence the look at the error
// indicator before -1 is taken as "not equal".
bool same_text(py::handle a, py::handle b) {
    const int order = PyUnicode_Compare(a.ptr(), b.ptr());
    if (order == -1 && PyErr_Occurred()) zelvo::throw_python();
    return order == 0;
}

// ---- Messages ----

py::object dotted(py::handle index) {
    // Every item goes through `to_str` first, since PyUnicode_Join takes nothing but str and a key
    // path can hold list positions: ("a", 0, "b") gives "a.0.b".
    py::object parts = zelvo::new_list();
    zelvo::for_each(index, [&](py::handle item) { zelvo::check_status(PyList_Append(parts.ptr(), to_str(item).ptr())); });
    return zelvo::steal(PyUnicode_Join(ZELVO_STR("."), parts.ptr()));
}

// %U demands a str object, which `dotted` gives, while %S converts whatever it gets. The markup
// passes through `as_written`, so a secret is quoted as its markup and not in plain text.
py::object actioner_message(const char *head, py::handle index, py::handle markup) {
    return zelvo::format("%s\nIndex:  %U\nMarkup: %S\n", head, dotted(index).ptr(), as_written(markup).ptr());
}

py::object markup_error(py::handle message) { return zelvo::call(state.markup_error.get(), message); }

// To be called from a catch block while the Python error is still set. An error other than
// KeyError goes on unchanged. The KeyError is taken into `caught` before the message is built,
// because building it runs Python code, which must not start with an error pending; it then
// becomes the cause of the MarkupError.
[[noreturn]] void key_error_as_markup_error(py::handle index, py::handle match) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) zelvo::throw_python();
    zelvo::Caught caught;
    py::object message = actioner_message("Caught error while processing markups: ", index, group(match, 0));
    zelvo::raise_from(markup_error(message), caught.get());
}

namespace {

// ---- References and list extension ----

struct PReference {
    static constexpr const char *signature = "p_reference_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves the reference %{path}, or %{path}.keys() for the keys of the value: a reference that is\n"
        "the whole string gives the value at the dotted path of the document; inside longer text the\n"
        "value's text takes the reference's place, and a list or dict leaves a stored reference ${path}\n"
        "that %CALLABLE reads back.  Raises MarkupError when the path is absent, or when the reference\n"
        "would resolve a value through itself (its own place or one that holds it).";

    // The path is looked up in `original`, checked for recursion, and the value then leaves in one
    // of three ways: as itself when the reference is the whole string, as text inside longer text,
    // or, for a list or dict inside longer text, as a stored reference whose value is kept in
    // `markup_already_seen`.
    static py::object call(zelvo::ArgsOf<PReference> a) {
        py::handle self = a.get<"self">(), data = a.get<"data">(), index = a.get<"index">();
        // A false match gives None here, unlike the actioners that use `unmatched` and give `data`
        // back.
        if (!zelvo::truth(a.get<"match">())) return zelvo::none();
        require_str(data);
        py::object match = zelvo::borrow(a.get<"match">().ptr());
        // The keys suffix belongs to this reference: %{a.b}.keys() or %{a.b.keys()}.
        static PyObject *const keys = ZELVO_STR(".keys()");
        const Py_ssize_t keys_length = zelvo::text_length(keys);
        // The span is kept for the later test of whether the reference is the whole string, so
        // `end` has to grow when the suffix stands outside the braces.
        auto [start, end] = span_in(match, data);
        py::object whole = group(match, 0), path = group(match, 2);
        require_str(whole);
        require_str(path);
        py::object reference = whole;  // the reference without its keys suffix
        bool get_keys = false;
        // Direction 1 asks whether the path ends with the suffix. For %{a.b.keys()} the path
        // "a.b.keys()" has 10 characters, the suffix 7, and "a.b" is left. `whole` keeps the
        // suffix because that is the text to find in `data`; `reference` loses it.
        if (PyUnicode_Tailmatch(path.ptr(), keys, 0, PY_SSIZE_T_MAX, 1) == 1) {
            get_keys = true;
            path = zelvo::steal(PyUnicode_Substring(path.ptr(), 0, zelvo::text_length(path) - keys_length));
            path = zelvo::call_method(path, ZELVO_ID(rstrip), ZELVO_STR(" "));
            reference = replace(whole, keys, ZELVO_STR(""));
        } else if (PyUnicode_Tailmatch(data.ptr(), keys, end, end + keys_length, -1) == 1) {
            // Here direction -1 asks whether the suffix begins right at `end`. In "x %{a}.keys()"
            // the match spans (2, 6), so `end` becomes 13 and `whole` becomes "%{a}.keys()", while
            // `reference` stays "%{a}".
            get_keys = true;
            end += keys_length;
            whole = zelvo::steal(PyUnicode_Substring(data.ptr(), start, end));
        }
        // PyUnicode_Tailmatch returns -1 when it fails, which the tests for 1 take as "no suffix";
        // the pending error is raised here, before more Python code runs.
        if (PyErr_Occurred()) zelvo::throw_python();
        if (zelvo::text_length(path) == 0) return zelvo::none();  // %{.keys()}: no path is left

        // A secret in the path (a name of a list extension) is the reference's data.
        py::object written_path = path;
        // `written_path` keeps the form with tokens. Comparing the two pointers further down tells
        // whether the path held a secret, so `unmask` has to go on returning the same object when
        // there is none.
        path = unmask(path);
        py::object original = zelvo::attr(self, ZELVO_ID(original));
        py::object value = zelvo::try_call(chainget(), original, path);
        if (!value) {
            // `try_call` leaves the error set and returns an empty object. Only a KeyError means
            // an absent path; others unwind as they are.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) zelvo::throw_python();
            zelvo::Caught caught;
            py::object cause = zelvo::borrow(caught.get().ptr());
            // The look-up's error would quote the secret: it is told with the secret's markup instead.
            if (path.ptr() != written_path.ptr())
                cause = zelvo::call(zelvo::borrow(PyExc_KeyError), as_written(written_path));
            zelvo::raise_from(markup_error(actioner_message("Caught error while processing markups: ", index, reference)),
                              cause);
        }

        static const Mode list_name = Mode::list_name;
        // A name of a list extension is resolved under the key path of the extension's own string.
        // The check is left out for it; otherwise a name that is that path, or an ancestor of it,
        // would be refused.
        if (!in_mode(self, index, &list_name) && refused(original, index, path, value))
            zelvo::raise_instance(markup_error(actioner_message("Detected recursion markup: ", index, reference)));

        // %{a.b} becomes ${a.b}. The string is scanned again after an actioner has changed it, and
        // with the first form left in place the scan would meet the same reference once more.
        py::object stored = replace(reference, ZELVO_STR("%{"), ZELVO_STR("${"));
        py::object seen = zelvo::attr(self, ZELVO_ID(markup_already_seen));
        if (start == 0 && end == zelvo::text_length(data)) {
            if (get_keys) value = zelvo::call_method(value, ZELVO_ID(keys));
            // `setdefault` keeps the value recorded first under this text; a later resolution of
            // the same reference does not replace it.
            zelvo::call_method(seen, ZELVO_ID(setdefault), as_written(stored), value);
            return value;
        }
        // The checks are exact: a subclass of list or dict is written as text, like a number or
        // None. With 80 at the path p, "port %{p}" becomes "port 80".
        if (!PyList_CheckExact(value.ptr()) && !PyDict_CheckExact(value.ptr()))
            return replace(data, whole, is_str(value) ? value : to_str(value));
        py::object text = replace(data, whole, stored);
        // The key is the text exactly as it now stands in the string, because the callable's
        // resolver looks its argument text up in this mapping in that form.
        zelvo::call_method(seen, ZELVO_ID(setdefault), stored, value);
        return text;
    }

    // Whether the reference would resolve a value through itself: its value is the content at the
    // string's own key path, or its path is that key path or an ancestor of it.  Content that the
    // document does not hold (an included document, a callable's result) is never refused for its
    // own path.
    static bool refused(py::handle original, py::handle index, py::handle path, py::handle value) {
        // An empty `own` means the document has nothing at this key path, and then only the
        // comparison of paths is left. The test is for equality, not identity.
        py::object own = content_at(original, index);
        if (own && zelvo::compare(value, own, Py_EQ)) return true;
        const zelvo::Tuple steps(zelvo::call_method(path, ZELVO_ID(split), ZELVO_STR(".")));
        // A path longer than the key path cannot be an ancestor of it; this test also keeps
        // `item(index, i)` within range. With the key path ("a", "b", "c"), "a.b" and "a.b.c" are
        // refused, but "a.b.c.d" and "a.x" are not.
        if (steps.size() > zelvo::length(index)) return false;
        for (Py_ssize_t i = 0; i < steps.size(); ++i)
            if (!zelvo::compare(steps[i], zelvo::item(index, i), Py_EQ)) return false;
        return true;
    }
};

struct PExtendList {
    static constexpr const char *signature = "p_extend_list_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %EXTEND_LIST{a, b}: the whole string becomes one new list, the concatenation of the\n"
        "values at the listed paths.  Raises TypeError for a value that cannot be iterated.";

    // Each name is rewritten as a reference and sent through `_recurse`, so it is resolved as any
    // other string would be. With [1] at a and [2, 3] at b, "a, b" gives [1, 2, 3]. The list is
    // new, but its items are the same objects that the source lists hold.
    static py::object call(zelvo::ArgsOf<PExtendList> a) {
        py::handle self = a.get<"self">(), match = a.get<"match">(), index = a.get<"index">();
        py::handle locations = a.get<"locations">();
        py::object values = zelvo::new_list();
        // A false match gives the new empty list, not `data`.
        if (!zelvo::truth(match)) return values;
        py::object names = zelvo::call_method(group(match, 1), ZELVO_ID(split), ZELVO_STR(","));
        zelvo::for_each(names, [&](py::handle name) {
            // "%{" + name.strip() + "}", which fails as that concatenation does for a name that is no str.
            py::object text = zelvo::steal(PyUnicode_Concat(ZELVO_STR("%{"), zelvo::call_method(name, ZELVO_ID(strip)).ptr()));
            text = zelvo::steal(PyUnicode_Concat(text.ptr(), ZELVO_STR("}")));
            py::object resolved;
            {
                // The mode tells PReference to skip its recursion check. It must cover the
                // resolution and no more, so the scope ends before the result is iterated.
                ModeScope scope(self, index, Mode::list_name);
                resolved = step(self, ZELVO_ID(_recurse), text, index, locations);
            }
            // Whatever came back is iterated: a dict adds its keys, a str its characters.
            zelvo::for_each(resolved, [&](py::handle item) { zelvo::check_status(PyList_Append(values.ptr(), item.ptr())); });
        });
        return values;
    }
};

// ---- Environment variables and included files ----

struct PEnviron {
    static constexpr const char *signature = "p_environ_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %ENV{NAME}: every occurrence of the markup becomes the variable's value, or nothing\n"
        "when it is not set.";

    static py::object call(zelvo::ArgsOf<PEnviron> a) {
        py::handle match = a.get<"match">(), data = a.get<"data">();
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        // `environ` is taken from the module at each resolution, so a variable changed in between
        // is seen.
        py::object environ = zelvo::attr(state.os.get(), ZELVO_ID(environ));
        py::object value = zelvo::call_method(environ, ZELVO_ID(get), group(match, 2), ZELVO_STR(""));
        return replace(data, matched_text(match, data), to_str(value));
    }
};

struct PFile {
    static constexpr const char *signature = "p_file_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %INCLUDE{path}: loads the YAML file, through the processor's loader class (recording\n"
        "its locations) or the safe loader; a text is put in the markup's place, any other value stands\n"
        "for the whole string.  The file is read again at each resolution.  Raises MarkupError for a\n"
        "KeyError while loading; the errors of opening and reading the file as they are.";

    // With a loader class set, a fresh processor and loader read the file; without one,
    // `safe_load` does. Only afterwards are the locations recorded, so a failed load leaves the
    // tree as it was. Included text then takes the markup's place in `data`.
    static py::object call(zelvo::ArgsOf<PFile> a) {
        py::handle self = a.get<"self">(), match = a.get<"match">(), data = a.get<"data">();
        py::handle index = a.get<"index">(), locations = a.get<"locations">();
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object path = unmask(group(match, 2));
        py::object value, new_locations;
        const bool through_loader = zelvo::truth(zelvo::attr(self, ZELVO_ID(_yaml_loader_cls)));
        try {
            if (through_loader) {
                // None stays None, which also switches off the recording after the load; otherwise
                // the loader gets a new dict of its own, not the caller's tree.
                new_locations = locations.is_none() ? zelvo::none() : zelvo::new_dict();
                // dict(self.kwargs): the keywords of a call must be a dict of their own.
                py::object options = zelvo::call(zelvo::type_handle(&PyDict_Type), zelvo::attr(self, ZELVO_ID(kwargs)));
                // The type of `self` is called, not a fixed class, so a subclass loads its
                // included files through the same subclass.
                py::object fresh = zelvo::steal(PyObject_Call(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())),
                                                              zelvo::tuple_of().ptr(), options.ptr()));
                static PyObject *const processor_keyword = zelvo::keyword_names({"markupprocessor"});
                static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
                py::object loader = zelvo::call_with_keywords(zelvo::attr(self, ZELVO_ID(_yaml_loader_cls)), processor_keyword, fresh);
                value = zelvo::call_with_keywords(zelvo::attr(loader, ZELVO_ID(load)), locations_keyword, path, new_locations);
            } else {
                // Binary: PyYAML detects the encoding (UTF-8, UTF-16, with or without a byte-order mark).
                py::object file = zelvo::call(zelvo::global(ZELVO_ID(open)), path, ZELVO_STR("rb"));
                // `with_context` returns false when the context manager swallowed the error of the
                // body. `value` was then never set, and the same error is raised as a Python
                // `with` block would end in.
                if (!zelvo::with_context(file, [&](py::handle opened) {
                        value = zelvo::call_method(state.yaml.get(), ZELVO_ID(safe_load), opened);
                    }))
                    zelvo::raise_unbound_local("value");
            }
        } catch (const zelvo::PythonError &) {
            key_error_as_markup_error(index, match);
        }
        if (through_loader && !locations.is_none()) {
            // The included file's locations go where the string stands; a tree without an entry
            // there (content that an include or a callable produced) gets nothing.
            py::object entry = zelvo::try_call(chainget(), locations, index);
            // Dropping `entry` when the assignment fails brings both failures, of the look-up and
            // of the assignment, to the one test below, which lets a KeyError pass and nothing
            // else.
            if (entry && PyObject_SetItem(entry.ptr(), as_written(data).ptr(), new_locations.ptr()) < 0) entry = {};
            if (!entry) zelvo::expect_error(PyExc_KeyError);
        }
        if (!is_str(value)) return value;
        return replace(data, matched_text(match, data), value);
    }
};

// ---- Prompts ----

// print(prompt_text, end=""), then input(): the built-ins as they are bound now.
struct AskForInput {
    static constexpr const char *signature = "ask_for_input(prompt_text)";
    static constexpr const char *doc =
        "Writes `prompt_text` to standard output and returns the next line of standard input, without\n"
        "its line end.  Raises EOFError when standard input has ended.";

    static py::object call(zelvo::ArgsOf<AskForInput> a) {
        py::object builtins = zelvo::import("builtins");
        static PyObject *const end_keyword = zelvo::keyword_names({"end"});
        // The empty `end` keeps the cursor on the prompt's line, so the answer is typed right
        // behind it.
        zelvo::call_with_keywords(zelvo::attr(builtins, ZELVO_ID(print)), end_keyword, a.get<"prompt_text">(),
                                  ZELVO_STR(""));
        return zelvo::call(zelvo::attr(builtins, ZELVO_ID(input)));
    }
};

struct PAsk {
    static constexpr const char *signature = "p_ask_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %ASK{text}: asks for the value of the string's key path (with the markup's text)\n"
        "through the module's `ask_for_input` and puts the answer in the markup's place.";

    // The prompt is built in stages. For the key path ("db", "host") and the markup text "Host
    // name" it is an empty line, "Enter value for db.host", then "Host name: ". Without a markup
    // text the colon follows the key path directly.
    static py::object call(zelvo::ArgsOf<PAsk> a) {
        py::handle match = a.get<"match">(), data = a.get<"data">(), index = a.get<"index">();
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object lines = zelvo::call(state.wrap_split.get(), dotted(index));
        py::object wrapped = zelvo::steal(PyUnicode_Join(ZELVO_STR("\n"), lines.ptr()));
        py::object prompt = zelvo::format("\nEnter value for %S", wrapped.ptr());
        py::object text = group(match, 2);
        // `as_written` keeps a secret inside the markup's text from being shown in plain text on
        // the terminal.
        if (zelvo::truth(text)) prompt = zelvo::format("%S\n%S", prompt.ptr(), as_written(text).ptr());
        prompt = zelvo::format("%S: ", prompt.ptr());
        static PyObject *const prompt_keyword = zelvo::keyword_names({"prompt_text"});
        // The prompt is passed by keyword, so whatever is bound as `ask_for_input` must accept a
        // parameter called `prompt_text`.
        py::object answer = zelvo::call_with_keywords(state.ask_for_input.get(), prompt_keyword, prompt);
        return replace(data, matched_text(match, data), to_str(answer));
    }
};

// ---- Secrets and command-line values ----

constexpr const char *default_key_warning =
    "Using the default YAML encoding key since no key was specified in configuration.\n"
    "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `zelvo secret keygen` AND ADD TO YOUR zelvo.conf FILE "
    "BEFORE ENCODING ANY VALUES.";

}  // namespace

// The %ENC markup resolved in `data`: every occurrence of the markup text becomes the secret's plain
// text, or, `as_token`, a token that stands for it while the loop goes on.
py::object resolve_secret(py::handle match, py::handle data, bool as_token) {
    if (unmatched(match, data)) return zelvo::borrow(data.ptr());
    py::object encoded = unmask(group(match, 2)), prefix = group(match, 4);
    // No secret is made from empty text: the string stays as it is.
    if (!zelvo::truth(encoded)) return zelvo::borrow(data.ptr());
    py::object kwargs = zelvo::new_dict();
    zelvo::set_item(kwargs, ZELVO_STR("secret_string"), encoded);
    // An empty or absent prefix is left out of the call rather than passed on, so that
    // `secret_string` uses its own default.
    if (zelvo::truth(prefix)) zelvo::set_item(kwargs, ZELVO_STR("prefix"), prefix);
    py::object secret = zelvo::steal(PyObject_Call(state.secret_string.get().ptr(), zelvo::tuple_of().ptr(), kwargs.ptr()));
    py::object representer = zelvo::attr(secret, ZELVO_ID(representer));
    py::object key = zelvo::attr(representer, ZELVO_ID(key));
    if (zelvo::compare(key, zelvo::attr(representer, ZELVO_ID(DEFAULT_KEY)), Py_EQ)) {
        py::object cls = zelvo::attr(representer, ZELVO_ID(__class__));
        // The flag is kept on the class, not the instance, since a new secret is made at each
        // resolution and would otherwise warn each time. Attribute look-up also finds a flag set
        // on a base class.
        if (!zelvo::truth(zelvo::attr(cls, ZELVO_ID(LOGGED_KEY_WARNING)))) {
            state.logger.warning(zelvo::str(default_key_warning));
            zelvo::set_attr(cls, ZELVO_ID(LOGGED_KEY_WARNING), zelvo::boolean(true));
        }
    }
    py::object value = to_str(zelvo::attr(secret, ZELVO_ID(plaintext)));
    py::object markup = matched_text(match, data);
    // The token is made from both texts, the plain one for `unmask` and the markup for
    // `as_written`. Plain text put in here while the loop goes on would be scanned like the rest
    // of the string.
    return replace(data, markup, as_token ? new_token(value, markup) : value);
}

namespace {

struct PEnc {
    static constexpr const char *signature = "p_enc_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %ENC{text} and %ENC{text, prefix=name}: every occurrence of the markup becomes the\n"
        "secret's plain text, which is never scanned for markup.  Warns once per representer class while\n"
        "the default key is in use; raises what decoding the secret raises.";

    static py::object call(zelvo::ArgsOf<PEnc> a) { return resolve_secret(a.get<"match">(), a.get<"data">(), false); }
};

struct PCli {
    static constexpr const char *signature = "p_cli_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %CLI{key} and %CLI{key, default=value} from the command-line options read when the\n"
        "processor was made: a bracketed list becomes a list, a number a number; an absent option\n"
        "without a default gives the empty text.";

    // The value read as data: its secrets, if it came from a default that holds some, are plain text
    // for the list form and the numbers, and stand as tokens again in the texts that it gives.
    static py::object call(zelvo::ArgsOf<PCli> a) {
        py::handle self = a.get<"self">(), match = a.get<"match">(), data = a.get<"data">();
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object groups = zelvo::call_method(match, ZELVO_ID(groupdict));
        py::object key = unmask(zelvo::get_item(groups, ZELVO_STR("cli_key")));
        py::object written_fallback = zelvo::get_item(groups, ZELVO_STR("default"));
        if (!zelvo::truth(written_fallback)) written_fallback = zelvo::str("");
        const Unmasked fallback(written_fallback);
        py::object value = zelvo::call_method(zelvo::attr(self, ZELVO_ID(arguments)), ZELVO_ID(get), key, fallback.plain());
        // An option that is no text, such as a flag's boolean, stands for the whole string,
        // whatever surrounds the markup.
        if (!is_str(value)) return value;
        // Identity shows that `get` fell back to the default; comparing texts would also take in
        // an option that merely has the same text. Only the default can carry secrets that need
        // their tokens back.
        const bool secret = value.ptr() == fallback.plain().ptr() && fallback.has_secrets();
        py::object str_to_number = zelvo::attr(state.utils.get(), ZELVO_ID(str_to_number));
        py::object list_pattern = state.list_pattern.get();
        if (zelvo::truth(zelvo::call_method(list_pattern, ZELVO_ID(match), value))) {
            py::object found = zelvo::call_method(list_pattern, ZELVO_ID(search), value);
            if (secret) return secret_list(fallback, found, str_to_number);
            py::object pieces = zelvo::call_method(group(found, 1), ZELVO_ID(split), ZELVO_STR(","));
            py::object values = zelvo::new_list();
            zelvo::for_each(pieces, [&](py::handle piece) {
                // Empty pieces are dropped, so "1,,2" gives two items. A piece of blanks is not
                // empty at this point and reaches `str_to_number` as empty text.
                if (!zelvo::truth(piece)) return;
                py::object item = zelvo::call(str_to_number, zelvo::call_method(piece, ZELVO_ID(strip)));
                zelvo::check_status(PyList_Append(values.ptr(), item.ptr()));
            });
            return values;
        }
        // For a default with secrets the form with tokens is put in, so the plain text does not
        // enter a string that is still being resolved.
        py::object text = replace(data, matched_text(match, data), secret ? written_fallback : value);
        return number_or_text(str_to_number, text);
    }

    // str_to_number of the plain text of `text`: the number, or `text` itself, its secrets as tokens.
    static py::object number_or_text(py::handle str_to_number, py::handle text) {
        py::object plain = unmask(text);
        py::object result = zelvo::call(str_to_number, plain);
        // A str equal to the input means that no number was read, and `text` goes back with its
        // tokens. A number has no place for a token and is returned as it is.
        if (is_str(result) && same_text(result, plain)) return zelvo::borrow(text.ptr());
        return result;
    }

    // The list form of a default that holds secrets: the items as the plain text gives them, the
    // texts among them with their secrets as tokens.
    static py::object secret_list(const Unmasked &fallback, py::handle found, py::handle str_to_number) {
        // Positions are needed here, not just the group's text: `fallback.masked` takes offsets
        // into the plain text to find which secrets lie within an item.
        auto [start, end] = zelvo::unpack_pair(zelvo::call_method(found, ZELVO_ID(span), zelvo::integer(1)));
        const Py_ssize_t first = PyLong_AsSsize_t(start.ptr()), last = PyLong_AsSsize_t(end.ptr());
        if (PyErr_Occurred()) zelvo::throw_python();
        const Py_ssize_t n = zelvo::text_length(fallback.plain());
        Py_ssize_t at = std::clamp<Py_ssize_t>(first, 0, n);
        py::object inside = zelvo::steal(PyUnicode_Substring(fallback.plain().ptr(), at, std::clamp<Py_ssize_t>(last, at, n)));
        py::object values = zelvo::new_list();
        zelvo::for_each(zelvo::steal(PyUnicode_Split(inside.ptr(), ZELVO_STR(","), -1)), [&](py::handle piece) {
            const Py_ssize_t size = zelvo::text_length(piece);
            if (size > 0) {
                py::object stripped = zelvo::call_method(piece, ZELVO_ID(strip));
                // The blanks stripped on the left are counted so that the offsets point at the
                // item itself. If the group starts at 1 in "[ab, cd]", the second piece " cd"
                // starts at 4, has a lead of 1, and is masked from 5 to 7.
                const Py_ssize_t lead = size - zelvo::text_length(zelvo::call_method(piece, ZELVO_ID(lstrip)));
                py::object item = zelvo::call(str_to_number, stripped);
                if (is_str(item) && same_text(item, stripped))
                    item = fallback.masked(at + lead, at + lead + zelvo::text_length(stripped));
                zelvo::check_status(PyList_Append(values.ptr(), item.ptr()));
            }
            // The position moves past the piece and its comma even when the piece is empty and
            // gives no item; skipping that would shift the offsets of the items after it.
            at += size + 1;
        });
        return values;
    }
};

}  // namespace

// The actioner structs sit in an unnamed namespace, so these functions are how other source files
// get them into a class or module under construction.
void define_reference_actioner(zelvo::ClassBuilder &builder) { builder.method<PReference>(); }
void define_extend_list_actioner(zelvo::ClassBuilder &builder) { builder.method<PExtendList>(); }
void define_environ_actioner(zelvo::ClassBuilder &builder) { builder.method<PEnviron>(); }
void define_file_actioner(zelvo::ClassBuilder &builder) { builder.method<PFile>(); }
void define_ask_actioner(zelvo::ClassBuilder &builder) { builder.method<PAsk>(); }
void define_enc_actioner(zelvo::ClassBuilder &builder) { builder.method<PEnc>(); }
void define_cli_actioner(zelvo::ClassBuilder &builder) { builder.method<PCli>(); }
void define_ask_for_input(zelvo::Module m) { m.def<AskForInput>(); }

}  // namespace markup
