// zimra.__internal.data.persistance.algorithms: the algorithms installed on
// this computer and their label formats, over the shared database session.
#include <zimra_runtime/runtime.hpp>

#include "store.hpp"

ZIMRA_MODULE(algorithms, m) {
    m.attr("session") = zrt::lookup("zimra.__internal.data.persistance.config", "session");
    m.attr("Algorithm") = zrt::lookup("zimra.__internal.data.persistance.models", "Algorithm");
    zimra_algorithms::register_store(m);
}
