// zelvo.utils.locations: what the source files of the module share.
//
// `Location` is a position (file, line and column, 0-based inside, printed 1-based) that is at the
// same time the dictionary of the positions of its children; `LocSafeLoader` fills a tree of them
// while it loads a document; the location-aware merges keep such a tree in step with its data.
//
// The tree mirrors the data key for key (list items under their integer index); every scalar
// value is also entered, under the value itself, in the Location of its key or list item.
//
//   location.cpp    the class `Location`, and Locations made directly while it is as the body made it
//   merges.cpp      `location_deepcopy` and the two location-aware merges
//   loader.cpp      `LocSafeLoader`: the recording around the base constructor
//   road.cpp        the libyaml road: when the loader composes with libyaml, and how it hands out nodes
//   shipped.cpp     what PyYAML shipped: the measure of whether a loader parses as PyYAML's own
//   pure_nodes.cpp  a document composed by libyaml given the marks and styles of the pure-Python road
//   module.cpp      the module body
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/define.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace locations {

// ---- Module state ----

// A module-level name looked up at the moment of use, as zelvo::Lookup looks it up, and remembered
// while the module namespace is unchanged (its version, see zelvo::compat::dict_version, differs for
// every state of every dict): the loader looks the node classes and `Location` up for every node it
// records.  A name the namespace does not hold (found in builtins, or nowhere) is looked up anew
// every time.
class RememberedLookup {
public:
    constexpr explicit RememberedLookup(const char *name) : lookup_(name) {}

    py::object get() const {
        PyObject *ns = PyModule_GetDict(zelvo::module_object);
        const unsigned long long version = zelvo::compat::dict_version(ns);
        if (version == 0 || version != version_) {
            PyObject *found = PyDict_GetItemWithError(ns, lookup_.key());
            if (found == nullptr) {
                if (PyErr_Occurred()) zelvo::throw_python();
                version_ = 0;
                return lookup_.get();
            }
            value_.set(found);
            version_ = version;
        }
        return zelvo::borrow(value_.ptr());
    }

    PyObject *key() const { return lookup_.key(); }

private:
    zelvo::Lookup lookup_;
    mutable zelvo::Held value_;             // what the name was bound to at version_
    mutable unsigned long long version_ = 0;  // 0: nothing remembered
};

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    RememberedLookup location{"Location"};
    zelvo::Lookup safe_loader{"SafeLoader"};
    RememberedLookup mapping_node{"MappingNode"};
    RememberedLookup scalar_node{"ScalarNode"};
    RememberedLookup sequence_node{"SequenceNode"};
    zelvo::ListExtendMarker marker{"LIST_EXTEND_PATTERN"};
    zelvo::Lookup max{"max"};
    zelvo::AbcCheck is_mutable_mapping{"MutableMapping"};
    zelvo::AbcCheck is_mutable_sequence{"MutableSequence"};
    zelvo::SelfCall location_deepcopy{"location_deepcopy"};
    zelvo::SelfCall recursive_location_update{"recursive_location_update"};
    zelvo::SelfCall recursive_location_setdefault{"recursive_location_setdefault"};
    // Held: strong references that the module body fills, kept for the life of the process.  The
    // class and the constructor the body made tell when Locations may be made directly.
    zelvo::Held location_class;  // Location as the body made it
    zelvo::Held location_init;   // its __init__
    zelvo::Held dict_init;       // dict.__init__, the slot wrapper
    zelvo::Held libyaml_module;  // yaml._yaml, when PyYAML has it
    zelvo::Held c_composer;      // a CParser class whose instances take a loader's resolver; unset without a usable libyaml
    zelvo::Held loader_class;    // LocSafeLoader as the body made it
    zelvo::Held node_calls;      // its own check_node, get_node and get_single_node, in this order
    zelvo::Held file_classes;    // the classes of `io` whose files may be read whole
    zelvo::Held resume;          // what shadows the parsing entry points on the libyaml road
    zelvo::Held descend_step;    // libyaml's composer's steps down and up a path (see Road)
    zelvo::Held ascend_step;
    zelvo::Held libyaml_mark;    // the class of libyaml's composer's marks
    zelvo::Held road_type;       // the type of a loader's libyaml road
    unsigned int location_as_made = 0;  // the version of location_class last found as the body made it
};

