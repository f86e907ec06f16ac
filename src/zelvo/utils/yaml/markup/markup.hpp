// zelvo.utils.yaml.markup: what the source files of the markup processor share.
//
// A `Processor` walks loaded data (walk.cpp), resolves every string it meets by the string loop
// (loop.cpp), which hands each markup it finds to the actioner of its kind (actioners.cpp, and
// callable.cpp for `%CALLABLE`).  The kinds of markup are one table, below: each row names the
// constructor's option, the pattern, the seeker and the actioner of one kind.  module.cpp holds the
// module state, the patterns, the seekers and the module body, which assembles the class.
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/define.hpp>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace markup {

// ---- The kinds of markup ----

// The kinds, in the order in which the string loop tries them (the order of the action table).
enum class Kind { reference, env, include, ask, enc, cli, callable, extend_list };

// One kind of markup.  Besides the order of the table, the module lists the kinds in other orders:
// the constructor's options, the module's patterns, the class's seekers and its actioners each have
// theirs, given by a position in the row.
struct MarkupKind {
    Kind kind;
    const char *markup;       // how its markup opens
    const char *option;       // the constructor's option that enables it
    std::size_t option_at;    // its position among the options
    const char *pattern;      // the module-level name of its pattern
    const char *pattern_text;
    std::size_t pattern_at;   // its position among the module's patterns
    const char *seeker;       // the seeker's name: `<seeker>(self, data)` searches the pattern
    std::size_t seeker_at;    // its position among the class's seekers
    const char *actioner;     // the actioner's name: `<actioner>(self, match, data, index, locations=None)`
    std::size_t actioner_at;  // its position among the class's actioners
    void (*define_actioner)(zelvo::ClassBuilder &);
    // Whether a pass of this kind reads nothing but the text, the environment and the command-line
    // values: the same text then gives the same pass (see loop.cpp, how the loop ends).
    bool repeatable;
};

// The actioners, each defined beside its body.
void define_reference_actioner(zelvo::ClassBuilder &builder);
void define_environ_actioner(zelvo::ClassBuilder &builder);
void define_file_actioner(zelvo::ClassBuilder &builder);
void define_ask_actioner(zelvo::ClassBuilder &builder);
void define_enc_actioner(zelvo::ClassBuilder &builder);
void define_cli_actioner(zelvo::ClassBuilder &builder);
void define_callable_actioner(zelvo::ClassBuilder &builder);
void define_extend_list_actioner(zelvo::ClassBuilder &builder);

// A new kind is a value of `Kind`, one row here (its positions in the other orders included), an
// actioner (actioners.cpp, with its `define_..._actioner` above), and a parameter of `__init__` with
// its entry among the options that `__init__` reads by name (walk.cpp).
inline constexpr MarkupKind kinds[] = {
    // kind, markup, option and its position
    //     pattern, its text and position
    //     seeker and its position, actioner and its position, its definition, repeatable
    {Kind::reference, "%{", "reference", 0,
     "REFERENCE_PATTERN", R"((%{ *(.+?) *}))", 1,
     "match_reference_markup", 1, "p_reference_markup", 0, define_reference_actioner, true},
    {Kind::env, "%ENV{", "env_var", 2,
     "ENV_PATTERN", R"((%ENV{ *([0-9a-zA-Z\_]+) *}))", 5,
     "match_env_markup", 3, "p_environ_markup", 3, define_environ_actioner, true},
    {Kind::include, "%INCLUDE{", "include_file", 3,
     "INCLUDE_FILE_PATTERN", R"((%INCLUDE{ *(.+?) *}))", 4,
     "match_include_file_markup", 2, "p_file_markup", 2, define_file_actioner, false},
    {Kind::ask, "%ASK{", "ask", 4,
     "ASK_PATTERN", R"((%ASK{ *(.*?) *}))", 6,
     "match_ask_markup", 4, "p_ask_markup", 4, define_ask_actioner, false},
    {Kind::enc, "%ENC{", "encode", 5,
     "ENC_PATTERN", R"((%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *}))", 7,
     "match_enc_markup", 5, "p_enc_markup", 5, define_enc_actioner, true},
    {Kind::cli, "%CLI{", "cli_var", 6,
     "CLI_PATTERN", R"((%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?}))", 8,
     "match_cli_markup", 6, "p_cli_markup", 6, define_cli_actioner, true},
    {Kind::callable, "%CALLABLE{", "callable", 1,
     "CALLABLE_PATTERN", R"((%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *}))", 3,
     "match_callable_markup", 0, "p_callable_markup", 1, define_callable_actioner, false},
    {Kind::extend_list, "%EXTEND_LIST{", "extend_list", 7,
     "EXTEND_LIST_PATTERN", R"(%EXTEND_LIST{ *(.+?) *})", 9,
     "match_extend_list_markup", 7, "p_extend_list_markup", 7, define_extend_list_actioner, true},
};

inline constexpr std::size_t kind_count = std::size(kinds);

constexpr const MarkupKind &kind_of(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

// The patterns that belong to no kind, with their positions among the module's patterns.
struct OtherPattern {
    const char *name;
    const char *text;
    std::size_t pattern_at;
};

inline constexpr OtherPattern other_patterns[] = {
    {"BASE_PATTERN", R"(%\w*{.*})", 0},                          // whether a text may hold a markup
    {"STORED_REFERENCE_PATTERN", R"([^"']?(\${ *(.+?) *})[^"'])", 2},  // stored references in arguments
    {"_LIST_PATTERN", R"(\[(.*?)\])", 10},                        // a bracketed command-line value
};

// ---- Module state (module.cpp) ----

// Module-level names looked up at each use, one per kind: its pattern.
template <std::size_t... K> constexpr std::array<zelvo::Lookup, kind_count> pattern_lookups(std::index_sequence<K...>) {
    return {zelvo::Lookup(kinds[K].pattern)...};
}

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    zelvo::Lookup utils{"utils"};
    zelvo::Lookup markup_error{"MarkupError"};
    zelvo::Lookup secret_string{"SecretString"};
    zelvo::Lookup base_pattern{"BASE_PATTERN"};
    zelvo::Lookup stored_reference_pattern{"STORED_REFERENCE_PATTERN"};
    zelvo::Lookup list_pattern{"_LIST_PATTERN"};
    zelvo::Lookup ast{"ast"};
    zelvo::Lookup yaml{"yaml"};
    zelvo::Logger logger;
    zelvo::Lookup import_utils{"import_utils"};
    zelvo::Lookup wrap_split{"wrap_split"};
    zelvo::Lookup ask_for_input{"ask_for_input"};
    std::array<zelvo::Lookup, kind_count> kind_patterns = pattern_lookups(std::make_index_sequence<kind_count>());
    zelvo::AbcCheck is_mutable_mapping{"MutableMapping"};
    zelvo::AbcCheck is_iterable{"Iterable"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held mapping;                      // collections.abc.Mapping: read-only mappings are rebuilt as dicts
    zelvo::Held hashable;                     // typing.Hashable
    zelvo::Held entry_generator_type;         // the type of `_iter_mutable_mapping`'s generators
    zelvo::Held seekers[kind_count];          // the class's own seeker of each kind
    zelvo::Held actioners[kind_count];        // and its own actioner
};
inline State state;

// ---- Texts and matches (actioners.cpp) ----

inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// str(obj)
inline py::object to_str(py::handle obj) { return zelvo::steal(PyObject_Str(obj.ptr())); }

// text.replace(old, new), every occurrence (a TypeError for objects that are no str).
inline py::object replace(py::handle text, py::handle old, py::handle replacement) {
    return zelvo::steal(PyUnicode_Replace(text.ptr(), old.ptr(), replacement.ptr(), -1));
}

// The text an actioner works on must be a str (a subclass included).
void require_str(py::handle data);

// An actioner's first step: true for a false match (the text is given back as it is); else the
// text must be a str.
bool unmatched(py::handle match, py::handle data);

// match.group(n)
py::object group(py::handle match, Py_ssize_t n);

// The match's span(0) as (start, end), as the match gives it.
std::pair<Py_ssize_t, Py_ssize_t> span(py::handle match);

// The same within the str `text`: both ends kept between 0 and len(text), the end not before the
// start.
std::pair<Py_ssize_t, Py_ssize_t> span_in(py::handle match, py::handle text);

// The markup text of a match: `data` (a str) from the match's start to its end.
py::object matched_text(py::handle match, py::handle data);

// Whether two texts are the same characters (no `__eq__` of a str subclass is asked).
bool same_text(py::handle a, py::handle b);

// ---- Messages (actioners.cpp) ----

// MarkupError(message), the class looked up in the module.
py::object markup_error(py::handle message);

// "<head>\nIndex:  <a.b.0>\nMarkup: <markup>\n", the message of an actioner's refusal.
py::object actioner_message(const char *head, py::handle index, py::handle markup);

// The key path as the actioners write it: every item as text, joined with ".".
py::object dotted(py::handle index);

// A KeyError of an actioner's work, raised again as the MarkupError that names the markup (the
// match's whole text); any other error unwinds as it is.
[[noreturn]] void key_error_as_markup_error(py::handle index, py::handle match);

// ---- Secrets inside a string being resolved (loop.cpp) ----
//
// The plain text that %ENC gives is a secret: it is data, never markup.  While the loop goes on,
// each secret stands in the string as a token, so that no seeker finds markup in it and no message
// shows it; the token gives way to the plain text when the string is done, and to the markup as
// written wherever the text is shown.  A token carries a nonce of the process, so a document cannot
// forge one.  Tokens live while the loop that made them runs (strings resolved one level deeper, by
// the write-back of a reference or a value's walk, still see them).

// `text` with every token replaced by its secret's plain text.
py::object unmask(py::handle text);

// `text` with every token replaced by the markup of its secret as written.
py::object as_written(py::handle text);

// A new token for the secret `plaintext`, whose markup was written as `written`; it lives as long as
// the innermost loop that runs on this thread.
py::object new_token(py::handle plaintext, py::handle written);

// A text whose secrets stand as tokens, read as its plain text, with the place of each secret in
// that plain text: what a markup reads as data may be taken apart there and put back with its
// secrets as tokens again.
class Unmasked {
public:
    explicit Unmasked(py::handle text);

    // The plain text (the text itself when it holds no secret).
    const py::object &plain() const { return plain_; }
    bool has_secrets() const { return !places_.empty(); }

    // plain()[start:end] with every secret in it as a token again; a part of a secret becomes a
    // secret of its own, written as the whole one was.
    py::object masked(Py_ssize_t start, Py_ssize_t end) const;

private:
    struct Place {
        Py_ssize_t start, end;  // in the plain text
        std::size_t secret;     // which secret of the thread
    };
    py::object plain_;
    std::vector<Place> places_;
};

// A text as a message shows it: secrets as their markup, at most 200 characters.
py::object shown(py::handle text);

// ---- The walk (walk.cpp) ----

// self.<method>(data, index, locations=locations), looked up on the instance.
py::object step(py::handle self, PyObject *method, py::handle data, py::handle index, py::handle locations);

// The key path list one level down: index + [key].
py::object child_index(py::handle index, py::handle key);

// Two resolutions must neither write reference results back into the document nor refuse them as
// recursive: keys (they stand at the key path of the mapping that holds them, so a write-back would
// replace that mapping) and the names of a list extension (they all stand at the markup's own key
// path, so each name would overwrite the one before and equal values would look recursive).  While
// such a resolution runs, the processor and the very key-path list it was given are entered here;
// every string resolved at that key-path object is resolved in that mode.
enum class Mode { key, list_name };

class ModeScope {
public:
    ModeScope(py::handle processor, py::handle index, Mode mode);
    ~ModeScope();
    ModeScope(const ModeScope &) = delete;
    ModeScope &operator=(const ModeScope &) = delete;
    ModeScope(ModeScope &&) = delete;
    ModeScope &operator=(ModeScope &&) = delete;
};

// Whether strings at `index` of `processor` are being resolved in a mode (any, or `only`).
bool in_mode(py::handle processor, py::handle index, const Mode *only = nullptr);

// ---- The document (walk.cpp) ----

// utils.chainget, looked up at each call.
py::object chainget();

// The content of `original` at `index`, or a null object when the document has no such path.
py::object content_at(py::handle original, py::handle index);

// Stores `value` into `original` at the key path `index`: walks every item but the last and
// stores under the last.  Skipped when the path is empty or cannot be walked or stored into.
void write_back(py::handle original, py::handle index, py::handle value);

// ---- The secret markup, for the loop (actioners.cpp) ----

// The %ENC markup resolved in `data`: every occurrence of the markup text becomes the secret's plain
// text, or, `as_token`, a token that stands for it while the loop goes on.
py::object resolve_secret(py::handle match, py::handle data, bool as_token);

// ---- The class, file by file ----

// __init__, __call__, _recurse, _iter_mutable_mapping, _process_mutable_mapping, _process_iterable.
void define_walk(zelvo::ClassBuilder &builder);
// _parse_callable_arguments.
void define_argument_tokenizer(zelvo::ClassBuilder &builder);
// _process_str.
void define_string_loop(zelvo::ClassBuilder &builder);
// The module function ask_for_input.
void define_ask_for_input(zelvo::Module m);
// The type of the generators of `_iter_mutable_mapping`.
py::object make_entry_generator_type();

}  // namespace markup
