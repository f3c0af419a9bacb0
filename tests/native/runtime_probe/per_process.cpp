// PerProcess: each process's own copy, made once however many threads ask.
#include "probes.hpp"

#include <pybind11/stl.h>
#include <zimra_runtime/per_process.hpp>
#include <zimra_runtime/wait.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

std::atomic<int> last_serial{0};

// The serials of the copies destroyed, in order; with the GIL.
std::vector<int> &destroyed() {
    static auto *all = new std::vector<int>();
    return *all;
}

struct Tracked {
    int serial = ++last_serial;
    ~Tracked() { destroyed().push_back(serial); }
};

// The holders the tests made, by index; a dropped one is empty.
std::vector<std::unique_ptr<zrt::PerProcess<Tracked>>> &holders() {
    static auto *all = new std::vector<std::unique_ptr<zrt::PerProcess<Tracked>>>();
    return *all;
}

zrt::PerProcess<Tracked> &holder(std::size_t index) {
    if (index >= holders().size() || !holders()[index]) {
        throw py::index_error("no such holder");
    }
    return *holders()[index];
}

} // namespace

void register_per_process(py::module_ &m) {
    m.def("per_process_new", [] {
        holders().push_back(std::make_unique<zrt::PerProcess<Tracked>>());
        return holders().size() - 1;
    });
    // This process's copy's serial. Its making takes `seconds` without the
    // GIL, or fails with RuntimeError when `fail`; the wait for it too is
    // without the GIL, so that Python threads may ask at once.
    m.def(
        "per_process_get",
        [](std::size_t index, double seconds, bool fail) {
            zrt::PerProcess<Tracked> &copies = holder(index);
            std::optional<std::runtime_error> failed;
            int serial = zrt::without_gil([&] {
                try {
                    return copies
                        .get([seconds, fail] {
                            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                            if (fail) {
                                throw std::runtime_error("the making failed");
                            }
                            return new Tracked();
                        })
                        .serial;
                } catch (std::runtime_error &err) {
                    failed = err;
                    return 0;
                }
            });
            if (failed) {
                throw *failed;
            }
            return serial;
        },
        py::arg("index"), py::arg("seconds") = 0.0, py::arg("fail") = false);
    m.def("per_process_current", [](std::size_t index) -> py::object {
        Tracked *current = holder(index).current();
        return current != nullptr ? py::object(py::int_(current->serial)) : py::none();
    });
    m.def("per_process_drop", [](std::size_t index) {
        holder(index);
        holders()[index].reset();
    });
    m.def("per_process_destroyed", [] { return destroyed(); });
}
