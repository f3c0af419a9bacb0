// zimra.__internal.data.algorithm.models: plain records of an algorithm and
// of what can be fetched or reported about it.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "records.hpp"

ZIMRA_MODULE(models, m) {
    zrt::imports(m, {
        {"system", "zimra.__internal.utils.system"},
        {"config", "zimra.__internal.data.config"},
    });
    zimra_models::register_records(m);
}
