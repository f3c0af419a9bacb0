// zimra.__internal.utils.asserts: precondition checks of the commands.
#include <zimra_runtime/runtime.hpp>

#include "checks.hpp"

ZIMRA_MODULE(asserts, m) { zimra_asserts::register_checks(m); }
