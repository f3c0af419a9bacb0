// Module state built at import: the time units, the OCR word list read from
// beside the module, and the elapsed-time text.
#include "setup.hpp"

#include <dlfcn.h>

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

namespace {

// The file this extension was loaded from. The importer sets __file__ only
// after the module's initialisation, which is when the word list is read.
py::str loaded_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&loaded_file), &info) == 0 || info.dli_fname == nullptr) {
        throw py::import_error("cannot tell where the dataset setup module was loaded from");
    }
    return zrt::import("os").attr("fsdecode")(py::bytes(info.dli_fname));
}

py::object display_time(py::object seconds, py::object granularity) {
    // Python's own number semantics: a real input gives real counts ("59.0
    // seconds"), and `granularity` is accepted without limiting the text.
    py::list result;
    for (py::handle unit : zrt::global("intervals")) {
        py::object name = unit[py::int_(0)];
        py::object count = unit[py::int_(1)];
        py::object value = py::reinterpret_steal<py::object>(
            PyNumber_FloorDivide(seconds.ptr(), count.ptr()));
        if (!value) {
            throw py::error_already_set();
        }
        if (!zrt::truthy(value)) {
            continue;
        }
        seconds = seconds - value * count;
        if (value.equal(py::int_(1))) {
            name = name.attr("rstrip")("s");
        }
        result.append(py::str("{} {}").attr("format")(value, name));
    }
    return py::str(", ").attr("join")(result);
}

} // namespace

void register_state(py::module_ &m) {
    m.attr("intervals") = py::make_tuple(
        py::make_tuple("weeks", 604800), py::make_tuple("days", 86400),
        py::make_tuple("hours", 3600), py::make_tuple("minutes", 60),
        py::make_tuple("seconds", 1));

    py::object os_path = m.attr("os").attr("path");
    m.attr("script_path") = os_path.attr("abspath")(loaded_file());
    m.attr("script_dir") = os_path.attr("dirname")(m.attr("script_path"));
    m.attr("filename") = "en_ocr_dict.txt";
    m.attr("file_path") = os_path.attr("join")(m.attr("script_dir"), m.attr("filename"));
    // Read in the platform's default text encoding; a missing or unreadable
    // file fails the import.
    py::object file = zrt::import("builtins").attr("open")(m.attr("file_path"), "r");
    m.attr("file") = file;
    py::object lines;
    try {
        lines = file.attr("readlines")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    m.attr("lines") = lines;
    py::list dictionary;
    for (py::handle line : lines) {
        dictionary.append(line.attr("rstrip")());
    }
    m.attr("english_dictionary") = dictionary;

    m.def("display_time", &display_time, py::arg("seconds"), py::arg("granularity") = 2);
}

} // namespace zimra_dataset_setup
