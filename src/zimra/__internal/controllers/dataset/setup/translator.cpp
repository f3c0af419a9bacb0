// DatasetTranslator: runs one translation of a dataset in the pulled layout
// into a training layout as a task on the event loop, for the command line
// and for training sessions.
#include "conversion.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    self.attr("loop") = zrt::global("asyncio").attr("get_event_loop")();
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

// The YOLO layouts read the classes from the manifest; the PaddleOCR one
// reads whatever images and label files it finds.
void check_input_folder(py::handle source, py::handle label_format) {
    py::object path = zrt::global("os").attr("path");
    if (!zrt::truthy(path.attr("isdir")(source))) {
        zrt::raise_new(PyExc_FileNotFoundError,
                       py::str("the input folder {} does not exist").attr("format")(source));
    }
    if (!label_format.equal(py::str("paddleocr")) && !zrt::truthy(path.attr("isfile")(path.attr("join")(source, "manifest.json")))) {
        zrt::raise_new(PyExc_ValueError,
                       py::str("the input folder {} is not a dataset in the pulled layout: it has no "
                               "manifest.json")
                           .attr("format")(source));
    }
}

// Every translation leaves a hidden ".OUTPUT.translating-<hex>" folder beside
// its output while it runs, locked for as long as it runs; the kernel drops
// the lock with the process however it ends.
constexpr const char *staging_purpose = "translating";
constexpr std::size_t staging_token_length = 12;

