// zimra.__internal.connectors.errors: platform error replies to exceptions.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "mapping.hpp"

ZIMRA_MODULE(errors, m) {
    zrt::imports(m, {
        {"HTTPStatus", "http:HTTPStatus"},
        {"exceptions", "zimra.__internal.connectors.exceptions"},
    });
    // The raising function looks up __get_error_messages and SUPPORT_EMAIL by name, so both must
    // be registered along with it.
    zimra_errors::register_mapping(m);
}
