// zimra.__internal.connectors.dataset: the dataset-manifest connector.
#include <zimra_runtime/runtime.hpp>

#include "manifest.hpp"

ZIMRA_MODULE(dataset, m) { zimra_dataset::register_manifest(m); }
