/*
 * Declares the hook that adds get_dataset_manifest_url to a Python module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_dataset {
void register_manifest(pybind11::module_ &m);
} // namespace zimra_dataset
