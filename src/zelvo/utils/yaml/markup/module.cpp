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

namespace markup {

State state;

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

// `<seeker>(self, data)` of the kind at K, made from the table when the module is built.
template <std::size_t K> struct SeekerSignature {
    static constexpr std::string_view name = kinds[K].seeker;
    static constexpr std::string_view parameters = "(self, data)";
    static constexpr auto text = [] {
        std::array<char, name.size() + parameters.size() + 1> chars{};
        for (std::size_t i = 0; i < name.size(); ++i) chars[i] = name[i];
        for (std::size_t i = 0; i < parameters.size(); ++i) chars[name.size() + i] = parameters[i];
        return chars;
    }();
};

// PATTERN.search(data): the first markup of its kind, or None; the pattern looked up in the module
// at each call.
template <std::size_t K> struct Seeker {
    static constexpr const char *signature = SeekerSignature<K>::text.data();
    static py::object call(zelvo::Args a) {
        return zelvo::call_method(state.kind_patterns[K].get(), ZELVO_ID(search), a[1]);
    }
};

// The seekers of the kinds whose positions among the class's seekers are `at`, in that order.
template <std::size_t... K> void define_seekers(zelvo::ClassBuilder &builder, std::index_sequence<K...>) {
    using Define = void (*)(zelvo::ClassBuilder &);
    Define by_position[kind_count] = {};
    ((by_position[kinds[K].seeker_at] = [](zelvo::ClassBuilder &b) { b.method<Seeker<K>>(); }), ...);
    for (Define define : by_position) define(builder);
}

// ---- The module body ----

constexpr const char *processor_doc =
    "Resolves the markups of a loaded YAML document.\n\n"
    "Each of the first eight options switches one kind of markup on or off; `yaml_loader_cls` is the\n"
    "YAML loader class for included files.  Call the processor with the document (and its locations\n"
    "tree) to get the resolved copy; resolved references are also written back into the document.";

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
