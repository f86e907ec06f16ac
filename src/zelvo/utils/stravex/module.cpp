// zelvo.utils.stravex: the schema engine.  Data is validated against declarative schemas (types,
// literals, callables, dicts of key and value schemas, and schema objects: optional keys,
// wildcards, alternatives, converters, list schemas, defaults and fall-backs); failures are the
// schema errors of zelvo.utils.exceptions, with key paths and, given a locations tree, source
// positions.
//
// This file holds the module state and the module body; each class family has a file of its own.
#include "stravex.hpp"

#include <zelvo/module.hpp>

namespace stravex {

namespace {

constexpr const char *module_doc =
    "The schema engine: data validated against declarative schemas.\n"
    "\n"
    "A schema is a type, a literal, a callable, a dict of key schemas and value\n"
    "schemas, or a schema object: Optional keys and Any wildcards, And and Or,\n"
    "the converters Use and PathAwareUse, ListOf for lists, Default values and\n"
    "Fallback keys.  Schema(schema).validate(data) returns the validated data, or\n"
    "raises an error of the SchemaError family of zelvo.utils.exceptions that\n"
    "names the key path of the failing data and, given a locations tree, its\n"
    "source position.\n"
    "\n"
    "    >>> Schema({'name': str, Optional('port'): Use(int)}).validate({'name': 'r1', 'port': '22'})\n"
    "    {'name': 'r1', 'port': 22}\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    state.namespace_dict = PyModule_GetDict(m.handle().ptr());
    state.deepcopy.set(zelvo::import_from("copy", "deepcopy"));
    state.copy_error.set(zelvo::import_from("copy", "Error"));
    state.object_class.set(zelvo::compat::type_lookup(&PyBaseObject_Type, ZELVO_ID(__class__)));
    state.mapping.set(zelvo::import_from("collections.abc", "Mapping"));
    state.abc_token.set(zelvo::import_from("abc", "get_cache_token"));
    m.set("re", zelvo::import("re"));
    m.set("OrderedDict", zelvo::import_from("collections", "OrderedDict"));
    py::object list_dict = zelvo::import_from("zelvo.datastructures", "ListDict");
    m.set("ListDict", list_dict);
    // The package's own ListDict: its entries may then be listed and rebuilt without it.
    py::object owner = zelvo::optional_attr(list_dict, ZELVO_ID(__module__));
    if (owner && PyUnicode_Check(owner.ptr()) && PyUnicode_CompareWithASCIIString(owner.ptr(), "zelvo.datastructures.listdict") == 0)
        state.list_dict.set(list_dict);
    for (const char *name : {"SchemaClassError", "SchemaEmptyParserError", "SchemaError", "SchemaFallbackError",
                             "SchemaFallbackLoopError", "SchemaMissingKeyError", "SchemaTypeError",
                             "SchemaUnsupportedKeyError", "SchemaValueError"})
        m.set(name, zelvo::import_relative("exceptions", name));
    state.schema_error_class.set(m.get("SchemaError"));
    state.type_error_class.set(m.get("SchemaTypeError"));
    state.value_error_class.set(m.get("SchemaValueError"));
    state.missing_key_error_class.set(m.get("SchemaMissingKeyError"));
    m.set("Location", zelvo::import_relative("locations", "Location"));
    m.set("chainget", zelvo::import_relative("utils", "chainget"));

    m.set("__all__",
          zelvo::text_list({"Schema", "Optional", "Any", "Or", "ListOf", "Default", "Fallback", "Use", "And"}));

    py::object schema = make_schema_class();
    m.set("Schema", schema);
    py::object optional = make_optional_class(schema);
    m.set("Optional", optional);
    m.set("Any", make_any_class(optional));
    m.set("And", make_and_class(schema));
    m.set("Or", make_or_class(schema));
    m.set("Default", make_default_class(optional));
    m.set("Fallback", make_fallback_class(optional));
    m.set("Use", make_use_class(schema));
    m.set("ListOf", make_list_of_class(schema));
    m.set("PathAwareUse", make_path_aware_use_class(schema));
    m.set("Path", make_path_class());
}

}  // namespace

}  // namespace stravex

ZELVO_MODULE(stravex, stravex::body)
