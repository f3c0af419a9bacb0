// Warnings are silenced from the moment the command line is imported, and
// every command runs with shutup's silence. shutup's own import reads its
// package metadata (importlib.metadata, zipfile, email...) and takes longer
// than the whole help screen, so it waits until a command is dispatched; the
// standard library's filter keeps warnings quiet until then, and is lifted
// once shutup has taken over, so commands see the filters they always saw.
#include "cli.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_cli {

using namespace pybind11::literals;

namespace {

// The catch_warnings context entered at import, until a command is dispatched.
py::object *interim_silence = nullptr;

} // namespace

void silence_warnings_until_dispatch() {
    py::object context = zrt::lookup("warnings", "catch_warnings")("action"_a = "ignore");
    context.attr("__enter__")();
    interim_silence = new py::object(std::move(context));
}

void silence_warnings_for_command() {
    py::object shutup = zrt::global("shutup");
    // A second please() would save shutup's own no-op as the original, and
    // its jk() could never bring warnings back.
    if (!zrt::truthy(shutup.attr("are_warnings_muted")())) {
        shutup.attr("please")();
    }
    if (interim_silence != nullptr) {
        py::object context = std::move(*interim_silence);
        delete interim_silence;
        interim_silence = nullptr;
        context.attr("__exit__")(py::none(), py::none(), py::none());
    }
}

} // namespace zimra_cli
