// zelvo.utils.yaml.markup: the string loop, `_process_str`, and the secrets that stand in its texts.
//
// Each pass of the loop asks the seekers of the action table, in order, for a markup in the text;
// the actioner paired with the first seeker that finds one gives the string's new value.  A text
// is scanned again from the first seeker; any other value ends the loop and is walked.  A reference
// whose result is a mapping or any other iterable is written back into the document first.
#include "markup.hpp"

#include <atomic>
#include <random>
#include <vector>

namespace markup {

// ---- Secrets ----

namespace {

constexpr Py_UCS4 token_open = 0xF0000, token_close = 0xF0001;  // private-use characters

struct Secret {
    PyObject *token, *plaintext, *written;  // strong references
};

thread_local std::vector<Secret> secrets;

// The secrets that the loop running on this thread made: they go when it ends.
class SecretScope {
public:
    SecretScope() : floor_(secrets.size()) {}
    ~SecretScope() {
        while (secrets.size() > floor_) {
            Secret &secret = secrets.back();
            Py_DECREF(secret.token);
            Py_DECREF(secret.plaintext);
            Py_DECREF(secret.written);
            secrets.pop_back();
        }
    }
    SecretScope(const SecretScope &) = delete;
    SecretScope &operator=(const SecretScope &) = delete;
    SecretScope(SecretScope &&) = delete;
    SecretScope &operator=(SecretScope &&) = delete;

private:
    std::size_t floor_;
};

// `text` with every token replaced by its secret's plain text (`plain`) or markup as written.
py::object untoken(py::handle text, bool plain) {
    if (secrets.empty() || !is_str(text)) return zelvo::borrow(text.ptr());
    const Py_ssize_t n = zelvo::text_length(text);
    if (PyUnicode_FindChar(text.ptr(), token_open, 0, n, 1) == -1) return zelvo::borrow(text.ptr());
    py::object result = zelvo::borrow(text.ptr());
    // Newest first: a markup as written may hold an older token.
    for (std::size_t i = secrets.size(); i-- > 0;) {
        const Secret &secret = secrets[i];
        result = replace(result, secret.token, plain ? secret.plaintext : secret.written);
    }
    return result;
}

}  // namespace

py::object new_token(py::handle plaintext, py::handle written) {
    static const unsigned long long nonce = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    static std::atomic<unsigned long long> counter{0};
    py::object token = zelvo::format("%c%llu.%llu%c", static_cast<int>(token_open), nonce, ++counter,
                                     static_cast<int>(token_close));
    secrets.push_back({Py_NewRef(token.ptr()), Py_NewRef(plaintext.ptr()), Py_NewRef(written.ptr())});
    return token;
}

py::object unmask(py::handle text) { return untoken(text, true); }
py::object as_written(py::handle text) { return untoken(text, false); }

Unmasked::Unmasked(py::handle text) {
    plain_ = zelvo::borrow(text.ptr());
    if (secrets.empty() || !is_str(text)) return;
    const Py_ssize_t n = zelvo::text_length(text);
    if (PyUnicode_FindChar(text.ptr(), token_open, 0, n, 1) == -1) return;
    py::object parts = zelvo::new_list();
    Py_ssize_t done = 0, at = 0, length = 0;  // `length`: of the plain text so far
    while ((at = PyUnicode_FindChar(text.ptr(), token_open, at, n, 1)) >= 0) {
        std::size_t i = secrets.size();
        while (i-- > 0 && PyUnicode_Tailmatch(text.ptr(), secrets[i].token, at, n, -1) != 1) {
        }
        if (i == static_cast<std::size_t>(-1)) {  // no token starts here
            ++at;
            continue;
        }
        py::object before = zelvo::steal(PyUnicode_Substring(text.ptr(), done, at));
        length += zelvo::text_length(before);
        zelvo::check_status(PyList_Append(parts.ptr(), before.ptr()));
        const Py_ssize_t size = zelvo::text_length(secrets[i].plaintext);
        places_.push_back({length, length + size, i});
        length += size;
        zelvo::check_status(PyList_Append(parts.ptr(), secrets[i].plaintext));
        at = done = at + zelvo::text_length(secrets[i].token);
    }
    if (PyErr_Occurred()) zelvo::throw_python();
    zelvo::check_status(PyList_Append(parts.ptr(), zelvo::steal(PyUnicode_Substring(text.ptr(), done, n)).ptr()));
    plain_ = zelvo::steal(PyUnicode_Join(ZELVO_STR(""), parts.ptr()));
}

py::object Unmasked::masked(Py_ssize_t start, Py_ssize_t end) const {
    py::object parts = zelvo::new_list();
    auto add = [&](py::handle part) { zelvo::check_status(PyList_Append(parts.ptr(), part.ptr())); };
    Py_ssize_t done = start;
    for (const Place &place : places_) {
        if (place.end <= start || place.start >= end) continue;
        const Py_ssize_t from = std::max(start, place.start), to = std::min(end, place.end);
        add(zelvo::steal(PyUnicode_Substring(plain_.ptr(), done, from)));
        const Secret &secret = secrets[place.secret];
        if (from == place.start && to == place.end) {
            add(secret.token);
        } else {
            py::object part = zelvo::steal(PyUnicode_Substring(plain_.ptr(), from, to));
            py::object written = zelvo::borrow(secret.written);
            add(new_token(part, written));
        }
        done = to;
    }
    add(zelvo::steal(PyUnicode_Substring(plain_.ptr(), done, end)));
    return zelvo::steal(PyUnicode_Join(ZELVO_STR(""), parts.ptr()));
}

py::object shown(py::handle text) {
    py::object written = as_written(text);
    if (!is_str(written) || zelvo::text_length(written) <= 200) return written;
    py::object head = zelvo::steal(PyUnicode_Substring(written.ptr(), 0, 200));
    return zelvo::format("%U...", head.ptr());
}

// ---- How the loop ends ----
//
// The loop ends when no seeker finds a markup, or when an actioner gives a value that is not a
// string.  A loop that would never end is stopped:
// - when it is proved endless: a text met again while every pass since that text read nothing but
//   the text, the environment and the command-line values (the processor's own seekers and an
//   actioner of its own of a repeatable kind): each later pass repeats the same texts;
// - else by two limits, as the interpreter bounds recursion: at most `max_passes` passes for one
//   string, and a text that grows by at most `max_growth` characters.
// All three raise RecursionError.  A prompt, an include or a callable may give something else next
// time, and so may a seeker or actioner that is not the processor's own: they end no proof.

namespace {

// The docstrings of `_process_str` and of the class give these two.
constexpr int max_passes = 1000;
constexpr Py_ssize_t max_growth = 10'000'000;

// Whether `method` is the processor's own function `function`, bound to `self`.
bool is_own(py::handle method, py::handle self, const zelvo::Held &function) {
    PyObject *m = method.ptr();
    return PyMethod_Check(m) && PyMethod_Self(m) == self.ptr() && PyMethod_Function(m) == function.ptr();
}

// The kind whose own seeker `seeker` is, or -1.
int own_seeker_kind(py::handle seeker, py::handle self) {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (is_own(seeker, self, state.seekers[i])) return static_cast<int>(i);
    return -1;
}

[[noreturn]] void resolves_to_itself(py::handle text) {
    zelvo::raise(PyExc_RecursionError, "markup resolves to itself again: %R", shown(text).ptr());
}

// The proof that a run of repeatable passes goes round for ever: a text met again.  One text is
// kept, replaced at every power of two passes (Brent's cycle finding): a cycle of any length is
// found within twice the passes that it took to start and go round once.
class Cycle {
public:
    void forget() { saved_ = {}; }
    // Before a repeatable pass from `text`: a run starts there unless one goes on.
    void start(py::handle text) {
        if (saved_) return;
        saved_ = zelvo::borrow(text.ptr());
        power_ = 1;
        passes_ = 0;
    }
    // After a repeatable pass that gave `text`: whether the run met it before.
    bool met_again(py::handle text) {
        ++passes_;
        if (same_text(text, saved_)) return true;
        if (passes_ == power_) {
            saved_ = zelvo::borrow(text.ptr());
            power_ *= 2;
            passes_ = 0;
        }
        return false;
    }

private:
    py::object saved_;
    long power_ = 1, passes_ = 0;
};

// ---- The loop ----

struct ProcessStr {
    static constexpr const char *signature = "_process_str(self, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves every markup of the string `data` at the key path `index`, kind by kind in the order of\n"
        "the action table; returns the resolved string or the walked value that a markup stands for.\n"
        "Raises RecursionError when the resolution does not end: a text met again after passes that read\n"
        "only the text, the environment and the command line, more than 1000 passes, or a text grown\n"
        "by more than 10,000,000 characters.";

