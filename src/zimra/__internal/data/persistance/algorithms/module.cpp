// zimra.__internal.data.persistance.algorithms: the algorithms installed on
// this computer and their label formats, over the shared database session.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "store.hpp"

ZIMRA_MODULE(algorithms, m) {
    zrt::imports(m, {
        {"session", "zimra.__internal.data.persistance.config:session"},
        {"Algorithm", "zimra.__internal.data.persistance.models:Algorithm"},
    });
    zimra_algorithms::register_store(m);
}
