// Symbolic links, file deletion, hidden folders and ownership changes.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

#include "system.hpp"

namespace zimra_system {
namespace {

void create_file_symlink(py::object source, py::object destination) {
    zrt::global("os").attr("symlink")(source, destination);
}

void create_folder_symlink(py::object source, py::object destination) {
    zrt::global("os").attr("symlink")(source, destination,
                                      py::arg("target_is_directory") = true);
}

void delete_file(py::object path) { zrt::global("os").attr("remove")(path); }

void hide_folder(py::object path) {
    py::object os_name = zrt::global("get_os_name")();
    py::list arguments;
    if (os_name.equal(py::str("Windows"))) {
        arguments.append(py::str("attrib"));
        arguments.append(py::str("+H"));
    } else if (os_name.equal(py::str("Darwin"))) {
        arguments.append(py::str("chflags"));
        arguments.append(py::str("hidden"));
    } else {
        return;
    }
    // One argument, no shell: blanks and shell characters in the path stay
    // part of the folder's name.
    arguments.append(zrt::global("os").attr("fspath")(path));
    py::object subprocess = zrt::global("subprocess");
    try {
        subprocess.attr("run")(arguments);
    } catch (py::error_already_set &err) {
        // Hiding is cosmetic: a missing or failing program is no error.
        if (!err.matches(PyExc_OSError) && !err.matches(subprocess.attr("SubprocessError"))) {
            throw;
        }
    }
}

// The numeric ids that shutil.chown would use for `user` and `group`, with
// its errors; -1 leaves that id unchanged. Names are resolved once, before
// anything changes.
std::pair<py::object, py::object> owner_ids(py::object user, py::object group) {
    if (user.is_none() && group.is_none()) {
        throw py::value_error("user and/or group must be set");
    }
    py::object uid = py::int_(-1);
    py::object gid = py::int_(-1);
    if (py::isinstance<py::str>(user)) {
        try {
            uid = zrt::lookup("pwd", "getpwnam")(user).attr("pw_uid");
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_KeyError)) {
                throw;
            }
            zrt::raise_new(PyExc_LookupError, py::str("no such user: {!r}").format(user));
        }
    } else if (!user.is_none()) {
        uid = user;
    }
    if (py::isinstance<py::str>(group)) {
        try {
            gid = zrt::lookup("grp", "getgrnam")(group).attr("gr_gid");
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_KeyError)) {
                throw;
            }
            zrt::raise_new(PyExc_LookupError, py::str("no such group: {!r}").format(group));
        }
    } else if (!group.is_none()) {
        gid = group;
    }
    return {uid, gid};
}

void chown(py::object path, py::object user, py::object group, py::object recursive) {
    if (group.is_none()) {
        group = user;
    }
    auto [uid, gid] = owner_ids(user, group);
    py::object os = zrt::global("os");

    if (!py::bool_(recursive) || py::bool_(zrt::global("io_info").attr("file_exists")(path))) {
        os.attr("chown")(path, uid, gid);
        return;
    }
    // Entries met inside the tree are changed themselves, never followed: a
    // link must not hand its target (possibly outside the tree) to the user.
    py::object join = os.attr("path").attr("join");
    for (py::handle step : os.attr("walk")(path)) {
        py::object folder = step[py::int_(0)];
        os.attr("chown")(folder, uid, gid);
        for (py::handle name : step[py::int_(1)]) {
            os.attr("chown")(join(folder, name), uid, gid, py::arg("follow_symlinks") = false);
        }
        for (py::handle name : step[py::int_(2)]) {
            os.attr("chown")(join(folder, name), uid, gid, py::arg("follow_symlinks") = false);
        }
    }
}

} // namespace

void register_files(py::module_ &m) {
    m.def("create_file_symlink", &create_file_symlink, py::arg("source"), py::arg("destination"));
    m.def("create_folder_symlink", &create_folder_symlink, py::arg("source"),
          py::arg("destination"));
    m.def("delete_file", &delete_file, py::arg("path"));
    m.def("hide_folder", &hide_folder, py::arg("path"));
    m.def("chown", &chown, py::arg("path"), py::arg("user"), py::arg("group") = py::none(),
          py::arg("recursive") = false);
}

} // namespace zimra_system
