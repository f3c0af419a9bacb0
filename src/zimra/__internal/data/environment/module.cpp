// zimra.__internal.data.environment: the platform environment this
// installation works against, fixed when the module is first imported.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

namespace py = pybind11;

ZIMRA_MODULE(environment, m) {
    // Taken verbatim, the empty text included: only the readers decide what
    // a value means.
    zrt::imports(m, {});
    py::object environ = zrt::import("os").attr("environ");
    m.attr("NAME") = environ.attr("get")("ZIMRA_ENVIRONMENT", "production");
}
