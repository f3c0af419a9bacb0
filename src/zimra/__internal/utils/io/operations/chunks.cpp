// A lazy reader of a file in chunks that behaves as a Python generator: it
// reads nothing when made, reads one chunk per step, ends at the first empty
// read, and never opens, seeks or closes the file.
#include "operations.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

namespace zimra_io_operations {
namespace {

class ChunkGenerator {
public:
    ChunkGenerator(py::object file_object, py::object chunk_size)
        : file_object_(std::move(file_object)), chunk_size_(std::move(chunk_size)) {}

    py::object next() {
        if (finished_) {
            throw py::stop_iteration();
        }
        started_ = true;
        py::object chunk;
        try {
            // Looked up at every step, as a generator body would.
            chunk = file_object_.attr("read")(chunk_size_);
        } catch (...) {
            finish();
            throw;
        }
        if (!py::bool_(chunk)) {
            finish();
            throw py::stop_iteration();
        }
        return chunk;
    }

    py::object send(py::object value) {
        if (!started_ && !finished_ && !value.is_none()) {
            throw py::type_error("can't send non-None value to a just-started generator");
        }
        return next();
    }

    // Nothing inside handles anything, so a thrown exception ends the
    // generator and comes straight back out.
    py::object throw_(py::object type, py::object value, py::object trace) {
        finish();
        zrt::raise(zrt::thrown_exception(type, value, trace));
    }

    void close() { finish(); }

    bool running() const { return false; }

private:
    // Only the file and the size are kept; both go once the generator ends.
    void finish() {
        finished_ = true;
        file_object_ = py::none();
        chunk_size_ = py::none();
    }

    py::object file_object_;
    py::object chunk_size_;
    bool started_ = false;
    bool finished_ = false;
};

py::object read_file_in_chunks(py::object file_object, py::object chunk_size) {
    return py::cast(ChunkGenerator(std::move(file_object), std::move(chunk_size)));
}

} // namespace

void register_chunks(py::module_ &m) {
    py::class_<ChunkGenerator> type(m, "_ChunkGenerator");
    type.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ChunkGenerator::next)
        .def("send", &ChunkGenerator::send, py::arg("value"))
        .def("throw", &ChunkGenerator::throw_, py::arg("type"), py::arg("value") = py::none(),
             py::arg("traceback") = py::none())
        .def("close", &ChunkGenerator::close)
        .def_property_readonly("gi_running", &ChunkGenerator::running);
    zrt::import("collections.abc").attr("Generator").attr("register")(type);
    m.def("read_file_in_chunks", &read_file_in_chunks, py::arg("file_object"),
          py::arg("chunk_size"));
}

} // namespace zimra_io_operations
