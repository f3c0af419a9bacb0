// Loading an image archive into the engine with the engine's own program,
// as a coroutine so that an installation in progress can be cancelled.
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

#include "image.hpp"

namespace zimra_image {
namespace {

// The program's last words: what follows the last ":" of its standard error,
// line feeds dropped ("Error ...: unexpected EOF\n" -> " unexpected EOF").
py::object load_error_text(py::handle standard_error) {
    py::object text = standard_error.attr("decode")("utf-8");
    py::list parts = text.attr("split")(":");
    return parts[py::int_(-1)].attr("replace")("\n", "");
}

zrt::Coro load(py::object image_path) {
    py::object asyncio = zrt::global("asyncio");
    py::object child;
    py::object cancellation;
    try {
        py::object pipe = asyncio.attr("subprocess").attr("PIPE");
        // An argument vector, no shell: the path reaches the program as one
        // argument whatever it holds.
        child = co_await asyncio.attr("create_subprocess_exec")(
            "docker", "load", "-i", image_path, py::arg("stdout") = pipe, py::arg("stderr") = pipe);
        py::object outputs = co_await child.attr("communicate")();
        py::object status = child.attr("returncode");
        if (status.equal(py::int_(0))) {
            co_return py::none();
        }
        py::object error = zrt::global("exceptions").attr("DockerImageLoadError");
        zrt::raise_with_context(error, py::handle(), load_error_text(outputs[py::int_(1)]));
    } catch (py::error_already_set &err) {
        if (!zrt::error_is(err, asyncio.attr("CancelledError"))) {
            throw;
        }
        cancellation = zrt::exception_of(err);
    }
    if (child) {
        try {
            child.attr("kill")();
        } catch (py::error_already_set &err) {
            // It ended by itself in the meantime: nothing is left to stop.
            if (!zrt::error_is(err, PyExc_ProcessLookupError)) {
                throw;
            }
        }
        // Reaped before the cancellation is told: neither the program nor
        // its pipes outlive the load, whatever becomes of the loop.
        py::object ended = child.attr("wait")();
        co_await ended;
    }
    zrt::raise_with_context(zrt::global("exceptions").attr("DockerImageLoadCancelled"),
                            cancellation, "algorithm installation cancelled");
}

} // namespace

void register_loading(py::module_ &m) { m.def("load", &load, py::arg("image_path")); }

} // namespace zimra_image
