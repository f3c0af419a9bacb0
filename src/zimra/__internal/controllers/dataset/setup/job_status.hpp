// The status reports of a job that the platform follows (the pull, a
// translation): its owner's `remote`, when truthy, hears of the job's start
// and end through the callable under "send_status", with the value under
// "channel_name".
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/coro.hpp>

namespace zimra_dataset_setup {
namespace py = pybind11;

// Sends `status` (a name of the connector constants) through `remote`; does
// nothing when `remote` is None.
zrt::Coro send_job_status(py::object remote, const char *status);

// The job's first step. A followed job's `args` arrive as a dictionary and
// become a DictionaryObject, read by attribute from then on; then `status`
// is sent. Returns the `remote` to send the closing status through, or None
// when nobody follows the job.
zrt::Coro start_job_reports(py::object owner, const char *status);

} // namespace zimra_dataset_setup
