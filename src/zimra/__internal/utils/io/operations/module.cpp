// zimra.__internal.utils.io.operations: file and folder operations, data
// files and the console prompt.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "operations.hpp"

namespace py = pybind11;

ZIMRA_MODULE(operations, m) {
    // The left-hand names are looked up as text elsewhere: `os()` and `shutil()` ask for "os" and
    // "shutil", `wrapped` for "exceptions", so renaming one here breaks those lookups at run time.
    zrt::imports(m, {
        {"exceptions", "zimra.__internal.utils.io.exceptions"},
        {"os", "os"},
        {"json", "json"},
        {"yaml", "yaml"},
        {"shelve", "shelve"},
        {"getpass", "getpass:getpass"},
        {"Fore", "colorama:Fore"},
        {"Style", "colorama:Style"},
        {"shutil", "shutil"},
    });

    // The batch operations call `remove_file` and `create_folder_if_it_doesnt_exist` through these
    // registered names.
    zimra_io_operations::register_files(m);
    zimra_io_operations::register_archives(m);
    zimra_io_operations::register_data_files(m);
    zimra_io_operations::register_chunks(m);
    zimra_io_operations::register_console(m);
}
