// Loading the PaddleOCR layout's image library.
#include "paddle_library.hpp"
#include "setup.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

namespace zimra_dataset_setup {

// The library lies beside this extension, in the wheel and in a development
// build alike. Loaded off the event loop (OpenCV takes a while to load), by
// one thread at a time.
const PaddleImages &paddle_images() {
    static std::mutex loading;
    static std::unique_ptr<PaddleImages> loaded;
    // Held through the whole load: a second caller waits here, then finds `loaded` set and returns
    // the same object.
    std::lock_guard lock(loading);
    if (loaded) {
        return *loaded;
    }
    Dl_info self{};
    // The address of this very function leads dladdr to the file of the module that holds it.
    if (dladdr(reinterpret_cast<void *>(&paddle_images), &self) == 0 || self.dli_fname == nullptr) {
        throw py::import_error("couldn't find where the dataset setup module lies");
    }
    std::string path = self.dli_fname;
    // The slash is kept: "/a/b/module.so" gives "/a/b/". Without a slash, npos + 1 wraps to 0 and
    // the bare file name is left.
    path = path.substr(0, path.rfind('/') + 1) + ZIMRA_PADDLE_IMAGES_FILE;
    // RTLD_NOW makes an unresolved function fail here, not in the middle of a conversion;
    // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        throw py::import_error("couldn't load the PaddleOCR image library: " + std::string(why ? why : path));
    }
    auto find = [&](const char *name) {
        void *symbol = dlsym(library, name);
        if (symbol == nullptr) {
            throw py::import_error("the PaddleOCR image library " + path + " lacks " + name);
        }
        return symbol;
    };
    // Checked before the other lookups, since the pointer types below come from the header this
    // module was built with.
    auto version = reinterpret_cast<decltype(&zimra_paddle_images_version)>(find("zimra_paddle_images_version"));
    if (version() != ZIMRA_PADDLE_IMAGES_VERSION) {
        throw py::import_error("the PaddleOCR image library " + path + " is of another version");
    }
    auto functions = std::make_unique<PaddleImages>();
// The name serves as text for dlsym and, inside decltype, as a type only, so the module needn't
// link to the library.
#define ZIMRA_FIND(field, name) functions->field = reinterpret_cast<decltype(&name)>(find(#name))
    ZIMRA_FIND(one_thread, zimra_paddle_images_one_thread);
    ZIMRA_FIND(can_write, zimra_paddle_images_can_write);
    ZIMRA_FIND(decode, zimra_paddle_images_decode);
    ZIMRA_FIND(columns, zimra_paddle_images_columns);
    ZIMRA_FIND(rows, zimra_paddle_images_rows);
    ZIMRA_FIND(write_crop, zimra_paddle_images_write_crop);
    ZIMRA_FIND(encode_crop, zimra_paddle_images_encode_crop);
    ZIMRA_FIND(free_bytes, zimra_paddle_images_free_bytes);
    ZIMRA_FIND(free, zimra_paddle_images_free);
#undef ZIMRA_FIND
    // Set last: when a lookup throws, `loaded` stays null and the next call starts over.
    loaded = std::move(functions);
    return *loaded;
}

} // namespace zimra_dataset_setup
