// The probe's parts beside module.cpp, one per runtime mechanism.
#pragma once

#include <pybind11/pybind11.h>

void register_per_process(pybind11::module_ &m);
void register_linger(pybind11::module_ &m);
void register_idle_wait(pybind11::module_ &m);
