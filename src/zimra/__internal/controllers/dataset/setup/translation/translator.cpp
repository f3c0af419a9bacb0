// DatasetTranslator: runs one translation of a dataset in the pulled layout
// into a training layout as a task on the event loop, for the command line
// and for training sessions.
#include "conversion.hpp"
#include "skipped.hpp"
#include "folders.hpp"
#include "job_status.hpp"

#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/interrupts.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/system_tree.hpp>
#include <zimra_runtime/wait.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace zimra_dataset_setup {

namespace {

constexpr const char *class_name = "DatasetTranslator";

void init(py::object self, py::object args, py::object remote, py::object retry, py::object from_cli) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("from_cli") = from_cli;
    self.attr("translating") = false;
    self.attr("task") = py::none();
    {
        zrt::Uninterrupted whole; // the command's first loop may be made here
        self.attr("loop") = zrt::global("asyncio").attr("get_event_loop")();
    }
    // The failure that ended the last translation, None after a success:
    // pollers of `translating` read it once the flag drops.
    self.attr("error") = py::none();
}

constexpr zrt::JobKind translation{"translating", "a translation is already running on this translator"};

zrt::Coro translate_task(py::object self);

zrt::Coro translate(py::object self) {
    zrt::start_job(self, translation, translate_task(self).to_python());
    co_return py::none();
}

zrt::Coro cancel(py::object self) {
    self.attr("task").attr("cancel")();
    co_return py::none();
}

// The dataset name becomes one folder of the system folder's tree.
void check_dataset_name(py::handle name) { zrt::global("config").attr("folder_name")(name, "dataset name"); }

// A mistyped format must not cost the previous output: refused before any
// file is touched.
void check_label_format(py::handle label_format) {
    if (layout_named(label_format)) {
        return;
    }
    zrt::raise_new(PyExc_ValueError,
                   py::str("unknown dataset format {!r}: the formats are yolov8, yolo_darknet and paddleocr")
                       .attr("format")(label_format));
}

// A file operation that reports every failure as its own error turns a
// Ctrl-C into one too: the interrupt behind it is what ended the run.
py::object interrupt_behind(py::object error) {
    py::object exc = error;
    for (int depth = 0; depth < 8 && !exc.is_none(); ++depth) {
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) != 0) {
            return exc;
        }
        exc = exc.attr("__context__");
    }
    return error;
}

// A replacing translation writes the new output beside the earlier one,
// which stays whole until the swap: a disk that fills up meanwhile holds
// both. Said on the failure, which otherwise reads as if the new output alone
// were too large. Nothing is said when there is no earlier output to keep.
void say_why_no_room(py::handle failure, py::handle output) {
    bool no_room = false;
    py::object exc = py::reinterpret_borrow<py::object>(failure);
    for (int depth = 0; depth < 8 && !exc.is_none() && !no_room; ++depth) {
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError) != 0) {
            py::object error = exc.attr("errno");
            no_room = py::isinstance<py::int_>(error) &&
                      (error.cast<long>() == ENOSPC || error.cast<long>() == EDQUOT);
        }
        exc = exc.attr("__context__");
    }
    if (!no_room) {
        return;
    }
    try {
        if (py::len(zrt::global("os").attr("listdir")(output)) == 0) {
            return;
        }
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_OSError)) {
            throw;
        }
        return; // no earlier output, or none that can be read
    }
    const char *note = " (the earlier output is kept until the new one is whole: the new one needs room of its own "
                       "beside it)";
    py::object outer = py::reinterpret_borrow<py::object>(failure);
    py::tuple args = outer.attr("args");
    try {
        if (args.size() == 1 && py::isinstance<py::str>(args[0])) {
            outer.attr("args") = py::make_tuple(py::str(args[0]) + py::str(note));
        } else if (PyErr_GivenExceptionMatches(outer.ptr(), PyExc_OSError) != 0 &&
                   py::isinstance<py::str>(outer.attr("strerror"))) {
            outer.attr("strerror") = py::str(outer.attr("strerror")) + py::str(note);
        }
    } catch (py::error_already_set &) {
        // An exception class that keeps its arguments read-only keeps them.
    }
}

