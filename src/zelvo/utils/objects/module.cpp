// zelvo.utils.objects: the object finder.  It searches nested data and object graphs
// (dictionaries, lists and other iterables, objects with attributes) for the items, or the values
// inside them, that meet every one of a caller's requirements (R), with regular-expression,
// negation, containment and absence operators, and groups the values found by the named groups of
// the requirement paths.  `find` is the method of one shared finder.
//
// Sources: operators.cpp (R and the operators), match.cpp (one object against a wanted
// dictionary), normalize.cpp (alignment of requirement paths), search.cpp (find: intake, driver,
// intersection, index option), grouping.cpp (named groups, path templates, the grouping stage).
#include "finder.hpp"
#include "operators.hpp"

#include <zelvo/module.hpp>

namespace objects {

namespace {

constexpr const char *operator_doc =
    " basic find operator\n"
    "\n"
    "    Takes a requirement value and uses to match laterly.\n"
    "\n"
    "    Args:\n"
    "        value: a regex (a string that begins with '('), a str or any object\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', Operator('(1.*)'), 'status', 'active']))\n"
    "        >>> find(obj, R(['data', '(.*)', 'status', Operator('(act.*)')]))\n"
    "    ";

constexpr const char *not_doc =
    " Not operator\n"
    "\n"
    "    Matches what the value (a regex, a str or any object) does not match.\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', '(.*)', 'status', Not('active')]))\n"
    "        >>> find(obj, R(['data', '(.*)', 'status', Not('(de.*)')]))\n"
    "    ";

constexpr const char *contains_doc =
    " Contains operator\n"
    "\n"
    "    Matches a container (or a dictionary's values, or a string) that holds the value.\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', '(.*)', 'members', Contains(1)]))\n"
    "        >>> find(obj, R(['data', '(.*)', 'name', Contains('VLAN')]))\n"
    "    ";

constexpr const char *not_exists_doc =
    " Key does not exists in dictionary and object\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', '(.*)', NotExists('description')]))\n"
    "    ";

constexpr const char *group_keys_doc =
    "Compose the dict which contains the headers as keys, and values\n"
    "from the source corresponding keys.";

void body(zelvo::Module m) {
    using zelvo::ClassBuilder;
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
    m.set("logger", zelvo::call_method(logging, ZELVO_ID(getLogger), m.get("__name__")));

    py::object find_class = ClassBuilder("Find", zelvo::tuple_of())
                                .method<FormalizeLoopable>()
                                .method<Match>()
                                .method<UnhashableIntersection>()
                                .method<UnhashableRemove>()
                                .method<ResetKeys>()
                                .method<FindMethod>()
                                .method<PopulatePath>()
                                .method<NormalizeR>()
                                .method<BuildDict>()
                                .build();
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

    py::handle object = zelvo::type_handle(&PyBaseObject_Type);
    py::object r = ClassBuilder("R", zelvo::tuple_of(object)).method<RInit>().build();
    m.set("R", r);
    state.r_class.set(r);

    py::object op = ClassBuilder("Operator", zelvo::tuple_of(object), operator_doc)
                        .method<OperatorInit>()
                        .method<OperatorHash>()
                        .method<OperatorMatch>()
                        .method<OperatorEq>()
                        .method<OperatorDeepcopy>()
                        .build();
    m.set("Operator", op);
    m.set("Not", ClassBuilder("Not", zelvo::tuple_of(op), not_doc)
                     .method<NotHash>()
                     .method<NotEq>()
                     .method<NotRepr>()
                     .build());
    m.set("Contains", ClassBuilder("Contains", zelvo::tuple_of(op), contains_doc)
                          .method<ContainsHash>()
                          .method<ContainsEq>()
                          .build());
    m.set("NotExists", ClassBuilder("NotExists", zelvo::tuple_of(op), not_exists_doc)
                           .method<NotExistsHash>()
                           .method<NotExistsEq>()
                           .method<NotExistsRepr>()
                           .build());

    m.set("GroupKeys", ClassBuilder("GroupKeys", zelvo::tuple_of(), group_keys_doc)
                           .classmethod<GroupKeysMethod>()
                           .build());

    m.set("find", zelvo::attr(zelvo::call(find_class), ZELVO_ID(find)));
}

}  // namespace

}  // namespace objects

ZELVO_MODULE(objects, objects::body)