struct FolderLock {
    int fd = -1;
    FolderLock() = default;
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    ~FolderLock() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // 0, or the errno of the failing call (EWOULDBLOCK: another run holds it).
    int take(const std::string &folder, bool wait) {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        int result;
        do {
            result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (result != 0 && errno == EINTR);
        return result == 0 ? 0 : errno;
    }
};

bool is_staging_name(const std::string &name, const std::string &prefix) {
    if (name.size() != prefix.size() + staging_token_length || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Removes the staging folders that earlier runs into `target` left when they
// were killed; one that a live run holds is left alone.
void remove_abandoned_staging(py::handle target) {
    py::object path = zrt::global("os").attr("path");
    py::object absolute = path.attr("normpath")(path.attr("abspath")(target));
    std::string folder = to_native_path(path.attr("dirname")(absolute));
    std::string prefix = "." + to_native_path(path.attr("basename")(absolute)) + "." + staging_purpose + "-";
    std::vector<std::string> abandoned;
    zrt::without_gil([&] {
        DIR *stream = ::opendir(folder.c_str());
        if (stream == nullptr) {
            return;
        }
        while (dirent *entry = ::readdir(stream)) {
            if (is_staging_name(entry->d_name, prefix)) {
                abandoned.emplace_back(entry->d_name);
            }
        }
        ::closedir(stream);
    });
    for (const std::string &name : abandoned) {
        std::string staged = folder + "/" + name;
        FolderLock lock;
        if (lock.take(staged, false) != 0) {
            continue;
        }
        // Held while removing: a run that starts now cannot pick this name.
        zrt::import("shutil").attr("rmtree")(zrt::global("os").attr("fsdecode")(py::bytes(staged)),
                                             py::arg("ignore_errors") = true);
    }
}

// Failures inside the conversion name the staging folder; the user knows
// the output folder by the name they gave.
void name_the_output(py::handle error, py::handle staged, py::handle target) {
    py::object exc = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && !exc.is_none(); ++depth) {
        auto shown = [&](py::handle value) -> py::object {
            if (py::isinstance<py::str>(value)) {
                return value.attr("replace")(staged, target);
            }
            return py::reinterpret_borrow<py::object>(value);
        };
        py::list args;
        for (py::handle arg : exc.attr("args")) {
            args.append(shown(arg));
        }
        try {
            exc.attr("args") = py::tuple(args);
            if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError) != 0) {
                exc.attr("filename") = shown(exc.attr("filename"));
                exc.attr("filename2") = shown(exc.attr("filename2"));
            }
        } catch (py::error_already_set &) {
            // An exception class that keeps its arguments read-only keeps them.
        }
        exc = exc.attr("__context__");
    }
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

// Runs `function(*args)` on a thread of the loop's executor (it may hold the
// GIL between system calls, as shutil does), to its end even when the task
// is cancelled meanwhile; the cancellation is raised afterwards.
zrt::Coro off_loop(py::object function, py::tuple args) {
    py::object asyncio = zrt::global("asyncio");
    py::object running = asyncio.attr("ensure_future")(asyncio.attr("to_thread")(function, *args));
    zrt::Coro waiting = zrt::await_to_end(running);
    co_await std::move(waiting);
    co_return py::none();
}

// name_the_output sets an OSError's missing file names to None, which its
// text then shows ("[Errno 28] ...: 'x' -> None"): those it found missing
// are made missing again.
void name_plainly(py::handle error, py::handle staged, py::handle target) {
    std::vector<std::pair<py::object, const char *>> missing;
    py::object exc = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && !exc.is_none(); ++depth) {
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError) != 0) {
            for (const char *field : {"filename", "filename2"}) {
                if (exc.attr(field).is_none()) {
                    missing.emplace_back(exc, field);
                }
            }
        }
        exc = exc.attr("__context__");
    }
    name_the_output(error, staged, target);
    for (auto &[owner, field] : missing) {
        if (owner.attr(field).is_none()) {
            owner.attr("__delattr__")(field);
        }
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
        check_label_format(label_format);
        check_input_folder(source, label_format);
        check_output_folder(source, target);
        Layout layout = *layout_named(label_format);

        py::object path = zrt::global("os").attr("path");
        zrt::global("io_operations").attr("create_folder_if_it_doesnt_exist")(
            path.attr("dirname")(path.attr("normpath")(path.attr("abspath")(target))));
        {
            zrt::Coro removing = off_loop(py::cpp_function([](py::object output) { remove_abandoned_staging(output); }),
                                          py::make_tuple(target));
            co_await std::move(removing);
        }
        py::object staged = sibling(target, staging_purpose);
        zrt::global("os").attr("mkdir")(staged);
        FolderLock lock;
        py::object failure;
        try {
            if (int error = lock.take(to_native_path(staged), true)) {
                zrt::raise_new(PyExc_OSError, error, zrt::global("os").attr("strerror")(error), staged);
            }
            zrt::Coro conversion = convert(conversion_for(layout, self, source, staged));
            co_await std::move(conversion);
        } catch (...) {
            failure = zrt::current_exception_as_python();
        }
        if (!failure) {
            // Once the output is swapped in, the translation has happened: a
            // cancellation that comes meanwhile finds nothing left to stop.
            py::object swapping = zrt::global("asyncio").attr("ensure_future")(zrt::global("asyncio").attr("to_thread")(
                py::cpp_function([](py::object from, py::object to) { swap_in(from, to); }), staged, target));
            try {
                zrt::Coro swap = zrt::await_to_end(swapping);
                co_await std::move(swap);
            } catch (...) {
                if (zrt::truthy(swapping.attr("cancelled")()) || !swapping.attr("exception")().is_none()) {
                    failure = zrt::current_exception_as_python();
                }
            }
        }
        if (failure) {
            py::object shown = interrupt_behind(failure);
            if (zrt::is_ordinary(shown) || PyErr_GivenExceptionMatches(shown.ptr(), zrt::global("asyncio").attr("CancelledError").ptr())) {
                // Off the loop: a large staging folder takes seconds to remove.
                try {
                    zrt::Coro discarding = off_loop(py::cpp_function([](py::object folder) { discard(folder); }),
                                                    py::make_tuple(staged));
                    co_await std::move(discarding);
                } catch (py::error_already_set &) {
                    // A second cancellation: the folder is gone all the same.
                }
            } else {
                // An interrupt raised inside the task ends the loop's run
                // with it: nothing would run the removal later.
                discard(staged);
            }
            name_plainly(failure, staged, target);
            zrt::raise(shown);
        }

        zrt::global("log").attr("info")("dataset translated successfully");
        zrt::job_succeeded(self, translation);
        if (reporting) {
            py::object finished = remote[py::str("send_status")](constants.attr("DATASET_TRANSLATED"),
                                                                 remote[py::str("channel_name")]);
            co_await finished;
        }
    } catch (...) {
        zrt::job_failed(self, translation);
    }
    co_return py::none();
}