// Who the translator works for, from its flag and its record.
Caller caller_of(py::handle self) {
    Caller caller;
    caller.from_cli = zrt::truthy(self.attr("from_cli"));
    if (!caller.from_cli) {
        caller.dataset = self.attr("args").attr("dataset");
    }
    return caller;
}

// The translation the translator's record asks for, read here once: the
// folders the command line names, or a session's dataset's folders below
// the system folder. Refuses a dataset name that can't be a folder's and a
// format that names no layout, before any file is touched.
TranslateRequest request_of(py::handle self) {
    TranslateRequest request;
    request.caller = caller_of(self);
    py::object args = self.attr("args");
    py::object label_format;
    if (request.caller.from_cli) {
        request.input = args.attr("input");
        request.output = args.attr("output");
        label_format = args.attr("format");
    } else {
        check_dataset_name(request.caller.dataset);
        py::object config = zrt::global("config");
        py::object field = args.attr("field_path_name");
        py::object subfield = args.attr("subfield_path_name");
        auto formats_folder = [&](py::object format) {
            return zrt::dataset_folder(config.attr("get_system_folder_path")(), field, subfield,
                                       request.caller.dataset, format);
        };
        request.input = formats_folder(config.attr("dataset_format_path_name"));
        label_format = args.attr("label_format");
        request.output = formats_folder(label_format);
    }
    check_label_format(label_format);
    request.layout = *layout_named(label_format);
    return request;
}

// The converter a caller put in place of the translator's own (on the
// translator itself, or in a subclass), or None: the converter is looked up
// on the translator, and replacing it is how a caller stands in for one.
py::object replaced_converter(py::handle self, Layout layout) {
    const char *member = layout == Layout::yolo_darknet ? "__to_yolo_darknet"
                         : layout == Layout::yolov8     ? "__to_yolov8"
                                                        : "__to_paddle_ocr";
    std::string name = zrt::mangle(class_name, member);
    py::dict own = self.attr("__dict__");
    if (own.contains(name.c_str())) {
        return own[name.c_str()];
    }
    py::object found = py::type::of(self).attr(name.c_str());
    if (found.is(zrt::global(class_name).attr(name.c_str()))) {
        return py::none();
    }
    return self.attr(name.c_str());
}

// What a failed or cancelled run wrote goes, at once or through a helper
// that a line names, before the failure is reported; returns the failure to
// raise (the interrupt behind a file error, say).
zrt::Coro discard_after(std::shared_ptr<zrt::BatchPool> folders, OutputFolder &output, py::object failure) {
    py::object shown = interrupt_behind(failure);
    bool discarded = false;
    // The failure being reported matters more than a stray folder.
    if (zrt::is_ordinary(shown) ||
        PyErr_GivenExceptionMatches(shown.ptr(), zrt::global("asyncio").attr("CancelledError").ptr())) {
        try {
            zrt::Coro discarding = zrt::run_alone(
                folders,
                [&] {
                    output.discard();
                    discarded = true;
                },
                zrt::OnCancel::finish);
            co_await std::move(discarding);
        } catch (py::error_already_set &err) {
            // Cancelled again meanwhile, the removal goes on to its end; a
            // Ctrl-C ends the run once nothing of it is left.
            if (err.matches(PyExc_KeyboardInterrupt)) {
                shown = zrt::exception_of(err);
            }
        }
    }
    // An interrupt raised inside the task ends the loop's run with it:
    // nothing would run the removal later. Nor would anything run one that
    // an interrupt kept from a worker.
    if (!discarded) {
        zrt::without_gil([&] { output.discard(); });
    }
    output.report();
    output.name_the_output(failure);
    co_return shown;
}

