// Manifest names, and the folders they lead to in the dataset folder.
#include "pull.hpp"

#include <zimra_fs/walk.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zimra_runtime/offload.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

namespace {

// Turns manifest keys into paths below the dataset folder and tells what stands at them. read_name
// vets a key through refusal and split, then fills an Entry. Folders maps the entry's folder text
// to a Python path, checks its confinement when first asked and joins the file name to it. Its
// maps are all keyed by that folder text, so the entries of one folder share one result. A
// folder's listing has to go through take_links before is_link is asked, since is_link takes an
// absent listing for an empty one and stores it as such.
std::vector<std::string> split(const std::string &name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        // For the last part `end` is npos, and npos - start still exceeds what remains, so substr
        // stops at the end of the text. "a//b" gives "a", "", "b", and an empty name gives one
        // empty part: the result always has a front().
        parts.push_back(name.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Why `name` cannot be a file of the dataset, or nothing.
std::string refusal(const std::string &name, std::vector<std::string> &parts) {
    // A path passed on as a C string ends at its first NUL, so the name checked here and the name
    // opened later would differ.
    if (name.find('\0') != std::string::npos) {
        return "holds a NUL character";
    }
    if (name.find('\\') != std::string::npos) {
        return "holds a backslash";
    }
    if (!name.empty() && name.front() == '/') {
        return "is absolute";
    }
    // isalpha is undefined for negative values, which a non-ASCII byte can be as a plain char;
    // hence the cast.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        return "names a drive";
    }
    parts = split(name);
    for (const std::string &part : parts) {
        // This also catches an empty name, a trailing slash ("a/") and a doubled one ("a//b"),
        // since each leaves an empty part.
        if (part.empty() || part == "." || part == "..") {
            return "has an empty, \".\" or \"..\" component";
        }
    }
    // Only the first component counts: "manifest.json" and "manifest.json/x" are refused, while
    // "train/manifest.json" replaces nothing of the pull's and passes.
    for (const char *own : {manifest_name, old_manifest_name, pulling_manifest_name, configuration_name}) {
        if (parts.front() == own) {
            return "would replace the dataset's own " + parts.front();
        }
    }
    return {};
}

// A symbolic link at the path, whatever it points to.
bool is_link(py::handle path) {
    struct stat found{};
    return ::lstat(zrt::fsencode(path).c_str(), &found) == 0 && S_ISLNK(found.st_mode);
}

} // namespace

bool has_download_url(py::handle record) {
    if (!py::isinstance<py::dict>(record)) {
        return false;
    }
    // Called once per file of the manifest before any file is fetched: a
    // plain dict is read and its URL's start compared here, rather than
    // through get(), lower() and startswith() for each of a million files.
    py::object url;
    if (PyDict_CheckExact(record.ptr())) {
        // Made on the first call and kept for the life of the process, so that later lookups build
        // no key.
        static PyObject *url_key = PyUnicode_InternFromString("url");
        PyObject *found = PyDict_GetItemWithError(record.ptr(), url_key);
        // Null means either a missing key or a failed lookup; only the Python error indicator
        // tells them apart.
        if (found == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            return false;
        }
        url = py::reinterpret_borrow<py::object>(found);
    } else {
        // A dict subclass may override get(), so it is asked through its own method. A missing URL
        // comes back as None and fails the text test below.
        url = py::reinterpret_borrow<py::dict>(record).attr("get")("url");
    }
    if (!py::isinstance<py::str>(url)) {
        return false;
    }
    // lower() keeps an ASCII start as long as it is, and no other character
    // lowers to one of "http://" or "https://"; a start with any other
    // character is left to lower() itself.
    Py_ssize_t length = PyUnicode_GET_LENGTH(url.ptr());
    int kind = PyUnicode_KIND(url.ptr());
    const void *data = PyUnicode_DATA(url.ptr());
    char start[8] = {};
    Py_ssize_t shown = std::min<Py_ssize_t>(length, 8);
    for (Py_ssize_t i = 0; i < shown; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 128) {
            return zrt::truthy(url.attr("lower")().attr("startswith")(py::make_tuple("http://", "https://")));
        }
        start[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view head(start, static_cast<std::size_t>(shown));
    return head.substr(0, 7) == "http://" || head.substr(0, 8) == "https://";
}

// Reads a name, or says why it is refused.
bool read_name(py::handle key, Entry &entry, std::string &why) {
    std::string name;
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr) { // a lone surrogate does not encode
            // The refusal is reported through `why`, so the Python error must not stay set for the
            // next call to trip over.
            PyErr_Clear();
            why = "is not valid text";
            return false;
        }
        name.assign(text, static_cast<std::size_t>(size));
    } else {
        try {
            // A key that is not text is judged by its str(): 7 is read as the name "7", while
            // entry.key keeps the original object.
            name = py::str(key).cast<std::string>();
        } catch (py::error_already_set &) {
            why = "is not valid text";
            return false;
        } catch (py::cast_error &) {
            why = "is not valid text";
            return false;
        }
    }
    std::vector<std::string> parts;
    why = refusal(name, parts);
    if (!why.empty()) {
        return false;
    }
    entry.key = py::reinterpret_borrow<py::object>(key);
    // "train/images/a.png" gives folder "train/images" and file "a.png"; "a.png" gives an empty
    // folder, which stands for the root. Neither side of the slash can be empty, because refusal
    // has already turned away empty components.
    std::size_t last_slash = name.rfind('/');
    if (last_slash == std::string::npos) {
        entry.folder.clear();
        entry.file = std::move(name);
    } else {
        entry.folder = name.substr(0, last_slash);
        entry.file = name.substr(last_slash + 1);
    }
    return true;
}

