// DatasetTranslator: runs one translation of a dataset in the pulled layout
// into a training layout as a task on the event loop, for the command line
// and for training sessions.
#include "setup.hpp"

namespace zimra_dataset_setup {

namespace {

constexpr const char *class_name = "DatasetTranslator";

py::object mangled(py::handle self, const char *member) {
    return zrt::private_attr(self, class_name, member);
}

void init(py::object self, py::object args, py::object remote, py::object retry, py::object from_cli) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("from_cli") = from_cli;
    self.attr("translating") = false;
    self.attr("task") = py::none();
    self.attr("loop") = zrt::global("asyncio").attr("get_event_loop")();
    // The failure that ended the last translation, None after a success:
    // pollers of `translating` read it once the flag drops.
    self.attr("error") = py::none();
}

zrt::Coro translate(py::object self) {
    if (zrt::truthy(self.attr("translating"))) {
        PyErr_SetString(PyExc_RuntimeError, "a translation is already running on this translator");
        throw py::error_already_set();
    }
    self.attr("translating") = true;
    self.attr("error") = py::none();
    py::object task = self.attr("loop").attr("create_task")(mangled(self, "__translate")());
    self.attr("task") = task;
    task.attr("add_done_callback")(mangled(self, "__translation_ended"));
    co_return py::none();
}

zrt::Coro cancel(py::object self) {
    self.attr("task").attr("cancel")();
    co_return py::none();
}

// A task cancelled before its first step never runs its body: the flag
// must still drop.
void translation_ended(py::object self, py::object task) {
    if (!task.is(self.attr("task")) || !zrt::truthy(self.attr("translating"))) {
        return;
    }
    if (zrt::truthy(task.attr("cancelled")())) {
        self.attr("translating") = false;
        self.attr("error") = zrt::global("asyncio").attr("CancelledError")();
    }
}

[[noreturn]] void refuse(py::handle target, const char *reason) {
    throw py::value_error(
        py::str("refusing to replace {}: {}").attr("format")(target, reason).cast<std::string>());
}

// The dataset name becomes one folder of the system folder's tree.
void check_dataset_name(py::handle name) {
    py::object os = zrt::global("os");
    bool safe = py::isinstance<py::str>(name) && py::len(name) > 0 &&
                !py::str(name).equal(py::str(".")) && !py::str(name).equal(py::str("..")) &&
                !zrt::truthy(os.attr("path").attr("isabs")(name)) &&
                !zrt::truthy(name.attr("__contains__")(os.attr("sep")));
    if (safe && !os.attr("altsep").is_none()) {
        safe = !zrt::truthy(name.attr("__contains__")(os.attr("altsep")));
    }
    if (safe) {
        safe = !zrt::truthy(name.attr("__contains__")(py::str(std::string(1, '\0'))));
    }
    if (!safe) {
        throw py::value_error(py::str("the dataset name {!r} is not a folder name")
                                  .attr("format")(name)
                                  .cast<std::string>());
    }
}

// The target is removed as a whole: never the root, the home folder, the
// input or a folder holding the input.
void check_target(py::handle source, py::handle target, bool from_cli) {
    py::object path = zrt::global("os").attr("path");
    py::object real_target = path.attr("realpath")(target);
    py::object real_source = path.attr("realpath")(source);
    if (from_cli) {
        if (real_target.equal(path.attr("realpath")(zrt::global("os").attr("sep")))) {
            refuse(target, "it is the root folder");
        }
        if (real_target.equal(path.attr("realpath")(path.attr("expanduser")("~")))) {
            refuse(target, "it is the home folder");
        }
    }
    if (real_target.equal(real_source)) {
        refuse(target, "it is the input folder");
    }
    if (real_target.equal(path.attr("commonpath")(py::make_tuple(real_target, real_source)))) {
        refuse(target, "it holds the input folder");
    }
}

// A hidden sibling of `target` named after it, unused so far.
py::object sibling(py::handle target, const char *purpose) {
    py::object os = zrt::global("os");
    py::object path = os.attr("path");
    py::object absolute = path.attr("normpath")(path.attr("abspath")(target));
    py::object folder = path.attr("dirname")(absolute);
    py::object base = path.attr("basename")(absolute);
    for (;;) {
        py::object token = os.attr("urandom")(6).attr("hex")();
        py::object candidate = path.attr("join")(
            folder, py::str(".{}.{}-{}").attr("format")(base, purpose, token));
        if (!zrt::truthy(path.attr("lexists")(candidate))) {
            return candidate;
        }
    }
}

// Puts the finished output in place of the previous one: until then the
// previous output stays whole, whatever stops the translation.
void swap_in(py::handle staged, py::handle target) {
    py::object os = zrt::global("os");
    if (!zrt::truthy(zrt::global("io_info").attr("folder_exists")(target))) {
        os.attr("rename")(staged, target);
        return;
    }
    py::object previous = sibling(target, "replaced");
    try {
        os.attr("rename")(target, previous);
    } catch (py::error_already_set &err) {
        py::object cause = zrt::exception_of(err);
        zrt::raise_with_context(zrt::global("io_exceptions").attr("FolderRemovalError"),
                                cause, py::str("couldn't remove ") + py::str(target));
    }
    try {
        os.attr("rename")(staged, target);
    } catch (...) {
        os.attr("rename")(previous, target);
        throw;
    }
    zrt::global("io_operations").attr("remove_folder")(previous);
}

void discard(py::handle staged) {
    try {
        zrt::import("shutil").attr("rmtree")(staged, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &) {
        // The failure being reported matters more than a stray folder.
    }
}

zrt::Coro translate_task(py::object self) {
    try {
        py::object remote = self.attr("remote");
        bool reporting = zrt::truthy(remote);
        py::object constants = zrt::global("connector_constants");
        if (reporting) {
            self.attr("args") = zrt::global("other").attr("DictionaryObject")(self.attr("args"));
            py::object started = remote[py::str("send_status")](constants.attr("TRANSLATING_DATASET"),
                                                                remote[py::str("channel_name")]);
            co_await started;
        }
        py::object args = self.attr("args");
        bool from_cli = zrt::truthy(self.attr("from_cli"));
        py::object source;
        py::object target;
        py::object label_format;
        if (from_cli) {
            source = args.attr("input");
            target = args.attr("output");
            label_format = args.attr("format");
        } else {
            check_dataset_name(args.attr("dataset"));
            py::object config = zrt::global("config");
            py::object join_paths = zrt::global("system").attr("join_paths");
            source = join_paths(config.attr("get_system_folder_path")(), args.attr("field_path_name"),
                                args.attr("subfield_path_name"), "datasets", args.attr("dataset"),
                                "formats", config.attr("dataset_format_path_name"));
            label_format = args.attr("label_format");
            target = join_paths(config.attr("get_system_folder_path")(), args.attr("field_path_name"),
                                args.attr("subfield_path_name"), "datasets", args.attr("dataset"),
                                "formats", label_format);
        }
        check_target(source, target, from_cli);

        const char *converter = nullptr;
        if (label_format.equal(py::str("yolo_darknet"))) {
            converter = "__to_yolo_darknet";
        } else if (label_format.equal(py::str("yolov8"))) {
            converter = "__to_yolov8";
        } else if (label_format.equal(py::str("paddleocr"))) {
            converter = "__to_paddle_ocr";
        }
        if (converter == nullptr) {
            // Nothing to convert into: the previous output goes all the same.
            if (zrt::truthy(zrt::global("io_info").attr("folder_exists")(target))) {
                zrt::global("io_operations").attr("remove_folder")(target);
            }
        } else {
            py::object path = zrt::global("os").attr("path");
            zrt::global("io_operations").attr("create_folder_if_it_doesnt_exist")(
                path.attr("dirname")(path.attr("normpath")(path.attr("abspath")(target))));
            py::object staged = sibling(target, "translating");
            try {
                py::object conversion = mangled(self, converter)(source, staged);
                co_await conversion;
                swap_in(staged, target);
            } catch (...) {
                discard(staged);
                throw;
            }
        }

        zrt::global("log").attr("info")("dataset translated successfully");
        self.attr("translating") = false;
        if (reporting) {
            py::object finished = remote[py::str("send_status")](constants.attr("DATASET_TRANSLATED"),
                                                                 remote[py::str("channel_name")]);
            co_await finished;
        }
    } catch (...) {
        py::object error = zrt::current_exception_as_python();
        self.attr("translating") = false;
        self.attr("error") = error;
        throw;
    }
    co_return py::none();
}

zrt::Coro to_yolo_darknet(py::object self, py::object source_dataset_path,
                          py::object target_dataset_path) {
    convert_to_yolo_darknet(self, source_dataset_path, target_dataset_path);
    co_return py::none();
}

zrt::Coro to_yolov8(py::object self, py::object source_dataset_path, py::object target_dataset_path) {
    convert_to_yolov8(self, source_dataset_path, target_dataset_path);
    co_return py::none();
}

zrt::Coro to_paddle_ocr(py::object self, py::object source_dataset_path,
                        py::object target_dataset_path) {
    convert_to_paddle_ocr(self, source_dataset_path, target_dataset_path);
    co_return py::none();
}

} // namespace

py::object dataset_name(py::handle translator, py::handle source) {
    if (zrt::truthy(translator.attr("from_cli"))) {
        return py::reinterpret_borrow<py::object>(source);
    }
    return translator.attr("args").attr("dataset");
}

std::string to_native_path(py::handle text) {
    return zrt::import("os").attr("fsencode")(text).cast<std::string>();
}

void register_translator(py::module_ &m) {
    zrt::PyClass cls(m, class_name);
    cls.def("__init__", &init, py::arg("args"), py::arg("remote") = py::none(),
            py::arg("retry") = false, py::arg("from_cli") = false)
        .def("translate", &translate)
        .def("cancel", &cancel)
        .def_private("__translate", &translate_task)
        .def_private("__translation_ended", &translation_ended, py::arg("task"))
        .def_private("__to_yolo_darknet", &to_yolo_darknet, py::arg("source_dataset_path"),
                     py::arg("target_dataset_path"))
        .def_private("__to_yolov8", &to_yolov8, py::arg("source_dataset_path"),
                     py::arg("target_dataset_path"))
        .def_private("__to_paddle_ocr", &to_paddle_ocr, py::arg("source_dataset_path"),
                     py::arg("target_dataset_path"));
}

} // namespace zimra_dataset_setup
