// Linger: an object kept on a loop a moment after its last user.
#include "probes.hpp"

#include <zimra_runtime/linger.hpp>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace {

std::vector<std::unique_ptr<zrt::Linger>> &lingers() {
    static auto *all = new std::vector<std::unique_ptr<zrt::Linger>>();
    return *all;
}

zrt::Linger &linger(std::size_t index) {
    if (index >= lingers().size()) {
        throw py::index_error("no such linger");
    }
    return *lingers()[index];
}

} // namespace

void register_linger(py::module_ &m) {
    m.def("linger_new", [] {
        lingers().push_back(std::make_unique<zrt::Linger>());
        return lingers().size() - 1;
    });
    // Keeps `kept` on `loop` for `delay` seconds; then calls `then()`.
    m.def("linger_start", [](std::size_t index, py::object loop, double delay, py::object kept, py::object then) {
        linger(index).start(loop, delay, [kept, then] { then(); }, "keeping a probe's object");
    });
    m.def("linger_pending", [](std::size_t index) { return linger(index).pending(); });
}
