// DatasetInstaller: pulls one platform dataset into the local datasets folder
// as a task on the event loop, with file downloads as tasks of their own. A
// counter and an event keep the downloads in flight at or below the limit:
// callers read both as the installer's fields (files_downloading_count,
// download_flag), which is why no semaphore stands in for them.
#include "pull.hpp"

#include <cctype>
#include <string>
#include <utility>

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

namespace {

// A file whose bytes do not match its etag is fetched again, this many
// times in a row at most.
constexpr long long mismatches_allowed = 3;

void init(py::object self, py::object args, py::object remote, py::object retry,
          py::object parallel_files_count, py::object max_tries) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("parallel_files_count") = parallel_files_count;
    self.attr("max_tries") = max_tries;
    self.attr("installing") = false;
    self.attr("task") = py::none();
    self.attr("loop") = zrt::global("asyncio").attr("get_event_loop")();
    zrt::set_private_attr(self, installer_class, "__downloads", py::set());
    // The failure that ended the last pull, None after a success: pollers of
    // `installing` read it once the flag drops.
    self.attr("error") = py::none();
}

py::object failed_downloads(py::handle self) {
    return zrt::private_attr(self, installer_class, "__failed_downloads");
}

zrt::Coro install(py::object self) {
    if (zrt::truthy(self.attr(pull_job.flag))) {
        zrt::raise_new(py::handle(PyExc_RuntimeError), pull_job.already_running);
    }
    // A new pull must not share the counter with downloads still running.
    if (py::hasattr(self, "files_downloading_count") &&
        zrt::truthy(self.attr("files_downloading_count"))) {
        zrt::raise_new(py::handle(PyExc_RuntimeError),
                       "downloads of the previous pull are still running on this installer");
    }
    self.attr("files_downloading_count") = 0;
    zrt::set_private_attr(self, installer_class, "__failed_downloads", py::list());
    zrt::set_private_attr(self, installer_class, "__downloads", py::set());
    zrt::start_job(self, pull_job, zrt::private_attr(self, installer_class, "__install")());
    self.attr("download_flag") = zrt::global("asyncio").attr("Event")();
    self.attr("download_flag").attr("set")();
    co_return py::none();
}

// Cancels the tasks and returns once every one of them has ended.
zrt::Coro cancel_and_wait(py::list tasks) {
    if (py::len(tasks) == 0) {
        co_return py::none();
    }
    for (py::handle task : tasks) {
        task.attr("cancel")();
    }
    co_await zrt::global("asyncio").attr("wait")(tasks);
    co_return py::none();
}

// Ends the pull and the downloads it scheduled: once this returns nothing
// of the pull runs or writes into the dataset folder any more, and the
// installer takes a new install().
zrt::Coro cancel(py::object self) {
    py::object task = self.attr("task");
    if (task.is_none()) {
        co_return py::none();
    }
    py::list pull;
    pull.append(task);
    // The pull first: once it has ended it schedules nothing more.
    co_await cancel_and_wait(pull);
    py::list downloads(zrt::private_attr(self, installer_class, "__downloads"));
    co_await cancel_and_wait(downloads);
    // A download cancelled before its first step never gave its slot back.
    self.attr("files_downloading_count") = 0;
    co_return py::none();
}

