// The machine agent's checks of a frame from the platform (frame_checks.cpp),
// fed the frame's text as it comes off the WebSocket. The checks work on what
// json.loads made of the text, so the target embeds the interpreter and
// decodes the input as the agent's WebSocket client does; text that doesn't
// decode is a rejected frame and goes no further.
//
// The verdicts are held against fuzz/frames_reference.py, the rules of a
// frame the agent can handle written out in Python: a frame the checks pass
// must be one the handler can take apart, one they refuse must break a
// rule, and a START the checks let through must carry numbers and folder
// names a session can use. The checks raise nothing but ValueError, and
// only from the START checks.
#include "zimra/__internal/connectors/machines/frame_checks.hpp"

#include <zimra_runtime/lookup.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace py = pybind11;

namespace {

py::object *loads;
py::object *reference;

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "frames: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A Python file of this repository as a module of its own, imported without
// the package around it (whose import would load every extension).
py::object load(const std::filesystem::path &file, const char *name) {
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_file_location")(name, file.string());
    py::object module = util.attr("module_from_spec")(spec);
    spec.attr("loader").attr("exec_module")(module);
    return module;
}

void start_interpreter() {
    // The interpreter isn't instrumented: its own allocator would hide the
    // objects' memory from AddressSanitizer.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&preconfig))) {
        finding("can't pre-initialise the interpreter");
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        finding("can't start the interpreter");
    }
    // Relative to the directory the target was built from, as scripts/fuzz
    // and the corpus replay both build and run it.
    std::filesystem::path repo = std::filesystem::absolute(__FILE__).parent_path().parent_path();
    std::filesystem::path package = repo / "src" / "zimra" / "__internal";
    // The checks look up their companions in the module they are part of;
    // here that is a module holding the same two pure-Python companions.
    py::module_ host = py::module_::create_extension_module(
        "frames_fuzz_host", nullptr, new py::module_::module_def);
    host.attr("constants") = load(package / "connectors" / "constants.py", "frames_fuzz_constants");
    host.attr("data_config") = load(package / "data" / "config.py", "frames_fuzz_data_config");
    zrt::detail::module_object = host.release().ptr();
    loads = new py::object(py::module_::import("json").attr("loads"));
    reference = new py::object(load(repo / "fuzz" / "frames_reference.py", "frames_reference"));
}

std::string describe(const py::error_already_set &err) {
    return std::string(py::str(py::handle(err.type()).attr("__name__"))) + ": " + err.what();
}

// What the START checks made of a START frame's args: "" when they pass,
// else the ValueError's message. Anything else they raise is a finding.
std::string start_checks(py::handle args) {
    py::object session_args = args[py::str("args")];
    try {
        zimra_machines::check_start_numbers(session_args);
        zimra_machines::check_folder_names(args, session_args);
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_ValueError)) {
            finding("a START check raised " + describe(err));
        }
        return err.what();
    } catch (std::exception &err) {
        finding(std::string("a START check threw a C++ exception: ") + err.what());
    }
    return "";
}

void check(py::bytes text) {
    py::object frame;
    try {
        frame = (*loads)(text);
    } catch (py::error_already_set &err) {
        // The WebSocket client reports and skips what isn't JSON; a
        // BaseException that isn't an Exception would end the agent.
        if (!err.matches(PyExc_Exception)) {
            finding("decoding raised " + describe(err));
        }
        return;
    }
    py::object channel_name = py::none();
    std::string fault;
    try {
        fault = zimra_machines::frame_fault(frame, channel_name);
    } catch (py::error_already_set &err) {
        finding("frame_fault raised " + describe(err));
    }
    py::tuple expected = (*reference).attr("frame")(frame);
    py::object broken = expected[0];
    if (fault.empty() != broken.is_none()) {
        finding(fault.empty() ? "frame_fault passed a frame that breaks the rule of " + std::string(py::str(broken))
                              : "frame_fault refused a frame the rules allow: " + fault);
    }
    if (!fault.empty() && fault.find(std::string(py::str(broken))) == std::string::npos) {
        finding("frame_fault's message \"" + fault + "\" doesn't name " + std::string(py::str(broken)));
    }
    if (!channel_name.is(expected[1]) && !channel_name.equal(expected[1])) {
        finding("frame_fault read the channel " + std::string(py::repr(channel_name)) + " instead of " +
                std::string(py::repr(expected[1])));
    }
    py::object args = expected[2];
    if (!fault.empty() || args.is_none()) {
        return;
    }
    std::string refusal = start_checks(args);
    py::object rule = (*reference).attr("start")(args);
    if (refusal.empty() != rule.is_none()) {
        finding(refusal.empty() ? "the START checks passed args that break the rule of " + std::string(py::str(rule))
                                : "the START checks refused args the rules allow: " + refusal);
    }
    if (!refusal.empty() && refusal.find(std::string(py::str(rule))) == std::string::npos) {
        finding("the START checks' message \"" + refusal + "\" doesn't name " + std::string(py::str(rule)));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (loads == nullptr) {
        start_interpreter(); // the corpus replay has no LLVMFuzzerInitialize call
    }
    try {
        check(py::bytes(reinterpret_cast<const char *>(data), size));
    } catch (py::error_already_set &err) {
        finding("the harness failed: " + describe(err));
    } catch (std::exception &err) {
        finding(std::string("a C++ exception: ") + err.what());
    }
    return 0;
}
