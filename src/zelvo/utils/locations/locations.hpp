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
//   pure_nodes.cpp  a graph composed by libyaml given the marks and styles of the pure-Python road
//   module.cpp      the module body
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/define.hpp>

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
    zelvo::Held mark_class;      // the mark class of PyYAML's pure reader
    zelvo::Held mark_init;       // its __init__
    zelvo::Held watched;         // what decides how a stream is parsed: each name with its own definition
    zelvo::Held parse_stream_start;  // the pure parser's first state, a function of its class
    zelvo::Held file_classes;    // the classes of `io` whose files may be read whole
    zelvo::Held resume;          // what shadows the parsing entry points on the libyaml road
    zelvo::Held descend_step;    // libyaml's composer's steps down and up a path (see Descent)
    zelvo::Held ascend_step;
    zelvo::Held libyaml_mark;    // the class of libyaml's composer's marks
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

// Takes libyaml's composer when PyYAML has a usable one, and watches what decides how a stream is
// parsed by `loader_class` (LocSafeLoader) and its subclasses.
void adopt_libyaml(py::handle loader_class);

// ---- Nodes as the pure road makes them (pure_nodes.cpp) ----

// The text of a stream as the pure reader reads it, and what its marks hold.
struct ReaderText {
    py::object text;             // every character the reader reads (a text it holds whole keeps its end marker)
    Py_ssize_t length = 0;       // how many: the end marker excluded
    Py_ssize_t first = 0;        // 1 when the text starts with a byte-order mark, which libyaml is not given
    py::object name;             // the reader's name
    py::object buffer;           // the `buffer` of its marks: the text it holds whole, None for a stream
    std::vector<Py_ssize_t> tabs;  // where the text holds a tab
};

// Gives every node of the documents the marks and styles of the pure road, and sets `depth` to the
// deepest nesting of collections; false where the pure road would give another graph, or one the
// walk cannot rebuild.
bool as_pure_nodes(py::handle documents, const ReaderText &text, int &depth);

}  // namespace locations
