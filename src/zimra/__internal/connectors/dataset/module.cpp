// zimra.__internal.connectors.dataset: the dataset-manifest connector.
#include <zimra_runtime/runtime.hpp>

#include "manifest.hpp"

ZIMRA_MODULE(dataset, m) {
    m.attr("HttpRequest") = zrt::lookup("zimra.__internal.utils.http", "HttpRequest");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("config") = zrt::import("zimra.__internal.connectors.config");
    m.attr("errors") = zrt::import("zimra.__internal.connectors.errors");
    m.attr("tqdm") = zrt::lookup("tqdm", "tqdm");
    m.attr("time") = zrt::import("time");
    zimra_dataset::register_manifest(m);
}
