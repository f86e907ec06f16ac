// zelvo.utils.yaml.markup: the markup processor.  A `Processor` walks data already loaded from YAML,
// rebuilds its mappings and lists, and resolves the markups that it finds in strings and mapping
// keys: references into the same document (`%{a.b}`), environment variables (`%ENV{NAME}`),
// included YAML files (`%INCLUDE{path}`), prompts (`%ASK{text}`), secrets (`%ENC{text}`), command-line
// options (`%CLI{key}`), callables (`%CALLABLE{name(arguments)}`) and list extension
// (`%EXTEND_LIST{a, b}`), each kind tried in the order of the action table.
//
// A failure anywhere in the walk reaches the caller as one `MarkupError` that names the innermost
// node that failed (its key path and text), chained to the error that failed it.
//
// This file holds the module state, the patterns, the seekers and the module body.
#include "markup.hpp"

#include <zelvo/module.hpp>

#include <initializer_list>
#include <string_view>

namespace markup {

namespace {

// ---- The table, checked ----

// Whether each row's position in one of the orders is a position of its own.
template <class Row, std::size_t N>
constexpr bool positions_differ(const Row (&rows)[N], std::size_t Row::*at, std::size_t size) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].*at >= size) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (rows[i].*at == rows[j].*at) return false;
    }
    return true;
}

constexpr bool kinds_in_table_order() {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
    return true;
}

constexpr std::size_t pattern_count = kind_count + std::size(other_patterns);

constexpr bool patterns_in_order() {
    for (std::size_t at = 0; at < pattern_count; ++at) {
        std::size_t found = 0;
        for (const MarkupKind &kind : kinds) found += kind.pattern_at == at;
        for (const OtherPattern &other : other_patterns) found += other.pattern_at == at;
        if (found != 1) return false;
    }
    return true;
}

static_assert(kinds_in_table_order(), "the rows of `kinds` follow the order of `Kind`");
static_assert(positions_differ(kinds, &MarkupKind::option_at, kind_count), "one option per position");
static_assert(positions_differ(kinds, &MarkupKind::seeker_at, kind_count), "one seeker per position");
static_assert(positions_differ(kinds, &MarkupKind::actioner_at, kind_count), "one actioner per position");
static_assert(patterns_in_order(), "one pattern per position");

// ---- Seekers ----

// A text joined from parts when the module is built: the signatures and docstrings of the seekers.
struct FixedText {
    std::array<char, 160> chars{};
    constexpr const char *c_str() const { return chars.data(); }
};

consteval FixedText join(std::initializer_list<std::string_view> parts) {
    FixedText text;
    std::size_t n = 0;
    for (std::string_view part : parts)
        for (char c : part) {
            if (n + 1 >= text.chars.size()) throw "a text of the seekers is too long";
            text.chars[n++] = c;
        }
    return text;
}

// PATTERN.search(data): the first markup of the kind at K, or None; the pattern looked up in the
// module at each call.
template <std::size_t K> struct Seeker {
    static constexpr FixedText signature_text = join({kinds[K].seeker, "(self, data)"});
    static constexpr FixedText doc_text =
        join({"The first ", kinds[K].markup, "...} markup in `data`: a match of ", kinds[K].pattern, ", or None."});
    static constexpr const char *signature = signature_text.c_str();
    static constexpr const char *doc = doc_text.c_str();

    static py::object call(zelvo::ArgsOf<Seeker> a) {
        return zelvo::call_method(state.kind_patterns[K].get(), ZELVO_ID(search), a.template get<"data">());
    }
};

// The seekers, each at its position among the class's seekers.
template <std::size_t... K> void define_seekers(zelvo::ClassBuilder &builder, std::index_sequence<K...>) {
    using Define = void (*)(zelvo::ClassBuilder &);
    Define by_position[kind_count] = {};
    ((by_position[kinds[K].seeker_at] = [](zelvo::ClassBuilder &b) { b.method<Seeker<K>>(); }), ...);
    for (Define define : by_position) define(builder);
}

// ---- The module body ----

constexpr const char *module_doc =
    "Resolution of the markup language inside data loaded from YAML.\n\n"
    "A `Processor` walks a loaded document and, in every string and mapping key, resolves the markups\n"
    "%{a.b} (another value of the document), %ENV{NAME} (an environment variable), %INCLUDE{file} (a\n"
    "YAML file), %ASK{text} (an answer at the terminal, through `ask_for_input`), %ENC{text} (the plain\n"
    "text of a secret string), %CLI{option, default=value} (a command-line option),\n"
    "%CALLABLE{name(arguments)} (what a callable named by its dotted name returns) and\n"
    "%EXTEND_LIST{a, b} (lists of the document joined).\n\n"
    "Example:\n"
    "    >>> Processor()({'net': {'mask': 24}, 'route': '10.0.0.0/%{net.mask}'})\n"
    "    {'net': {'mask': 24}, 'route': '10.0.0.0/24'}\n";