zrt::Coro translate_task(py::object self) {
    try {
        py::object remote = co_await start_job_reports(self, "TRANSLATING_DATASET");
        TranslateRequest request = request_of(self);
        check_input_folder(request.input, py::str(layout_name(request.layout)));
        // A session's target is zimra's own folder: replaced even without
        // the translation mark, which older outputs there lack.
        std::unique_ptr<OutputFolder> output =
            OutputFolder::claim(request.input, request.output, !request.caller.from_cli);

        // Putting the output in place and clearing a run away both touch
        // whole folders: off the loop, and to their end once begun.
        auto folders = std::make_shared<zrt::BatchPool>(1);
        py::object failure;
        try {
            py::object replaced = replaced_converter(self, request.layout);
            if (!replaced.is_none()) {
                py::object conversion = replaced(request.input, output->staging_text());
                co_await conversion;
            } else {
                zrt::Coro conversion = convert(conversion_for(request, output->staging_text()));
                co_await std::move(conversion);
            }
        } catch (...) {
            failure = zrt::current_exception_as_python();
        }
        if (!failure) {
            std::optional<FolderFailure> committed;
            bool ran = false;
            try {
                zrt::Coro committing = zrt::run_alone(
                    folders,
                    [&] {
                        ran = true;
                        committed = output->commit();
                    },
                    zrt::OnCancel::finish);
                co_await std::move(committing);
            } catch (...) {
                // Once the output is in place the translation has happened:
                // a cancellation that came meanwhile finds nothing to stop.
                if (!ran || committed) {
                    failure = zrt::current_exception_as_python();
                }
            }
            if (!failure && committed) {
                try {
                    output->raise(*committed);
                } catch (...) {
                    failure = zrt::current_exception_as_python();
                }
            }
        }
        if (failure) {
            zrt::Coro discarding = discard_after(folders, *output, failure);
            py::object shown = co_await std::move(discarding);
            if (shown.is(failure)) {
                say_why_no_room(failure, request.output);
            }
            zrt::raise(shown);
        }

        // What could not be removed is told, and is no failure: the output
        // is in place.
        output->report();
        zrt::global("log").attr("info")("dataset translated successfully");
        zrt::job_succeeded(self, translation);
        co_await send_job_status(remote, "DATASET_TRANSLATED");
    } catch (...) {
        zrt::job_failed(self, translation);
    }
    co_return py::none();
}

// The converters as the translator's private coroutines, for callers that
// run one on its own: the same typed conversion the translation runs, of
// the folder they name into the one they name.
zrt::Coro convert_alone(py::object self, Layout layout, py::object source, py::object target) {
    TranslateRequest request{source, target, layout, caller_of(self)};
    zrt::Coro conversion = convert(conversion_for(request, target));
    co_await std::move(conversion);
    co_return py::none();
}

zrt::Coro to_yolo_darknet(py::object self, py::object source_dataset_path, py::object target_dataset_path) {
    return convert_alone(std::move(self), Layout::yolo_darknet, std::move(source_dataset_path),
                         std::move(target_dataset_path));
}

zrt::Coro to_yolov8(py::object self, py::object source_dataset_path, py::object target_dataset_path) {
    return convert_alone(std::move(self), Layout::yolov8, std::move(source_dataset_path),
                         std::move(target_dataset_path));
}

zrt::Coro to_paddle_ocr(py::object self, py::object source_dataset_path, py::object target_dataset_path) {
    return convert_alone(std::move(self), Layout::paddle_ocr, std::move(source_dataset_path),
                         std::move(target_dataset_path));
}

} // namespace

std::string to_native_path(py::handle text) {
    return zrt::import("os").attr("fsencode")(text).cast<std::string>();
}

void raise_worded_os_error(int error, py::handle message) {
    py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object exc = py::type::of(os_error(error, std::strerror(error)))(message);
    exc.attr("errno") = error;
    zrt::raise(exc);
}

py::str quoted(py::handle value) {
    py::str shown = py::repr(value);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear(); // a repr() that is no text: quoted whole, as Python prints it
        return shown;
    }
    std::string cut = shortened(std::string(text, static_cast<std::size_t>(size)));
    return py::str(cut.data(), cut.size());
}

void register_translator(py::module_ &m) {
    zrt::PyClass cls(m, class_name);
    cls.def("__init__", &init, py::arg("args"), py::arg("remote") = py::none(),
            py::arg("retry") = false, py::arg("from_cli") = false)
        .def("translate", &translate)
        .def("cancel", &cancel)
        .def_private("__translate", &translate_task)
        .def_private("__to_yolo_darknet", &to_yolo_darknet, py::arg("source_dataset_path"),
                     py::arg("target_dataset_path"))
        .def_private("__to_yolov8", &to_yolov8, py::arg("source_dataset_path"),
                     py::arg("target_dataset_path"))
        .def_private("__to_paddle_ocr", &to_paddle_ocr, py::arg("source_dataset_path"),
                     py::arg("target_dataset_path"));
}

} // namespace zimra_dataset_setup
