// The version gate: a command runs only against a platform that is up and
// speaks the installed package and API versions.
#include "cli.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_cli {
namespace {

const char *const incorrect_install_notice =
    "this package was installed incorrectly, or you are using a deprecated version of our API. "
    "Please, reinstall this package properly from the instructions our platform provides.";

// Ends in "at " because the gate appends the support address and a full stop.
const char *const maintenance_notice =
    "we are currently upgrading Zimra to its latest version. You will be able to use it again "
    "shortly. We will send you an email to let you know when the new version of Zimra is ready "
    "to use. If you have any questions, please contact us at ";

// A reply the gate can read: a mapping that holds the three keys. Anything
// else is answered like an error status.
bool readable(const py::object &response_data) {
    // The type is tested first because `__contains__` means something else on other types: on a
    // string it looks for a substring, so a reply of plain text could seem to hold a key. Only the
    // presence of the keys is tested, not their values.
    if (!py::isinstance<py::dict>(response_data)) {
        return false;
    }
    for (const char *key : {"on_maintenance", "python_package", "api"}) {
        if (!zrt::truthy(response_data.attr("__contains__")(key))) {
            return false;
        }
    }
    return true;
}

// Records the outcome and gives the gate's refusal in one step, so that a `return stop()` cannot
// leave the outcome unrecorded.
bool stop(const char *how = "failed") {
    record_outcome(how);
    return false;
}

} // namespace

// The checks run in a fixed order: a usable reply, maintenance, package version, API version. The
// first that fails prints its advice and ends the gate, so the user sees one problem at a time.
bool version_gate_passes() {
    py::object PACKAGE_VERSION = zrt::global("zimra_package").attr("PACKAGE_VERSION");
    py::object HttpRequest = zrt::global("HttpRequest");
    py::object config = zrt::global("connectors_config");
    py::object log = zrt::global("log");

    py::str url = formatted(config.attr("API_BASE_URL")) + py::str("/versions/");
    py::object request = HttpRequest(url, py::arg("retry") = true);
    py::tuple reply = request.attr("get")();
    py::object status_code = reply[0];
    py::object response_data = reply[1];

    // The status is tested first, so the body of a reply other than 200 is not looked at.
    if (!status_code.equal(py::int_(200)) || !readable(response_data)) {
        log.attr("error")(incorrect_install_notice);
        return stop();
    }
    // These three lookups rely on `readable`: without it a missing key would raise KeyError here.
    py::object on_maintenance = response_data[py::str("on_maintenance")];
    py::object python_package_version = response_data[py::str("python_package")];
    py::object api_version = response_data[py::str("api")];

    // Asked before the versions, so nobody is told to update while the platform is down. It is
    // logged as information, yet the command still counts as failed.
    if (zrt::truthy(on_maintenance)) {
        py::str support = formatted(config.attr("SUPPORT_EMAIL"));
        log.attr("info")(py::str(maintenance_notice) + support + py::str("."));
        return stop();
    }
    // Tests for equality, not order: with 2.1.0 installed and 2.0.9 named by the platform, the
    // gate stops too and prints the command for 2.0.9.
    if (!python_package_version.equal(PACKAGE_VERSION)) {
        log.attr("info")(
            "there is a new version of the zimra-ai package available. Please, update it first:\n");
        print_line(py::str("1. pip install zimra-ai==") + formatted(python_package_version) +
                   py::str(" --force-reinstall"));
        // The API version is part of this advice as well, since its own check below is reached
        // only once the package matches.
        print_line(py::str("2. zimra setup --version ") + formatted(api_version));
        print_line("3. zimra login\n");
        return stop();
    }
    if (!api_version.equal(config.attr("VERSION"))) {
        log.attr("info")("there is a new version of our API available. Please, update it first:\n");
        print_line(py::str("1. zimra setup --version ") + formatted(api_version));
        print_line("2. zimra login\n");
        return stop();
    }
    return true;
}

} // namespace zimra_cli
