// zelvo.utils.locations: source positions of loaded YAML.  `Location` is a position (file, line
// and column, 0-based inside, printed 1-based) that is at the same time the dictionary of the
// positions of its children; `LocSafeLoader` fills a tree of them while it loads a document; the
// location-aware merges keep such a tree in step with its data.
//
// This file holds the module body; locations.hpp says where the rest lives.
#include "locations.hpp"

#include <zelvo/module.hpp>

namespace locations {

namespace {

void body(zelvo::Module m) {
    m.set("os", import("os"));
    m.set("re", import("re"));
    for (const char *name : {"MutableMapping", "MutableSequence"}) m.set(name, import_from("collections.abc", name));
    for (const char *name : {"MappingNode", "SafeLoader", "ScalarNode", "SequenceNode"})
        m.set(name, import_from("yaml", name));
    m.set("LIST_EXTEND_PATTERN", zelvo::import_relative("dicts", "LIST_EXTEND_PATTERN"));
    state.marker.reset(m.get("LIST_EXTEND_PATTERN"));
    state.is_mutable_mapping.reset(m.get("MutableMapping"));
    state.is_mutable_sequence.reset(m.get("MutableSequence"));

    py::object location = make_location_class();
    m.set("Location", location);

    define_merges(m);

    m.set("LocSafeLoader", make_loader_class(m.get("SafeLoader")));
    adopt_libyaml(m.get("LocSafeLoader"));
    for (const char *name : {"ScalarNode", "MappingNode", "SequenceNode"}) make_room_for_links(m.get(name));

    state.dict_init.set(zelvo::attr(zelvo::type_handle(&PyDict_Type), ZELVO_ID(__init__)));
    state.location_class.set(location);
    state.location_init.set(zelvo::attr(location, ZELVO_ID(__init__)));
}

}  // namespace

}  // namespace locations

ZELVO_MODULE(locations, locations::body)
