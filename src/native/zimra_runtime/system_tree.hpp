// Where the system folder's tree keeps what several modules find there: the
// pull writes a dataset where a translation, the training sessions and the
// algorithms' own APIs later look for it, so its path is spelled here once.
// Not a mechanism of the runtime: a fact of the tree that the modules reach
// only through this layer, as no module includes another's sources.
#pragma once

#include <pybind11/pybind11.h>

#include "lookup.hpp"

namespace zrt {
namespace py = pybind11;

// <system folder>/<field>/<subfield>/datasets, where a subfield's datasets
// are kept; given a dataset and a format, the folder of that dataset in that
// layout below it: .../datasets/<dataset>/formats/<format>. Joined in one
// call of the calling module's system.join_paths, looked up at each call.
inline py::object dataset_folder(py::object system_folder, py::object field, py::object subfield,
                                 py::object dataset = py::object(), py::object format = py::object()) {
    py::object join_paths = global("system").attr("join_paths");
    if (!dataset) {
        return join_paths(system_folder, field, subfield, "datasets");
    }
    return join_paths(system_folder, field, subfield, "datasets", dataset, "formats", format);
}

} // namespace zrt
