// The libraries a pull or a translation needs only once it draws its bar or
// writes its configuration. tqdm reads its own package metadata when it is
// imported and PyYAML loads a good part of a parser: together they cost more
// than the rest of the module's import, and on the event loop they would
// hold it for as long. A run imports them on a worker thread as it starts,
// alongside its first steps, and waits for what is left of that before the
// first use.
#include "setup.hpp"

#include <pybind11/eval.h>

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_dataset_setup {

namespace {

// Python steps only: the worker is a daemon thread, which the interpreter's
// exit may end while it waits for the GIL, and C++ frames must not be on its
// stack then. A failed import is left to the first use, which reports it
// with the name that wanted the library.
constexpr const char *import_steps = R"(
def import_all(names):
    for name in names:
        try:
            __import__(name)
        except Exception:
            pass
)";

py::handle import_all() {
    static py::object *steps = zrt::function_from_steps(import_steps, "import_all");
    return *steps;
}

} // namespace

py::object import_off_loop(std::initializer_list<const char *> modules) {
    py::dict loaded = zrt::import("sys").attr("modules");
    py::list missing;
    for (const char *name : modules) {
        if (!loaded.contains(name)) {
            missing.append(py::str(name));
        }
    }
    if (missing.empty()) {
        return py::none();
    }
    py::object work = zrt::import("functools").attr("partial")(import_all(), py::tuple(missing));
    return zrt::in_worker_thread(work);
}

} // namespace zimra_dataset_setup
