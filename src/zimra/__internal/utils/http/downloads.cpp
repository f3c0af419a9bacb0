#include "downloads.hpp"

#include <zimra_runtime/runtime.hpp>

namespace zimra_http {
void register_downloads(pybind11::module_ &m) {}
} // namespace zimra_http