// The MD5 digest that an etag states, in lower case, or "" when the etag is
// no MD5 (quotes around it are part of how HTTP writes it).
std::string md5_of_etag(py::handle etag) {
    if (!py::isinstance<py::str>(etag)) {
        return {};
    }
    std::string text;
    try {
        text = etag.cast<std::string>();
    } catch (py::cast_error &) {
        return {}; // a lone surrogate: no digest either
    }
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.size() != 32) {
        return {};
    }
    for (char &c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

zrt::Coro download_file(py::object self, py::object file_url, py::object file_path, py::object pbar,
                        py::object etag) {
    std::string expected = md5_of_etag(etag);
    py::object md5 = expected.empty() ? py::none() : py::object(py::str(expected));
    py::object failure;
    try {
        // The download tries again itself, for every reason there is: a
        // failure that may pass, and a file whose bytes do not match its
        // etag (it hashes the body as it writes it).
        py::object http = zrt::global("http");
        static const zrt::Keywords options{"with_progress_bar", "resume", "retry", "md5", "md5_tries"};
        py::int_ tries(mismatches_allowed);
        py::object download = options.call(http.attr("download_file_from_url"), {file_url, file_path},
                                           {Py_False, Py_False, Py_True, md5, tries});
        try {
            co_await download;
        } catch (py::error_already_set &err) {
            if (!err.matches(http.attr("DigestMismatch"))) {
                throw;
            }
            zrt::global("io_operations").attr("remove_file")(file_path);
            py::object mismatch = zrt::lookup("builtins", "ValueError")(
                py::str("the download of {} does not match its MD5 etag {} ({} in a row)")
                    .attr("format")(file_path, etag, mismatches_allowed));
            PyException_SetContext(mismatch.ptr(), zrt::exception_of(err).release().ptr());
            zrt::raise(mismatch);
        }
        if (!pbar.is_none()) {
            pbar.attr("update")(1);
        }
    } catch (...) {
        failure = zrt::current_exception_as_python();
    }
    // Every scheduled download gives its slot back exactly once, however it
    // ends, or the pull would wait for it for ever.
    if (failure) {
        failed_downloads(self).attr("append")(py::make_tuple(file_path, failure));
    }
    self.attr("files_downloading_count") = py::object(self.attr("files_downloading_count")) - py::int_(1);
    self.attr("download_flag").attr("set")();
    // The pull reports ordinary failures; nobody awaits this task, so only
    // cancellations and interrupts travel on.
    if (failure && !zrt::is_ordinary(failure)) {
        zrt::raise(failure);
    }
    co_return py::none();
}

long long downloads_in_flight(py::handle installer) {
    return installer.attr("files_downloading_count").cast<long long>();
}

// The next download's end: every download sets the flag once it has given
// its slot back.
py::object next_download_end(py::handle installer) {
    py::object flag = installer.attr("download_flag");
    flag.attr("clear")();
    return flag.attr("wait")();
}

} // namespace

void start_download(py::object installer, py::object file_url, py::object file_path,
                    py::object pbar, py::object etag) {
    installer.attr("files_downloading_count") =
        py::object(installer.attr("files_downloading_count")) + py::int_(1);
    py::object task = installer.attr("loop").attr("create_task")(
        download_file(installer, std::move(file_url), std::move(file_path), std::move(pbar), std::move(etag))
            .to_python());
    py::object downloads = zrt::private_attr(installer, installer_class, "__downloads");
    downloads.attr("add")(task);
    task.attr("add_done_callback")(downloads.attr("discard"));
}

zrt::Coro take_download_slot(py::object installer, long long limit) {
    if (downloads_in_flight(installer) + 1 > limit) {
        py::object freed = next_download_end(installer);
        co_await freed;
    }
    co_return py::none();
}

zrt::Coro wait_for_downloads(py::object installer) {
    // Woken by each finished download instead of looking once a second, so
    // the pull ends as soon as its last file is in.
    while (downloads_in_flight(installer) > 0) {
        py::object freed = next_download_end(installer);
        co_await freed;
    }
    co_return py::none();
}

py::list take_failed_downloads(py::handle installer) {
    py::list failed = failed_downloads(installer);
    zrt::set_private_attr(installer, installer_class, "__failed_downloads", py::list());
    return failed;
}

void register_installer(py::module_ &m) {
    zrt::PyClass cls(m, installer_class);
    cls.def("__init__", &init, py::arg("args"), py::arg("remote") = py::none(),
            py::arg("retry") = false, py::arg("parallel_files_count") = 500,
            py::arg("max_tries") = 100)
        .def("install", &install)
        .def("cancel", &cancel)
        .def("download_file", &download_file, py::arg("file_url"), py::arg("file_path"),
             py::arg("pbar") = py::none(), py::arg("etag") = py::none())
        .def_private("__install", &pull);
}

} // namespace zimra_dataset_setup
