// Child programs: shell command lines, executables, and pip of the running
// interpreter. Values that this module puts into a command line are quoted
// for the host's shell, so a path with a blank stays one word and no value
// can append a command of its own. The command lines that callers hand over
// whole (`run_command`, `run_commands`, the option text of `pip_install`)
// are run as they are: running them is the job.
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/lookup.hpp>

#include <string>

#include "system.hpp"

namespace zimra_system {
namespace {

bool host_is_windows() {
    return zrt::global("get_os_name")().equal(py::str("Windows"));
}

// cmd.exe has no escape that works inside double quotes for `"` and `%`, and
// a line break would end the command there; such values cannot be passed.
py::str windows_quote(const std::string &value) {
    if (value.find_first_of("\"%\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
        throw py::value_error("value cannot be passed safely to the command interpreter: " + value);
    }
    if (!value.empty() && value.find_first_of(" \t&|<>^(),;=!") == std::string::npos) {
        return py::str(value);
    }
    // Backslashes before the closing quote would escape it for the program's
    // own argument parser; doubling them keeps them literal.
    std::string trailing;
    for (auto it = value.rbegin(); it != value.rend() && *it == '\\'; ++it) {
        trailing += '\\';
    }
    return py::str("\"" + value + trailing + "\"");
}

// The interpreter's path, read afresh at each call.
py::str interpreter() { return shell_quote(py::str(zrt::global("sys").attr("executable"))); }

py::object run_command(py::object command) {
    py::object subprocess = zrt::global("subprocess");
    return subprocess.attr("run")(command, py::arg("shell") = true,
                                  py::arg("stdout") = subprocess.attr("DEVNULL"),
                                  py::arg("stderr") = subprocess.attr("DEVNULL"));
}

void run_commands(py::object commands) {
    for (py::handle command : commands) {
        zrt::global("os").attr("system")(command);
    }
}

void run_executable_file(py::object path, py::object priviliged) {
    py::object os_name = zrt::global("get_os_name")();
    bool raised = py::bool_(priviliged);
    py::object line;
    if (os_name.equal(py::str("Linux"))) {
        line = py::str(raised ? "sudo " : "") + shell_quote(path);
    } else if (os_name.equal(py::str("Windows"))) {
        line = shell_quote(path);
    } else if (os_name.equal(py::str("Darwin"))) {
        line = py::str(raised ? "sudo open " : "open ") + shell_quote(path);
    } else {
        return;
    }
    zrt::global("os").attr("system")(line);
}

bool program_exists(py::object program_name) {
    return !zrt::global("shutil").attr("which")(program_name).is_none();
}

// Returns pip's exit status (negative: the signal that ended it), so that
// a failed installation is not taken for a finished one.
py::object pip_install(py::object packages) {
    py::object print = py::module_::import("builtins").attr("print");
    // Flushed so that the blank lines frame pip's output, which the child
    // writes straight to the shared console.
    print(py::arg("flush") = true);
    py::object line = interpreter() + py::str(" -m pip install ") + packages;
    py::object os = zrt::global("os");
    py::object status = os.attr("system")(line);
    print(py::arg("flush") = true);
    // The command interpreter of Windows hands back the exit code itself.
    if (host_is_windows()) {
        return status;
    }
    return os.attr("waitstatus_to_exitcode")(status);
}

zrt::Coro run_pip_captured(py::object line) {
    py::object asyncio = zrt::global("asyncio");
    py::object pipe = asyncio.attr("subprocess").attr("PIPE");
    py::object proc = co_await asyncio.attr("create_subprocess_shell")(
        line, py::arg("stdout") = pipe, py::arg("stderr") = pipe);
    py::object output = co_await proc.attr("communicate")();
    co_return py::tuple(output);
}

zrt::Coro install_packages(py::object requirements_path) {
    py::object line = interpreter() + py::str(" -m pip install -r ") +
                      shell_quote(py::str(requirements_path));
    py::object output = co_await run_pip_captured(line);
    co_return output;
}

zrt::Coro install_package_list(py::object packages) {
    py::list items(packages);
    // Joining first refuses an item that is not text before any child starts.
    py::str(" ").attr("join")(items);
    py::list quoted;
    for (py::handle item : items) {
        quoted.append(shell_quote(item));
    }
    py::object parsed_packages = py::str(" ").attr("join")(quoted);
    py::object line = interpreter() + py::str(" -m pip install ") + parsed_packages;
    py::object output = co_await run_pip_captured(line);
    co_return output;
}

void uninstall_packages(py::object requirements_path) {
    py::list arguments;
    arguments.append(zrt::global("sys").attr("executable"));
    for (const char *word : {"-m", "pip", "uninstall", "-r"}) {
        arguments.append(py::str(word));
    }
    arguments.append(requirements_path);
    arguments.append(py::str("-y"));
    zrt::global("subprocess").attr("check_call")(arguments);
}

} // namespace

py::str shell_quote(py::handle value) {
    if (host_is_windows()) {
        if (!py::isinstance<py::str>(value)) {
            throw py::type_error("expected str, got " +
                                 std::string(py::str(py::type::handle_of(value).attr("__name__"))));
        }
        return windows_quote(value.cast<std::string>());
    }
    return zrt::lookup("shlex", "quote")(value);
}

void register_commands(py::module_ &m) {
    m.def("run_command", &run_command, py::arg("command"));
    m.def("run_commands", &run_commands, py::arg("commands"));
    m.def("run_executable_file", &run_executable_file, py::arg("path"),
          py::arg("priviliged") = false);
    m.def("program_exists", &program_exists, py::arg("program_name"));
    m.def("pip_install", &pip_install, py::arg("packages"));
    m.def("install_packages", &install_packages, py::arg("requirements_path"));
    m.def("install_package_list", &install_package_list, py::arg("packages"));
    m.def("uninstall_packages", &uninstall_packages, py::arg("requirements_path"));
}

} // namespace zimra_system
