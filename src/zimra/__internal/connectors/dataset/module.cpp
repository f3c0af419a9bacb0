// zimra.__internal.connectors.dataset: the dataset-manifest connector.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "manifest.hpp"

ZIMRA_MODULE(dataset, m) {
    // manifest.cpp reaches these through zrt::global, so each key must match the name it asks for
    // there; tqdm is bound to the class, not the package.
    zrt::imports(m, {
        {"HttpRequest", "zimra.__internal.utils.http:HttpRequest"},
        {"log", "zimra.__internal.utils.log"},
        {"config", "zimra.__internal.connectors.config"},
        {"errors", "zimra.__internal.connectors.errors"},
        {"tqdm", "tqdm:tqdm"},
        {"time", "time"},
    });
    zimra_dataset::register_manifest(m);
}
