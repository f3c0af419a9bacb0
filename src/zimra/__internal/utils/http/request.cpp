#include "request.hpp"

#include <zimra_runtime/runtime.hpp>

namespace zimra_http {
void register_request(pybind11::module_ &m) {}
} // namespace zimra_http