constexpr const char *processor_doc =
    "Resolves the markups of a loaded YAML document.\n\n"
    "Args:\n"
    "    reference, callable, env_var, include_file, ask, encode, cli_var, extend_list: each switches\n"
    "        its kind of markup on (any true value) or off: %{...}, %CALLABLE{...}, %ENV{...},\n"
    "        %INCLUDE{...}, %ASK{...}, %ENC{...}, %CLI{...}, %EXTEND_LIST{...}.\n"
    "    yaml_loader_cls: the YAML loader class for included files, made with a fresh processor of the\n"
    "        same options as `markupprocessor`; None reads them with yaml.safe_load.\n\n"
    "Call the processor with a document, and optionally its locations tree, to get the resolved copy;\n"
    "references whose values are texts, lists or mappings are also written back into the document.\n"
    "Each string is resolved kind by kind, in the order %{...}, %ENV, %INCLUDE, %ASK, %ENC, %CLI,\n"
    "%CALLABLE, %EXTEND_LIST, and scanned again after every resolution.  A string whose resolution\n"
    "does not end fails with RecursionError: when a text comes back after passes that read only the\n"
    "text, the environment and the command line, after 1000 passes, or when it grows by more than\n"
    "10,000,000 characters.  Every failure reaches the caller as MarkupError.\n\n"
    "Attributes:\n"
    "    argv: the command-line arguments without the program name, as they were when the module was\n"
    "        imported; a processor made with `cli_var` reads its `arguments` from them.";

// The patterns, compiled from their texts alone, in the module's order.
void compile_patterns(zelvo::Module m) {
    py::object compile = zelvo::attr(m.get("re"), ZELVO_ID(compile));
    for (std::size_t at = 0; at < pattern_count; ++at) {
        for (const MarkupKind &kind : kinds)
            if (kind.pattern_at == at) m.set(kind.pattern, zelvo::call(compile, zelvo::str(kind.pattern_text)));
        for (const OtherPattern &other : other_patterns)
            if (other.pattern_at == at) m.set(other.name, zelvo::call(compile, zelvo::str(other.text)));
    }
}

py::object make_processor_class(zelvo::Module m) {
    py::object argv = zelvo::attr(m.get("sys"), ZELVO_ID(argv));
    zelvo::ClassBuilder builder("Processor", zelvo::tuple_of(), processor_doc);
    builder.attr("argv", zelvo::list_copy(zelvo::steal(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX))));
    define_walk(builder);
    define_argument_tokenizer(builder);
    define_seekers(builder, std::make_index_sequence<kind_count>());
    define_string_loop(builder);
    for (std::size_t at = 0; at < kind_count; ++at)
        for (const MarkupKind &kind : kinds)
            if (kind.actioner_at == at) kind.define_actioner(builder);
    py::object cls = builder.build();
    // The class's own seekers and actioners: the string loop knows a pass of its own by them.
    py::object namespace_ = zelvo::attr(cls, ZELVO_ID(__dict__));
    for (std::size_t i = 0; i < kind_count; ++i) {
        state.seekers[i].set(zelvo::get_item(namespace_, zelvo::str(kinds[i].seeker)));
        state.actioners[i].set(zelvo::get_item(namespace_, zelvo::str(kinds[i].actioner)));
    }
    return cls;
}

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    m.set("sys", zelvo::import("sys"));
    for (const char *name : {"os", "logging", "re", "ast", "yaml", "typing"}) m.set(name, zelvo::import(name));
    for (const char *name : {"Iterable", "MutableMapping"}) m.set(name, zelvo::import_from("collections.abc", name));
    m.set("MarkupError", zelvo::import_from("zelvo.utils.yaml.exceptions", "MarkupError"));
    m.set("utils", zelvo::import("zelvo.utils.utils"));
    m.set("import_utils", zelvo::import("zelvo.utils.import_utils"));
    m.set("wrap_split", zelvo::import_from("zelvo.utils.strings", "wrap_split"));
    m.set("SecretString", zelvo::import_from("zelvo.utils.cryptal", "SecretString"));
    m.set_logger(m.get("logging"));
    compile_patterns(m);
    define_ask_for_input(m);

    state.is_mutable_mapping.reset(m.get("MutableMapping"));
    state.is_iterable.reset(m.get("Iterable"));
    state.mapping.set(zelvo::import_from("collections.abc", "Mapping"));
    state.hashable.set(zelvo::attr(m.get("typing"), ZELVO_ID(Hashable)));
    state.entry_generator_type.set(make_entry_generator_type());
    m.set("Processor", make_processor_class(m));
}

}  // namespace

}  // namespace markup

ZELVO_MODULE(markup, markup::body)
