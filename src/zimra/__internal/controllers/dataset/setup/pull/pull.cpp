// The pull's entry, DatasetInstaller.__install: the one place where it reads
// the installer's record, into the request every step takes.
#include "pull.hpp"

#include "job_status.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/system_tree.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zimra_dataset_setup {

// Runs a pull from start to finish and words its messages. pull starts the job reports, gathers
// the installer's arguments into one PullRequest, creates the destination folder, then awaits
// cloud_way inside a Google Cloud VM or manifest_way elsewhere. Success is recorded before the
// final status is sent, and an exception on the way goes to job_failed.
std::string quoted_list(const std::vector<py::object> &items) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < names_shown; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += py::repr(items[i]).cast<std::string>();
    }
    // Twelve items show ten reprs followed by " and 2 more".
    if (items.size() > names_shown) {
        text += " and " + std::to_string(items.size() - names_shown) + " more";
    }
    return text;
}

py::str elapsed_text(py::object start) {
    py::object seconds = zrt::global("time").attr("time")() - start;
    py::str text = zrt::global("display_time")(seconds);
    // display_time leaves out units whose count is zero, so 0.4 seconds gives an empty text.
    if (py::len(text) == 0) {
        return py::str("less than a second");
    }
    return text;
}

[[noreturn]] void give_up(py::handle last_failure, py::str message) {
    // A null handle means there is no earlier failure to attach as context.
    if (last_failure) {
        zrt::raise_with_context(py::handle(PyExc_RuntimeError), last_failure, message);
    }
    zrt::raise_new(py::handle(PyExc_RuntimeError), message);
}

zrt::Coro pull(py::object installer) {
    try {
        py::object remote = co_await start_job_reports(installer, "PULLING_DATASET");
        py::object args = installer.attr("args");
        py::object config = zrt::global("config");
        // Names from the platform become folders of the system folder's tree.
        for (auto [attribute, what] : {std::pair{"field_path_name", "field"},
                                       std::pair{"subfield_path_name", "subfield"},
                                       std::pair{"dataset", "dataset name"}}) {
            config.attr("folder_name")(args.attr(attribute), what);
        }
        // The destination starts as None because it is worked out from the request's own dataset
        // just below.
        PullRequest request{installer, args, args.attr("project_id"), args.attr("dataset"), py::none()};
        request.destination = zrt::dataset_folder(config.attr("get_system_folder_path")(),
                                                  args.attr("field_path_name"), args.attr("subfield_path_name"),
                                                  request.dataset, config.attr("dataset_format_path_name"));
        io_operations().attr("create_folder_if_it_doesnt_exist")(request.destination);
        if (zrt::truthy(zrt::global("system").attr("is_inside_gcloud_vm")())) {
            // Both ways take the request by reference. It lives in this coroutine's frame, so they
            // must be awaited to their end here and not left running.
            co_await cloud_way(request);
        } else {
            co_await manifest_way(request);
        }
        zrt::job_succeeded(installer, pull_job);
        co_await send_job_status(remote, "DATASET_PULLED");
    } catch (...) {
        zrt::job_failed(installer, pull_job);
    }
    co_return py::none();
}

} // namespace zimra_dataset_setup