    static py::object call(zelvo::ArgsOf<ProcessStr> a) {
        py::handle self = a.get<"self">(), index = a.get<"index">();
        py::handle locations = a.get<"locations">();
        py::object data = zelvo::borrow(a.get<"data">().ptr());
        SecretScope scope;
        Cycle cycle;
        int passes = 0;
        const Py_ssize_t start_length = is_str(data) ? zelvo::text_length(data) : 0;
        static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
        for (;;) {
            zelvo::check_signals();
            // A text without "%" holds no markup: the pattern need not look.
            if (is_str(data) && PyUnicode_FindChar(data.ptr(), '%', 0, zelvo::text_length(data), 1) == -1)
                return unmask(data);
            if (zelvo::call_method(state.base_pattern.get(), ZELVO_ID(search), data).is_none()) return unmask(data);
            py::object actions = zelvo::attr(self, ZELVO_ID(_actions));
            py::object seeker, actioner, match;
            bool tried_own = true;  // every seeker asked in this pass is the processor's own
            zelvo::for_each(actions, [&](py::handle pair) {
                if (match) return;
                auto [s, act] = zelvo::unpack_pair(pair);
                tried_own = tried_own && own_seeker_kind(s, self) >= 0;
                py::object found = zelvo::call(s, data);
                if (!zelvo::truth(found)) return;
                seeker = s;
                actioner = act;
                match = found;
            });
            if (!match) return unmask(data);

            if (++passes > max_passes)
                zelvo::raise(PyExc_RecursionError, "markup resolution does not end: more than %d passes over %R",
                             max_passes, shown(data).ptr());
            const int k = own_seeker_kind(seeker, self);
            const bool own = k >= 0 && is_own(actioner, self, state.actioners[k]);
            const bool repeatable = tried_own && own && kinds[k].repeatable && is_str(data);
            if (repeatable) {
                cycle.start(data);
            } else {
                cycle.forget();
            }
            if (own && kinds[k].kind == Kind::enc) {
                // The secret stands in the text as a token while the loop goes on.
                data = resolve_secret(match, data, true);
            } else {
                data = zelvo::call_with_keywords(actioner, locations_keyword, match, data, index, locations);
            }

            if (zelvo::compare(seeker, zelvo::attr(self, ZELVO_ID(match_reference_markup)), Py_EQ) &&
                (state.is_mutable_mapping(data) || state.is_iterable(data))) {
                // The document keeps a secret as its markup: a later reference reads it so and decodes it.
                if (!in_mode(self, index)) write_back(zelvo::attr(self, ZELVO_ID(original)), index, as_written(data));
                return step(self, ZELVO_ID(_recurse), data, index, locations);
            }
            if (!is_str(data)) return step(self, ZELVO_ID(_recurse), data, index, locations);
            if (zelvo::text_length(data) - start_length > max_growth)
                zelvo::raise(PyExc_RecursionError,
                             "markup resolution does not end: the text grew by more than %zd characters: %R",
                             max_growth, shown(data).ptr());
            if (repeatable && cycle.met_again(data)) resolves_to_itself(data);
        }
    }
};

}  // namespace

void define_string_loop(zelvo::ClassBuilder &builder) { builder.method<ProcessStr>(); }

}  // namespace markup