// root_ is declared before confinement_ and so is initialised first; the parameter has been moved
// from by then, so the member is read.
Folders::Folders(py::object root) : root_(std::move(root)), confinement_(zrt::fsencode(root_)) {}

py::object Folders::folder_of(const Entry &entry, bool create) {
    auto found = folders_.find(entry.folder);
    // A cached folder is not enough when creation is wanted and has not happened yet: that call
    // goes on to the creation step below with the cached path.
    if (found != folders_.end() && (!create || created_[entry.folder])) {
        return found->second;
    }
    py::object folder;
    if (found != folders_.end()) {
        folder = found->second;
    } else {
        // Made once per folder, not once per file.
        std::vector<std::string> parts = entry.folder.empty() ? std::vector<std::string>{} : split(entry.folder);
        // "train/images" becomes join_paths(root, "train", "images"); an empty folder text has no
        // parts and joins the root alone.
        py::tuple components(parts.size() + 1);
        components[0] = root_;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            components[i + 1] = text_of(parts[i]);
        }
        folder = join_paths()(*components);
        // Checked before anything is created. The None is cached too, so a folder leading outside
        // is neither checked again nor made.
        if (!confinement_.keeps_inside(zrt::fsencode(folder))) {
            folder = py::none();
        }
        folders_[entry.folder] = folder;
    }
    if (create && !folder.is_none()) {
        io_operations().attr("create_folder_if_it_doesnt_exist")(folder);
        // Set only once the call has returned, so a creation that raised is tried again for the
        // next entry.
        created_[entry.folder] = true;
    }
    return folder;
}

py::object Folders::path_of(const Entry &entry, py::handle folder) {
    py::object name = text_of(entry.file);
    // Plain joining needs a non-empty text without a final slash: "" would turn "a.png" into
    // "/a.png", at the root of the file system. Other cases go to join_paths.
    if (!PyUnicode_Check(folder.ptr()) || PyUnicode_GetLength(folder.ptr()) == 0 ||
        PyUnicode_READ_CHAR(folder.ptr(), PyUnicode_GetLength(folder.ptr()) - 1) == '/') {
        return join_paths()(folder, name);
    }
    static py::str *separator = new py::str("/");
    return py::reinterpret_steal<py::object>(PyUnicode_Concat(folder.ptr(), separator->ptr())) + name;
}

py::object Folders::list_links(py::handle folder) {
    std::string native = zrt::fsencode(folder);
    return zrt::off_loop([native] { return link_names_in(native); },
                         [](LinkNames &names) -> py::object {
                             // The capsule owns the set while it travels as a Python object, and
                             // frees it even if nobody takes the listing.
                             return py::capsule(new LinkNames(std::move(names)),
                                                [](void *p) { delete static_cast<LinkNames *>(p); });
                         });
}

void Folders::take_links(const Entry &entry, py::handle listing) {
    // Moves the names out of the capsule, so a listing can be taken only once.
    links_[entry.folder] =
        std::move(*static_cast<LinkNames *>(py::reinterpret_borrow<py::capsule>(listing).get_pointer()));
}

bool Folders::is_link(const Entry &entry) {
    const LinkNames &names = links_[entry.folder];
    // Names are compared as file system bytes, the form in which the folder was read. The empty
    // test spares the encoding for folders without links.
    return !names.empty() && names.count(zrt::fsencode(text_of(entry.file))) != 0;
}

// The names of the symbolic links in `folder`; none when it cannot be read.
Folders::LinkNames Folders::link_names_in(const std::string &folder) {
    LinkNames names;
    zfs::for_each_name(folder, [&](const char *name, unsigned char type) {
        bool link = type == DT_LNK;
        // Some file systems do not report an entry's type while listing; only those entries cost
        // an lstat each.
        if (type == DT_UNKNOWN) {
            struct stat found {};
            link = ::lstat((folder + "/" + name).c_str(), &found) == 0 && S_ISLNK(found.st_mode);
        }
        if (link) {
            names.emplace(name);
        }
    });
    return names;
}

bool something_at(py::handle path) {
    return file_exists(path) || is_link(path);
}

} // namespace zimra_dataset_setup
