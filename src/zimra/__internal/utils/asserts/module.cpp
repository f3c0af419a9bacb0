// zimra.__internal.utils.asserts: precondition checks of the commands.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "checks.hpp"

// The checks find their collaborators under the names bound here, so a rename must be made in both
// places.
ZIMRA_MODULE(asserts, m) {
    zrt::imports(m, {
        {"accounts_persistance", "zimra.__internal.data.persistance.accounts"},
        {"data_config", "zimra.__internal.data.config"},
    });
    zimra_asserts::register_checks(m);
}
