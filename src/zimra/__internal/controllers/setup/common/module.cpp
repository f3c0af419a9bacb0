// zimra.__internal.controllers.setup.common: first-time setup of the computer.
#include <zimra_runtime/runtime.hpp>

#include "setup.hpp"

ZIMRA_MODULE(common, m) { zimra_setup::register_setup(m); }
