// The machine agent's reading of a frame from the platform (frame_checks.cpp),
// fed the frame's text as it comes off the WebSocket. The reading works on
// what json.loads made of the text, so the target embeds the interpreter and
// decodes the input as the agent's WebSocket client does; text that doesn't
// decode is a rejected frame and goes no further.
//
// The verdicts are held against fuzz/frames_reference.py, the rules of a
// frame the agent can handle written out in Python: a frame the reading
// passes must be one the handler can take apart, and the command it hands
// on must be that frame's own values; one it refuses must break a rule; and
// a START it lets through must carry numbers and folder names a session can
// use. The reading raises nothing, the START checks nothing but ValueError.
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
    zimra_machines::StartArguments start;
    try {
        start = zimra_machines::read_start_arguments(args);
    } catch (py::error_already_set &err) {
        finding("reading a START's args raised " + describe(err));
    }
    if (!start.session_args.is(args[py::str("args")]) || !start.key.is(args[py::str("key")]) ||
        !start.project_id.is(args[py::str("project_id")])) {
        finding("a START's args were read wrong");
    }
    try {
        zimra_machines::check_start_arguments(start);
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

const char *kind_name(zimra_machines::CommandKind kind) {
    switch (kind) {
    case zimra_machines::CommandKind::start:
        return "start";
    case zimra_machines::CommandKind::stop:
        return "stop";
    case zimra_machines::CommandKind::other:
        return "other";
    }
    return "?";
}

// The command a passed frame became must be the frame's own values.
void check_command(const zimra_machines::SessionCommand &command, py::handle frame) {
    py::tuple expected = (*reference).attr("command")(frame);
    const py::object *read[] = {&command.namespace_, &command.channel_name, &command.command,
                                nullptr, &command.args, &command.subfield};
    const char *names[] = {"namespace", "channel", "command", "kind", "args", "subfield"};
    for (std::size_t i = 0; i < 6; ++i) {
        bool same = read[i] != nullptr ? read[i]->is(expected[i])
                                       : py::str(kind_name(command.kind)).equal(expected[i]);
        if (!same) {
            finding(std::string("the frame's ") + names[i] + " was read wrong");
        }
    }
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
    zimra_machines::FrameReading reading;
    try {
        reading = zimra_machines::read_frame(frame);
    } catch (py::error_already_set &err) {
        finding("read_frame raised " + describe(err));
    }
    using Outcome = zimra_machines::FrameReading::Outcome;
    const std::string &fault = reading.fault;
    py::tuple expected = (*reference).attr("frame")(frame);
    py::object broken = expected[0];
    if ((reading.outcome == Outcome::malformed) == broken.is_none()) {
        finding(broken.is_none() ? "read_frame refused a frame the rules allow: " + fault
                                 : "read_frame passed a frame that breaks the rule of " + std::string(py::str(broken)));
    }
    if (reading.outcome == Outcome::malformed && fault.find(std::string(py::str(broken))) == std::string::npos) {
        finding("read_frame's message \"" + fault + "\" doesn't name " + std::string(py::str(broken)));
    }
    if (!reading.channel_name.is(expected[1]) && !reading.channel_name.equal(expected[1])) {
        finding("read_frame read the channel " + std::string(py::repr(reading.channel_name)) + " instead of " +
                std::string(py::repr(expected[1])));
    }
    bool ignored = (*reference).attr("ignored")(frame).cast<bool>();
    if ((reading.outcome == Outcome::other_namespace) != ignored) {
        finding("read_frame took a frame of another namespace for a session's, or the other way round");
    }
    if (reading.outcome != Outcome::command) {
        return;
    }
    check_command(reading.command, frame);
    py::object args = expected[2];
    if (args.is_none()) {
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
