// The pull on a cloud VM: the dataset's split folders are copied from the
// platform's cloud storage with gcloud, and the folder's manifest holds the
// record's classes and no files.
#include "pull.hpp"

#include <cctype>
#include <string>

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_dataset_setup {

namespace {

// A missing attribute and one set to None are treated alike. Other empty values, such as an empty
// list of classes, pass.
py::object required(py::handle args, const char *name) {
    py::object value = py::getattr(args, name, py::none());
    if (value.is_none()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       std::string("the dataset record has no ") + name +
                           ", which a pull from cloud storage needs");
    }
    return value;
}

// Ids become segments of the storage path: folder names, and of those no
// wildcards either.
py::str storage_segment(py::handle value, const char *what) {
    py::str text(value);
    // Called only for the exception it may raise: its result is dropped, and the text goes on
    // unchanged to the stricter test below.
    zrt::global("config").attr("folder_name")(text, what);
    std::string raw = text.cast<std::string>();
    // Refuses an empty text and one made of dots alone, since "." and ".." would step through the
    // path instead of naming a folder. So "a.b" passes, while "..", "a/b" and "a*" do not.
    bool plain = !raw.empty() && raw.find_first_not_of('.') != std::string::npos;
    for (char c : raw) {
        // isalnum is defined only for values of unsigned char, and a plain char may be negative,
        // hence the cast.
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                          c == '.');
    }
    if (!plain) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("the {} {!r} cannot name a storage folder").attr("format")(what, text));
    }
    return text;
}

} // namespace

zrt::Coro cloud_way(const PullRequest &request) {
    // The request is a reference, so everything needed from it is read before the first
    // suspension; after the co_await only these local copies are used.
    py::object args = request.args;
    py::object dataset = request.dataset;
    py::object dataset_path = request.destination;
    py::object dataset_id = required(args, "dataset_id");
    py::object classes = required(args, "classes");
    zrt::global("log").attr("info")(py::str("pulling {} dataset...").attr("format")(dataset));
    py::object version = zrt::global("api_persistance").attr("get")().attr("get_version")();
    py::object start = zrt::global("time").attr("time")();
    // With prefix "data-", environment "x", version 3, project 7 and dataset 9 this gives
    // "data-x-3/projects/7/datasets/9". Both ids are checked while the path is built, before
    // gcloud is started.
    py::str bucket_path = py::str("{}{}-{}/projects/{}/datasets/{}")
                              .attr("format")(zrt::global("config").attr("dataset_bucket_prefix"),
                                              zrt::global("environment").attr("NAME"), version,
                                              storage_segment(request.project_id, "project id"),
                                              storage_segment(dataset_id, "dataset id"));
    // An argument vector: no value is ever read by a shell.
    py::list command;
    for (const char *word : {"gcloud", "alpha", "storage", "cp", "-r"}) {
        command.append(word);
    }
    // Three sources and, last, one destination: a single gcloud call copies all the splits, so a
    // single exit status speaks for them.
    for (const char *split_name : {"/train", "/valid", "/test"}) {
        command.append(bucket_path + py::str(split_name));
    }
    command.append(dataset_path);
    py::object subprocess = zrt::import("subprocess");
    // gcloud returns once the whole dataset is copied: the loop serves its
    // other tasks meanwhile.
    py::object copy = zrt::lookup("functools", "partial")(subprocess.attr("run"), command,
                                                          py::arg("stdout") = subprocess.attr("DEVNULL"),
                                                          py::arg("stderr") = subprocess.attr("PIPE"));
    py::object result;
    try {
        // subprocess.run is called without `check`, so a gcloud that ran and failed still returns
        // a result, which is judged below. An exception here means that the call itself failed,
        // for instance because gcloud is not installed.
        result = co_await zrt::in_worker_thread(copy);
    } catch (py::error_already_set &err) {
        // Exceptions that don't count as ordinary go on unchanged; the rest are wrapped with the
        // original kept as context.
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        zrt::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_RuntimeError), zrt::exception_of(err),
                                "couldn't start gcloud to copy the dataset from cloud storage");
    }
    // Any status but 0 is a failure, including the negative one subprocess reports for a process
    // ended by a signal.
    if (!py::object(result.attr("returncode")).equal(py::int_(0))) {
        // The piped output is bytes. Undecodable ones are replaced, so that a decoding error
        // cannot hide gcloud's own message.
        py::object details = result.attr("stderr").attr("decode")("utf-8", "replace").attr("strip")();
        zrt::raise_new(py::handle(PyExc_RuntimeError),
                       py::str("couldn't copy the {} dataset from cloud storage: gcloud ended with "
                               "status {}: {}")
                           .attr("format")(dataset, result.attr("returncode"), details));
    }
    // Reached only after a complete copy, so a failed pull leaves no new manifest behind. The
    // configuration file is made from this same dictionary.
    py::dict manifest;
    manifest["files"] = py::dict();
    manifest["classes"] = classes;
    io_operations().attr("save_json_to_new_file")(join_paths()(dataset_path, manifest_name), manifest);
    zrt::global("create_configuration_file")(manifest, dataset, dataset_path);
    zrt::global("log").attr("info")(
        py::str("{} dataset pulled successfully in {}").attr("format")(dataset, elapsed_text(start)));
    co_return py::none();
}

} // namespace zimra_dataset_setup