// The converters as the translator's private coroutines, for callers that
// run one on its own: the same typed conversion the translation runs.
zrt::Coro to_yolo_darknet(py::object self, py::object source_dataset_path,
                          py::object target_dataset_path) {
    zrt::Coro conversion = convert(conversion_for(Layout::yolo_darknet, self, source_dataset_path, target_dataset_path));
    co_await std::move(conversion);
    co_return py::none();
}

zrt::Coro to_yolov8(py::object self, py::object source_dataset_path, py::object target_dataset_path) {
    zrt::Coro conversion = convert(conversion_for(Layout::yolov8, self, source_dataset_path, target_dataset_path));
    co_await std::move(conversion);
    co_return py::none();
}

zrt::Coro to_paddle_ocr(py::object self, py::object source_dataset_path,
                        py::object target_dataset_path) {
    zrt::Coro conversion = convert(conversion_for(Layout::paddle_ocr, self, source_dataset_path, target_dataset_path));
    co_await std::move(conversion);
    co_return py::none();
}

} // namespace

void check_output_folder(py::object input, py::object output) {
    py::object os = zrt::global("os");
    py::object path = os.attr("path");
    py::object expanded = path.attr("expanduser")(output);
    auto resolved = [&](py::handle folder) { return path.attr("realpath")(path.attr("expanduser")(folder)); };
    // Holds `inner` or is it.
    auto holds = [&](py::handle folder, py::handle inner) {
        return path.attr("commonpath")(py::make_tuple(folder, inner)).equal(folder);
    };
    auto refuse = [&](const std::string &what) {
        zrt::raise_new(PyExc_ValueError, py::str("the output folder {} {}").attr("format")(output, what));
    };
    auto refuse_as = [&](const char *reason) {
        refuse(std::string("is emptied before translating, so it can't be ") + reason);
    };

    // The output is replaced whole: never anything whose removal takes the
    // input, the user's files or zimra's own data with it.
    py::object real = resolved(output);
    py::object real_input = resolved(input);
    py::object home = resolved(py::str("~"));
    py::object config = zrt::global("config");
    py::object data = resolved(config.attr("get_system_folder_path")());
    py::object database = resolved(config.attr("get_database_folder_path")());
    if (real.equal(path.attr("dirname")(real))) {
        refuse_as("the root folder");
    }
    if (real.equal(home)) {
        refuse_as("your home folder");
    }
    if (holds(real, home)) {
        refuse_as("a folder that contains your home folder");
    }
    if (holds(real, data) || holds(real, database)) {
        refuse_as("zimra's data folder or a folder that contains it");
    }
    if (real.equal(real_input)) {
        refuse_as("the input folder");
    }
    if (holds(real, real_input)) {
        refuse_as("a folder that contains the input folder");
    }
    if (holds(real_input, real)) {
        refuse_as("a folder inside the input folder");
    }

    // Found now rather than after the whole conversion.
    if (zrt::truthy(path.attr("islink")(expanded))) {
        refuse("is a symbolic link: give the folder it leads to instead");
    }
    if (zrt::truthy(path.attr("lexists")(expanded)) && !zrt::truthy(path.attr("isdir")(expanded))) {
        refuse("is not a folder");
    }
    py::object parent = path.attr("dirname")(path.attr("abspath")(expanded));
    while (!zrt::truthy(path.attr("lexists")(parent))) {
        parent = path.attr("dirname")(parent);
    }
    if (!zrt::truthy(path.attr("isdir")(parent))) {
        refuse(py::str("can't be made: {} is not a folder").attr("format")(parent).cast<std::string>());
    }
    py::int_ access_mode(os.attr("W_OK").cast<int>() | os.attr("X_OK").cast<int>());
    if (!zrt::truthy(os.attr("access")(parent, access_mode))) {
        refuse(py::str("can't be written: the folder {} is not writable").attr("format")(parent).cast<std::string>());
    }
}

std::string to_native_path(py::handle text) {
    return zrt::import("os").attr("fsencode")(text).cast<std::string>();
}

void register_translator(py::module_ &m) {
    m.def("check_output_folder", &check_output_folder, py::arg("input_folder"), py::arg("output_folder"),
          "Raises ValueError when a translation of `input_folder` must not write `output_folder`.");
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