inline State state;

// ---- Helpers ----

using zelvo::for_each;
using zelvo::for_each_item;
using zelvo::for_each_pair;
using zelvo::get_item;
using zelvo::import;
using zelvo::import_from;
using zelvo::keyword_names;
using zelvo::new_dict;
using zelvo::optional_attr;
using zelvo::set_attr;
using zelvo::set_item;

// While it lives, the level of the recursion limit that the call of one of our methods holds is
// given back.  A method that hands the call on to its base holds none while the base runs: the
// base then reaches as deep as when Python calls it directly (the check of the C stack that every
// call of ours makes stays).
class LevelGivenBack {
public:
    LevelGivenBack() { Py_LeaveRecursiveCall(); }
    ~LevelGivenBack() { zelvo::compat::retake_recursion_level(); }
    LevelGivenBack(const LevelGivenBack &) = delete;
    LevelGivenBack &operator=(const LevelGivenBack &) = delete;
};

// ---- Location (location.cpp) ----

// The class `Location`, derived from dict.
py::object make_location_class();

// Whether `type` still creates its instances with `base_new`, sets their attributes the ordinary
// way, and has `init` as its own __init__.
bool creates_as_made(PyTypeObject *type, newfunc base_new, PyObject *init);

// Whether the class the body made as `Location` is still as the body made it.
bool location_class_as_made();

// What Location() and the assignment of file, line and column give.
py::object make_location(py::handle file, py::handle line, py::handle column);

// A new Location() with its position unset.
py::object new_location();

// ---- The merges (merges.cpp) ----

// Defines `location_deepcopy`, `recursive_location_update` and `recursive_location_setdefault`.
void define_merges(const zelvo::Module &m);

// ---- LocSafeLoader (loader.cpp) ----

// The class `LocSafeLoader`, derived from `safe_loader`.
py::object make_loader_class(py::handle safe_loader);

// isinstance(node, <node class>), with the class looked up in the module namespace.
bool is_node(py::handle node, const RememberedLookup &node_class);

// Gives PyYAML's node class room for the two links the loader adds to its nodes.
void make_room_for_links(py::handle node_class);

// ---- The libyaml road (road.cpp) ----

struct CheckNode {
    static constexpr const char *signature = "check_node(self)";
    static py::object call(zelvo::ArgsOf<CheckNode> a);
};

struct GetNode {
    static constexpr const char *signature = "get_node(self)";
    static py::object call(zelvo::ArgsOf<GetNode> a);
};

struct GetSingleNode {
    static constexpr const char *signature = "get_single_node(self)";
    static py::object call(zelvo::ArgsOf<GetSingleNode> a);
};

// Whether the loader may take the libyaml road for `stream`: a text, or a file object of the
// standard classes (it is asked whether it can seek only when the road is chosen).
bool may_take_libyaml(py::handle stream);

// Takes libyaml's composer when PyYAML has a usable one, for `loader_class` (LocSafeLoader) and
// its subclasses.
void adopt_libyaml(py::handle loader_class);

// ---- What PyYAML shipped (shipped.cpp) ----

// Whether everything the pure road reads for `loader` is as PyYAML shipped it: what the names of
// PyYAML's reader, scanner, parser, composer and resolver find on its class (the instance holds
// none of them), what their methods find in their modules, and the node classes libyaml's composer
// makes.
bool parses_as_shipped(py::handle loader);

// What the pure road reads in PyYAML's modules now (each a null object before parses_as_shipped
// has found them as shipped): the reader's mark class, and the parser's first state.
py::object reader_mark_class();
py::object parser_first_state();

