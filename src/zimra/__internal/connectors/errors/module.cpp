// zimra.__internal.connectors.errors: platform error replies to exceptions.
#include <zimra_runtime/runtime.hpp>

#include "mapping.hpp"

ZIMRA_MODULE(errors, m) { zimra_errors::register_mapping(m); }
