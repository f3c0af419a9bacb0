// zimra.__internal.utils.other: the attribute wrapper of a mapping.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "dictionary_object.hpp"

ZIMRA_MODULE(other, m) {
    zrt::imports(m, {});
    zimra_other::register_dictionary_object(m);
}