// ---- The text of a stream on the libyaml road (pure_nodes.cpp) ----

// Where the lines of a text start, to give every index the line and column at which the pure
// reader stands there: a line ends after "\n", and after a "\r" that no "\n" follows (the text
// holds none of the other breaks).  libyaml reports the same for every index but the end of a
// text whose last line has no break, which it counts as ended (the next line, column 0).  A
// byte-order mark at the start takes no column: the first line's columns count from `first`.
class TextLines {
public:
    TextLines(py::handle text, Py_ssize_t length, Py_ssize_t first);

    // (line, column) of the character at `index`, both from 0.  The nodes are visited in the order
    // in which they are written, so the line of the last answer is tried first.
    std::pair<Py_ssize_t, Py_ssize_t> at(Py_ssize_t index) const;

    // The line number `line` as an int object, made once for all the marks on that line.
    py::object line_object(Py_ssize_t line) const;

    // The index at which the line of `index` starts.
    Py_ssize_t line_start(Py_ssize_t index) const { return index - at(index).second; }

    template <class Visit> void references(Visit &&visit) const {
        for (const py::object &number : numbers_)
            if (number) visit(number.ptr());
    }
    void release() { numbers_.clear(); }

private:
    std::vector<Py_ssize_t> starts_;
    mutable std::size_t last_ = 0;             // the line of the last answer
    mutable std::vector<py::object> numbers_;  // line numbers as int objects, made when asked
};

// Where a scalar is written, for the tabs of the text: only a tab inside a quoted scalar, or inside
// a comment, is read alike by both parsers.
struct Span {
    Py_ssize_t start, end;
    bool quoted;
};

// The text of a stream as the pure reader reads it, what its marks hold, and what the libyaml road
// has found of it so far.
struct RoadText {
    py::object text;             // every character the reader reads (a text it holds whole keeps its end marker)
    Py_ssize_t length = 0;       // how many: the end marker excluded
    Py_ssize_t first = 0;        // 1 when the text starts with a byte-order mark, which libyaml is not given
    py::object name;             // the reader's name
    py::object buffer;           // the `buffer` of its marks: the text it holds whole, None for a stream
    py::object mark_class;       // the reader's mark class
    std::vector<Py_ssize_t> tabs;  // where the text holds a tab
    std::size_t tabs_read = 0;     // how many of them are known to read alike
    std::vector<Span> spans;       // where the scalars are written that a tab not yet read may need
    std::optional<TextLines> lines;

    template <class Visit> void references(Visit &&visit) const {
        for (const py::object *held : {&text, &name, &buffer, &mark_class})
            if (*held) visit(held->ptr());
        if (lines) lines->references(visit);
    }
    void release() {
        for (py::object *held : {&text, &name, &buffer, &mark_class}) *held = py::object();
        if (lines) lines->release();
    }
};

// Whether the text holds none of the characters and constructs on which the two parsers part, as
// far as the characters tell; notes where its tabs stand and whether it starts with a byte-order
// mark (the walk over each document tells the rest).
bool text_reads_alike(RoadText &text);

// Gives every node of one document composed by libyaml the marks and styles of the pure road, and
// sets `depth` to the deepest nesting of its collections; false where the pure road would give
// another graph, or one the walk cannot rebuild.
bool as_pure_nodes(py::handle document, RoadText &text, int &depth);

// Whether every tab of the text before `end` that was not read before stands inside a quoted
// scalar or a comment.
bool tabs_read_alike_before(RoadText &text, Py_ssize_t end);

// Where the next token at or after `from` starts: past blanks, tabs, line breaks and comments (the
// pure scanner reads that far after a node to end its document).
Py_ssize_t next_token(const RoadText &text, Py_ssize_t from);

// Whether the token at `at` is one that ends a document: a document marker ("---" or "...") at the
// start of a line, or the end of the text.
bool ends_a_document(const RoadText &text, Py_ssize_t at);

}  // namespace locations
