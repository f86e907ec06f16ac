// zelvo.utils.objects: the object finder.  It searches nested data and object graphs
// (dictionaries, lists and other iterables, objects with attributes) for the items, or the values
// inside them, that meet every one of a caller's requirements (R), with regular-expression,
// negation, containment and absence operators, and groups the values found by the named groups of
// the requirement paths.  `find` is the method of one shared finder.
//
// Sources: finder.hpp (what the sources share: the module state, the search context, helpers),
// operators.cpp (R and the operators), match.cpp (one object against a wanted dictionary),
// normalize.cpp (alignment of requirement paths), search.cpp (find: intake, driver, intersection,
// index option), grouping.cpp (named groups, path templates, the grouping stage).
#include "finder.hpp"

#include <zelvo/module.hpp>

namespace objects {

namespace {

void body(zelvo::Module m) {
    using zelvo::import;
    using zelvo::import_from;
    m.set("re", import("re"));
    m.set("copy", import("copy"));
    m.set("TopologyObject", import_from("zelvo.topology.bases", "TopologyObject"));
    m.set("BaseLogic", import_from("zelvo.datastructures.logic", "BaseLogic"));
    py::object iterable = import_from("collections.abc", "Iterable");
    m.set("Iterable", iterable);
    state.is_iterable.reset(iterable);
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set_logger(logging);

    zelvo::ClassBuilder find_builder("Find", zelvo::tuple_of());
    add_matching(find_builder);
    add_search(find_builder);
    add_path_templates(find_builder);
    add_normalization(find_builder);
    add_index(find_builder);
    py::object find_class = find_builder.build();
    m.set("Find", find_class);
    auto ours = [&](zelvo::Held &held, PyObject *name) { held.set(zelvo::attr(find_class, name)); };
    ours(state.formalize_loopable, ZELVO_ID(_formalize_loopable));
    ours(state.match, ZELVO_ID(_match));
    ours(state.unhashable_intersection, ZELVO_ID(_unhashable_intersection));
    ours(state.unhashable_remove, ZELVO_ID(_unhashable_remove));
    ours(state.find, ZELVO_ID(find));
    ours(state.populate_path, ZELVO_ID(_populate_path));
    ours(state.normalize_r, ZELVO_ID(_normalize_r));
    ours(state.build_dict, ZELVO_ID(_build_dict));

    py::object r = make_requirement_class();
    m.set("R", r);
    state.r_class.set(r);
    bind_operators(m);
    m.set("GroupKeys", make_group_keys_class());

    m.set("find", zelvo::attr(zelvo::call(find_class), ZELVO_ID(find)));
}

}  // namespace

}  // namespace objects

ZELVO_MODULE(objects, objects::body)
