/*
 * Declares the function that adds the DictionaryObject class to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_other {
void register_dictionary_object(pybind11::module_ &m);
} // namespace zimra_other
