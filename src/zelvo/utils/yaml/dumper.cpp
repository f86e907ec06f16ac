// zelvo.utils.yaml.dumper: a safe YAML dumper that writes OrderedDict values as plain mappings in
// their insertion order, and everything else as PyYAML's SafeDumper writes it.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- OrderedSafeDumper --------------------------------------------------------------------------

struct OrderedDictRepresenter {
    static constexpr const char *name = "ordereddict_representer";
    static constexpr const char *qualname = "OrderedSafeDumper.ordereddict_representer";
    static constexpr const char *doc =
        "ordereddict_representer(dumper, data)\n--\n\n"
        "Represent an OrderedDict as a plain mapping, keeping its insertion order.";
    static constexpr zelvo::Param params[] = {zelvo::arg("dumper"), zelvo::arg("data")};

    static py::object call(py::handle, zelvo::Args a) {
        // Handing over the item view rather than the mapping keeps the dumper from sorting keys.
        py::object represent_dict = a[0].attr(ZELVO_ID(represent_dict));
        py::object items = zelvo::call(a[1].attr(ZELVO_ID(items)));
        return zelvo::call(represent_dict, items);
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(py::module_ m) {
    py::object safe_dumper = zelvo::import_from("yaml", "SafeDumper");
    py::object ordered_dict = zelvo::import_from("collections", "OrderedDict");
    m.attr("SafeDumper") = safe_dumper;
    m.attr("OrderedDict") = ordered_dict;

    py::object dumper = zelvo::make_class("OrderedSafeDumper", py::make_tuple(safe_dumper), "Order safe dumper");
    zelvo::add_staticmethod<OrderedDictRepresenter>(dumper);
    m.attr("OrderedSafeDumper") = dumper;

    // add_representer copies the table into the subclass first: SafeDumper's own stays unchanged.
    zelvo::call_method(dumper, ZELVO_ID(add_representer), ordered_dict,
                       dumper.attr(ZELVO_ID(ordereddict_representer)));
}

}  // namespace

ZELVO_MODULE(dumper, body)
