// File and folder operations. The single operations report any failure as
// their own exception class naming the paths; the two batches over them stop
// at the first failure. Moving and copying into a folder pass the host's
// error through.
#include "operations.hpp"

namespace zimra_io_operations {
namespace {

py::object os() { return zrt::global("os"); }
py::object shutil() { return zrt::global("shutil"); }

// "<prefix><path>" with the path's text as the caller gave it.
auto one_path_message(const char *prefix, py::handle path) {
    return [prefix, path] { return join_text({py::str(prefix), py::str(path)}); };
}

// "<prefix><source> to <destination>".
auto two_path_message(const char *prefix, py::handle source, py::handle destination) {
    return [prefix, source, destination] {
        return join_text({py::str(prefix), py::str(source), py::str(" to "), py::str(destination)});
    };
}

void create_folder_if_it_doesnt_exist(py::object path) {
    wrapped([&] { os().attr("makedirs")(path, py::arg("exist_ok") = true); },
            "FolderCreationError", one_path_message("couldn't create ", path));
}

void create_folders_if_they_dont_exist(py::object paths) {
    for (py::handle path : paths) {
        zrt::global("create_folder_if_it_doesnt_exist")(path);
    }
}

void copy_folder(py::object source, py::object destination) {
    wrapped([&] { shutil().attr("copytree")(source, destination); }, "FolderCopyError",
            two_path_message("couldn't copy folder from ", source, destination));
}

void copy_file(py::object source, py::object destination) {
    wrapped([&] { shutil().attr("copyfile")(source, destination); }, "FileCopyError",
            two_path_message("couldn't copy file from ", source, destination));
}

void rename_file(py::object path, py::object new_path) {
    wrapped([&] { os().attr("rename")(path, new_path); }, "FileRenameError",
            two_path_message("couldn't rename ", path, new_path));
}

// Folders are renamed exactly like files, and fail the same way.
void rename_folder(py::object path, py::object new_path) {
    wrapped([&] { os().attr("rename")(path, new_path); }, "FileRenameError",
            two_path_message("couldn't rename ", path, new_path));
}

void remove_file(py::object path) {
    wrapped([&] { os().attr("remove")(path); }, "FileRemovalError",
            one_path_message("couldn't remove ", path));
}

void remove_files(py::object paths) {
    for (py::handle path : paths) {
        zrt::global("remove_file")(path);
    }
}

void remove_folder(py::object path) {
    wrapped([&] { shutil().attr("rmtree")(path); }, "FolderRemovalError",
            one_path_message("couldn't remove ", path));
}

// The existence test is not part of the wrapped removal: a dangling link is
// absent and left alone.
void remove_folder_if_it_exists(py::object path) {
    if (!py::bool_(os().attr("path").attr("exists")(path))) {
        return;
    }
    wrapped([&] { shutil().attr("rmtree")(path); }, "FolderRemovalError",
            one_path_message("couldn't remove ", path));
}

// Into a folder that is not there the host would rename or copy each element
// onto the folder's own path, each one replacing the one before; so the
// folder must exist before the first element is touched.
void move_files_to_folder(py::object files, py::object folder) {
    bool checked = false;
    for (py::handle file : files) {
        if (!checked) {
            require_folder(os(), folder);
            checked = true;
        }
        shutil().attr("move")(file, folder);
    }
}

void copy_files_to_folder(py::object files, py::object folder) {
    bool checked = false;
    for (py::handle file : files) {
        if (!checked) {
            require_folder(os(), folder);
            checked = true;
        }
        shutil().attr("copy")(file, folder);
    }
}

} // namespace

void register_files(py::module_ &m) {
    m.def("create_folder_if_it_doesnt_exist", &create_folder_if_it_doesnt_exist, py::arg("path"));
    m.def("create_folders_if_they_dont_exist", &create_folders_if_they_dont_exist,
          py::arg("paths"));
    m.def("copy_folder", &copy_folder, py::arg("source"), py::arg("destination"));
    m.def("copy_file", &copy_file, py::arg("source"), py::arg("destination"));
    m.def("rename_file", &rename_file, py::arg("path"), py::arg("new_path"));
    m.def("rename_folder", &rename_folder, py::arg("path"), py::arg("new_path"));
    m.def("remove_file", &remove_file, py::arg("path"));
    m.def("remove_files", &remove_files, py::arg("paths"));
    m.def("remove_folder", &remove_folder, py::arg("path"));
    m.def("remove_folder_if_it_exists", &remove_folder_if_it_exists, py::arg("path"));
    m.def("move_files_to_folder", &move_files_to_folder, py::arg("files"), py::arg("folder"));
    m.def("copy_files_to_folder", &copy_files_to_folder, py::arg("files"), py::arg("folder"));
}

} // namespace zimra_io_operations
