// A followed job's status reports; one definition, as two folders' jobs
// await them (coroutine frames of an inline function, made in each file that
// uses it, are taken for two different types at link time).
#include "job_status.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

zrt::Coro send_job_status(py::object remote, const char *status) {
    if (remote.is_none()) {
        co_return py::none();
    }
    py::object sent = remote[py::str("send_status")](zrt::global("connector_constants").attr(status),
                                                     remote[py::str("channel_name")]);
    co_await sent;
    co_return py::none();
}

zrt::Coro start_job_reports(py::object owner, const char *status) {
    py::object remote = owner.attr("remote");
    if (!zrt::truthy(remote)) {
        co_return py::none();
    }
    owner.attr("args") = zrt::global("other").attr("DictionaryObject")(owner.attr("args"));
    co_await send_job_status(remote, status);
    co_return remote;
}

} // namespace zimra_dataset_setup
