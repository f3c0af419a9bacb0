/*
 * Prepares a computer for first use and registers the Python functions that do it. The main path
 * checks the version, derives the API addresses, rebuilds the folders, readies the local database,
 * stores the addresses, installs packages for two of the subfields and ends with a step for the
 * operating system. Collaborators are fetched by name from the module with zrt::global, so the
 * module's import list has to be in place before a call. A failure throws and skips the later
 * steps, while the effects of the earlier ones stay.
 */
#include "setup.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace zimra_setup {
namespace {

// Pinned packages and pip options share one string. Adjacent literals are joined with nothing
// between them, so each line but the last must end in a space.
const char *const object_detection_requirements =
    "scipy==1.4.1 torch==1.11.0 torchvision==0.12.0 seaborn==0.11.0 pandas==1.3.4 "
    "tensorflow==2.10.0 tensorflowjs==4.0.0 tensorflow-decision-forests==1.0.1 numpy==1.21.6 "
    "--force-reinstall --use-deprecated=legacy-resolver";

// Ends in "-f " because the wheel index address must follow as the value of that option.
const char *const ocr_requirements_head =
    "shapely==2.0.1 scikit-image==0.19.3 imgaug==0.4.0 pyclipper==1.3.0.post4 lmdb==1.4.0 "
    "tqdm==4.64.1 visualdl==2.5.0 rapidfuzz==2.13.7 opencv-python==4.6.0.66 "
    "opencv-contrib-python==4.6.0.66 Cython==0.29.33 lxml==4.9.2 premailer==3.10.0 "
    "openpyxl==3.1.1 attrdict==2.0.1 Polygon3==3.0.9.1 lanms-neo==1.0.2 PyMuPDF==1.20.2 "
    "keras-ocr==0.8.9 transformers==4.22.1 sentencepiece==0.1.97 pytesseract==0.3.10 "
    "paddlepaddle-gpu==2.4.1.post117 -f ";

// The leading space separates the first package from the index address that comes before it.
const char *const ocr_requirements_tail =
    " numpy==1.24.2 protobuf==3.20 --force-reinstall --use-deprecated=legacy-resolver";

// Compares with Python's ==, so a None value gives false instead of raising.
bool equals(const py::object &value, const char *text) { return value.equal(py::str(text)); }

py::str ocr_requirements() {
    // The host is read from the module on each call, so a changed attribute takes effect on the
    // next one.
    py::str index = py::str("https://") + py::str(zrt::global("FRAMEWORK_PACKAGE_HOST")) +
                    py::str("/whl/linux/mkl/avx/stable.html");
    return py::str(ocr_requirements_head) + index + py::str(ocr_requirements_tail);
}

// The version becomes a path segment of every platform URL: only "v" and
// digits, with at most one dot between digits, can never add a path or a
// query of its own.
bool is_api_version(const std::string &text) {
    // Starts behind the "v". For "v2.1" the first run of digits moves this to 2, the dot to 3 and
    // the second run to 4, which is the size, so the text is accepted.
    std::size_t at = 1;
    auto digits = [&]() {
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        // An empty run counts as failure, which refuses "v", "v.1" and "v2.".
        return at > start;
    };
    if (text.empty() || text[0] != 'v' || !digits()) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    // Leftover text is refused here: "v1.2.3" stops at index 4 of 6.
    return at == text.size();
}

void check_version(const py::object &version) {
    py::str text = zrt::format(version);
    // Anything beyond ASCII (a lone surrogate from undecodable arguments
    // included) is refused before it is read as UTF-8.
    if (!zrt::truthy(text.attr("isascii")()) || !is_api_version(text.cast<std::string>())) {
        // The repr escapes control characters and lone surrogates, so the message can be built
        // even from text that has no UTF-8 form.
        throw py::value_error("not an API version: " + std::string(py::repr(text)) +
                              " (an API version is v and a number, such as v1 or v2.1)");
    }
}

// Every configured path is read before the removal starts, so a missing setting fails while the
// disk is still unchanged.
void create_system_folders() {
    py::object config = zrt::global("config");
    py::list paths;
    paths.append(config.attr("system_folder_path"));
    paths.append(config.attr("tmp_folder_path"));
    paths.append(config.attr("inputs_folder_path"));
    paths.append(config.attr("outputs_folder_path"));

    py::object io_operations = zrt::global("io_operations");
    io_operations.attr("remove_folder_if_it_exists")(config.attr("installation_folder"));
    io_operations.attr("create_folders_if_they_dont_exist")(paths);
    // Index 0 is the system folder only because it is appended first above; keep that order.
    zrt::global("system").attr("hide_folder")(paths[0]);
}

void run(const py::object &args) {
    // The hosts are the companion configuration's, which also builds the
    // URLs used before any setup has stored its own.
    const char *host_name =
        equals(zrt::global("environment").attr("NAME"), "development") ? "DEVELOPMENT_HOST"
                                                                        : "PRODUCTION_HOST";
    py::object host = zrt::global("connectors_config").attr(host_name);
    py::object version = args.attr("version");
    // Must come before the addresses are built and before any folder is removed: a bad version
    // then costs nothing.
    check_version(version);
    py::str version_text = zrt::format(version);
    py::str host_text = py::str(host);
    // For version v2.1 the two addresses end in "/v2.1" and "/v2.1/ws", on the same host.
    py::str api_base_url = py::str("https://") + host_text + py::str("/") + version_text;
    py::str ws_api_base_url =
        py::str("wss://") + host_text + py::str("/") + version_text + py::str("/ws");

    // Both answers are taken before the disk changes.
    py::object system = zrt::global("system");
    py::object using_raw_code = system.attr("is_using_raw_code")();
    py::object os_name = system.attr("get_os_name")();

    // Found by its registered Python name, so it must match the name used in register_setup.
    zrt::global("__create_system_folders")();
    // A damaged database would fail every command, this one included; it is
    // kept, not deleted: it may still hold what its owner wants back.
    py::object persistance_config = zrt::global("persistance_config");
    // A None result means that nothing was moved and there is nothing to tell the user.
    py::object kept_aside = persistance_config.attr("set_aside_if_damaged")();
    if (!kept_aside.is_none()) {
        zrt::global("log").attr("info")(py::str("the local database was damaged: it is kept as ") +
                                        py::str(kept_aside) + py::str(", and a new one is started"));
    }
    // Comes after the damaged database is out of the way, so that the tables are made in the new
    // one, and before the settings are saved.
    persistance_config.attr("create_tables")();
    zrt::global("api_settings").attr("save")(version, api_base_url, ws_api_base_url);

    py::object subfield = args.attr("subfield");
    // Starting at 0 lets a subfield without packages of its own pass the check below.
    py::object status = py::int_(0);
    if (equals(subfield, "object-detection")) {
        status = zrt::global("system").attr("pip_install")(py::str(object_detection_requirements));
    } else if (equals(subfield, "ocr")) {
        status = zrt::global("system").attr("pip_install")(ocr_requirements());
    }
    // None counts as success, like 0. Any other status, such as 1, stops here: the addresses are
    // already saved by then, but no system step has run.
    if (!status.is_none() && !status.equal(py::int_(0))) {
        throw std::runtime_error("pip could not install the packages of the " +
                                 std::string(py::str(subfield)) + " subfield (exit status " +
                                 std::string(py::str(status)) +
                                 "): the setup is not complete, run it again");
    }

    // Running from raw code ends the setup here, without any system step.
    if (zrt::truthy(using_raw_code)) {
        zrt::global("log").attr("info")("done");
        return;
    }
    // A name other than these three runs no system step and raises nothing.
    if (equals(os_name, "Linux")) {
        zrt::global("linux_setup").attr("run_setup")();
    } else if (equals(os_name, "Windows")) {
        zrt::global("windows_setup").attr("run_setup")();
    } else if (equals(os_name, "Darwin")) {
        zrt::global("macos_setup").attr("run_setup")();
    }
}

} // namespace

void register_setup(py::module_ &m) {
    // Where the OCR framework publishes its GPU wheels.
    m.attr("FRAMEWORK_PACKAGE_HOST") = py::str("www.paddlepaddle.org.cn");

    m.def("__create_system_folders", &create_system_folders,
          "Removes the installation folder, creates the system folders and hides the system "
          "folder.");
    m.def("check_version", &check_version, py::arg("version"),
          "Raises ValueError unless `version` is an API version setup accepts.");
    m.def("run", &run, py::arg("args"), "Sets this computer up for the subfield of `args`.");
}

} // namespace zimra_setup
