// Binds every command handler wrapped in the companion decorators: the
// outer layer reports what escapes, the inner one refuses commands until
// setup has run (setup itself has only the outer layer).
#include "cli.hpp"

namespace zimra_cli {
namespace {

using Handler = void (*)(py::object);

enum class Layers { Reported, ReportedAfterSetup, ReportedAfterSetupSpaced };

void bind(py::module_ &m, const char *name, Handler handler, Layers layers) {
    py::object function = py::cpp_function(handler, py::name(name), py::arg("args"));
    py::object log_exceptions = m.attr("log_exceptions");
    py::object outer = layers == Layers::ReportedAfterSetupSpaced
                           ? log_exceptions(py::arg("spacing") = 1)
                           : log_exceptions();
    if (layers != Layers::Reported) {
        function = m.attr("setup_completed")(function);
    }
    m.attr(name) = outer(function);
}

} // namespace

void register_handlers(py::module_ &m) {
    bind(m, "login", &login, Layers::ReportedAfterSetupSpaced);
    bind(m, "logout", &logout, Layers::ReportedAfterSetup);
    bind(m, "setup", &setup, Layers::Reported);
    bind(m, "install_algorithm", &install_algorithm, Layers::ReportedAfterSetup);
    bind(m, "list_running_algorithms", &list_running_algorithms, Layers::ReportedAfterSetup);
    bind(m, "list_", &list_, Layers::ReportedAfterSetup);
    bind(m, "remove_algorithm", &remove_algorithm, Layers::ReportedAfterSetup);
    bind(m, "kill_algorithm", &kill_algorithm, Layers::ReportedAfterSetup);
    bind(m, "connect", &connect, Layers::ReportedAfterSetup);
    bind(m, "unregister", &unregister, Layers::ReportedAfterSetup);
    bind(m, "translate", &translate, Layers::ReportedAfterSetup);
    bind(m, "set_project", &set_project, Layers::ReportedAfterSetup);
}

} // namespace zimra_cli
