/*
 * Opens the usage shelf on first need and makes sure that an algorithm has a counter record in it.
 * The open shelf is kept in the module attribute usage_shelve, where None means "not open".
 * Records are nested by field, subfield and algorithm name, and each level is created before the
 * next one is looked up.
 */
#include "shelve.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

namespace py = pybind11;

namespace zimra_usage {
namespace {

py::object get_shelve() {
    py::object current = zrt::global("usage_shelve");
    if (!current.is_none()) {
        return current;
    }
    // An ordinary failure to open leaves the attribute at None, so the next call tries again.
    try {
        py::object path = zrt::global("config").attr("algorithms_usage_shelve_path");
        py::object opened = zrt::global("io_operations").attr("open_shelve")(path);
        zrt::this_module().attr("usage_shelve") = opened;
        zrt::global("atexit").attr("register")(opened.attr("close"));
    } catch (const py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
    } catch (const std::exception &) {
    }
    // Read again instead of returned from the try block, so a failed opening yields None.
    return zrt::global("usage_shelve");
}

// Runs one step on the shelf; false when the shelf failed. Counting is a side
// matter of inference: an unreadable, corrupt or locked shelf must never stop
// it. Interrupts still go through.
template <typename Step>
bool on_shelf(Step &&step) {
    try {
        step();
        return true;
    } catch (const py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        // Tells the caller to stop, since each later step indexes what the earlier one created.
        return false;
    }
}

void get_usage_from_shelve(py::object algorithm) {
    py::object store = zrt::global("get_shelve")();
    if (store.is_none()) {
        return;
    }
    // Read outside on_shelf on purpose of scope: a missing attribute on the algorithm is raised to
    // the caller, while shelf errors are swallowed.
    py::object field_name = algorithm.attr("field_name");
    if (!on_shelf([&] {
            if (!store.attr("keys")().contains(field_name)) {
                store[field_name] = py::dict();
            }
        })) {
        return;
    }
    field_name = algorithm.attr("field_name");
    py::object subfield_name = algorithm.attr("subfield_name");
    if (!on_shelf([&] {
            py::object subfields = store[field_name];
            if (!subfields.contains(subfield_name)) {
                // Changes the nested dictionary without assigning it back to the store. A standard
                // Python shelf saves such a change only when opened with writeback.
                subfields[subfield_name] = py::dict();
            }
        })) {
        return;
    }
    field_name = algorithm.attr("field_name");
    subfield_name = algorithm.attr("subfield_name");
    py::object name = algorithm.attr("name");
    on_shelf([&] {
        py::object algorithms = store[field_name][subfield_name];
        // An existing record is left alone, so repeated calls do not reset its counters; a new
        // name starts with both at 0.
        if (algorithms.contains(name)) {
            return;
        }
        py::dict record;
        record["inference_count"] = 0;
        record["inference_time"] = 0;
        algorithms[name] = record;
    });
}

} // namespace

// get_usage_from_shelve finds get_shelve under the name registered here.
void register_shelve(py::module_ &m) {
    m.def("get_shelve", &get_shelve);
    m.def("get_usage_from_shelve", &get_usage_from_shelve, py::arg("algorithm"));
}

} // namespace zimra_usage
