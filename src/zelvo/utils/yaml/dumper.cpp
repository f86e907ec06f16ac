// zelvo.utils.yaml.dumper: a safe YAML dumper that writes OrderedDict values as plain mappings in
// their insertion order, and everything else as PyYAML's SafeDumper writes it.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- OrderedSafeDumper --------------------------------------------------------------------------

struct OrderedDictRepresenter {
    static constexpr const char *signature = "ordereddict_representer(dumper, data)";
    static constexpr const char *doc = "Represent an OrderedDict as a plain mapping, keeping its insertion order.";

    static py::object call(zelvo::ArgsOf<OrderedDictRepresenter> a) {
        // Handing over the item view rather than the mapping keeps the dumper from sorting keys.
        py::object represent_dict = zelvo::attr(a.get<"dumper">(), ZELVO_ID(represent_dict));
        py::object items = zelvo::call(zelvo::attr(a.get<"data">(), ZELVO_ID(items)));
        return zelvo::call(represent_dict, items);
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "An ordered safe YAML dumper: OrderedSafeDumper writes OrderedDict values as plain mappings in\n"
    "their insertion order, and everything else as PyYAML's SafeDumper writes it.\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    py::object safe_dumper = zelvo::import_from("yaml", "SafeDumper");
    py::object ordered_dict = zelvo::import_from("collections", "OrderedDict");
    m.set("SafeDumper", safe_dumper);
    m.set("OrderedDict", ordered_dict);

    py::object dumper = zelvo::ClassBuilder("OrderedSafeDumper", zelvo::tuple_of(safe_dumper), "Order safe dumper")
                            .staticmethod<OrderedDictRepresenter>()
                            .build();
    m.set("OrderedSafeDumper", dumper);

    // add_representer copies the table into the subclass first: SafeDumper's own stays unchanged.
    zelvo::call_method(dumper, ZELVO_ID(add_representer), ordered_dict,
                       zelvo::attr(dumper, ZELVO_ID(ordereddict_representer)));
}

}  // namespace

ZELVO_MODULE(dumper, body)
