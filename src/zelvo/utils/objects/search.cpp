// zelvo.utils.objects, the search: not built yet in this step.
#include "finder.hpp"

namespace objects {

namespace {
[[noreturn]] void not_yet() { zelvo::raise(PyExc_NotImplementedError, "not built yet"); }
}  // namespace

py::object UnhashableIntersection::call(zelvo::Args) { not_yet(); }
py::object UnhashableRemove::call(zelvo::Args) { not_yet(); }
py::object ResetKeys::call(zelvo::Args) { not_yet(); }
py::object FindMethod::call(zelvo::Args) { not_yet(); }
py::object PopulatePath::call(zelvo::Args) { not_yet(); }
py::object BuildDict::call(zelvo::Args) { not_yet(); }
py::object GroupKeysMethod::call(zelvo::Args) { not_yet(); }

}  // namespace objects
