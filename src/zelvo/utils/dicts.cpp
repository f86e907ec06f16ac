// zelvo.utils.dicts: functions on nested dictionaries - merging with list extension, filling,
// casting, setting by key path, extended dictionaries with unique key names, key and value length
// limits, and loaders of dictionaries from command-line text.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- The module body ----------------------------------------------------------------------------

py::object import(const char *name) { return zelvo::steal(PyImport_ImportModule(name)); }

py::object import_from(const char *module, const char *name) { return import(module).attr(name); }

void body(py::module_ m) {
    for (const char *name : {"re", "sys", "json", "shlex", "logging"}) m.attr(name) = import(name);
    m.attr("literal_eval") = import_from("ast", "literal_eval");
    m.attr("Mapping") = import_from("collections.abc", "Mapping");
    m.attr("MutableSequence") = import_from("collections.abc", "MutableSequence");
    m.attr("decode_cli_string") = import_from("zelvo.utils.strings", "decode_cli_string");
    m.attr("cfg") = import_from("zelvo.configuration", "configuration");

    m.attr("logger") = zelvo::call(m.attr("logging").attr("getLogger"), m.attr("__name__"));
    m.attr("LIST_EXTEND_PATTERN") = zelvo::call(m.attr("re").attr("compile"), py::str("^%EXTEND_LIST{ *(.+?) *}$"));
    py::object get = m.attr("cfg").attr("get");
    m.attr("MAX_KEY_LENGTH") = zelvo::call(get, py::str("limits.dicts.max_key_length"), py::int_(40));
    m.attr("MAX_VALUE_LENGTH") = zelvo::call(get, py::str("limits.dicts.max_value_length"), py::int_(512));

    // The ten functions follow here, in order.
}

}  // namespace

ZELVO_MODULE(dicts, body)
