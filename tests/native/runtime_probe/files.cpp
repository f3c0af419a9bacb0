// The file layer (zimra_fs) seen from Python, for its tests: each job called
// as a module calls it, its errno and what it reported handed back.
#include <pybind11/stl.h>
#include <zimra_fs/fs.hpp>
#include <zimra_runtime/wait.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace py = pybind11;

namespace {

const char *left_out_word(zfs::LeftOut why) {
    switch (why) {
    case zfs::LeftOut::too_long:
        return "too long";
    case zfs::LeftOut::leads_outside:
        return "leads outside";
    case zfs::LeftOut::neither_file_nor_folder:
        return "neither file nor folder";
    default:
        return "failed";
    }
}

py::object failure_of(const std::optional<zfs::Failure> &failed) {
    if (!failed) {
        return py::none();
    }
    return py::make_tuple(failed->error, py::bytes(failed->path));
}

// (failure or None, [(why, from, to, errno)]): the tree copied with the
// entries left out recorded; `go_on` says which reasons the copy passes
// over, `stop_after` stops it after that many entries were asked about.
py::tuple copy_tree(std::string source, std::string destination, py::object confined_to,
                    std::vector<std::string> go_on, long long stop_after) {
    std::optional<zfs::Confinement> confinement;
    if (!confined_to.is_none()) {
        confinement.emplace(confined_to.cast<std::string>());
    }
    std::vector<std::tuple<std::string, std::string, std::string, int>> told;
    long long asked = 0;
    zfs::TreeCopy how;
    how.confinement = confinement ? &*confinement : nullptr;
    how.left_out = [&](zfs::LeftOut why, const std::string &from, const std::string &to, int error) {
        std::string word = left_out_word(why);
        told.emplace_back(word, from, to, error);
        return std::find(go_on.begin(), go_on.end(), word) != go_on.end();
    };
    if (stop_after >= 0) {
        how.stopped = [&] { return asked++ >= stop_after; };
    }
    auto failed = zrt::without_gil([&] { return zfs::copy_tree(source, destination, how); });
    py::list entries;
    for (auto &[why, from, to, error] : told) {
        entries.append(py::make_tuple(why, py::bytes(from), py::bytes(to), error));
    }
    return py::make_tuple(failure_of(failed), entries);
}

// (errno, reached, whether a folder was opened and it is the one `expected`
// names): the folder `parts` beneath `root`.
py::tuple open_beneath(std::string root, std::vector<std::string> parts, bool create, std::string expected) {
    zfs::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) {
        throw std::runtime_error("the root does not open");
    }
    zfs::Beneath found = zfs::open_folder_beneath(root_fd.get(), parts, create);
    bool same = false;
    if (found.folder.valid()) {
        struct stat opened {}, named {};
        same = ::fstat(found.folder.get(), &opened) == 0 && ::stat(expected.c_str(), &named) == 0 &&
               opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    }
    return py::make_tuple(found.error, found.reached, found.folder.valid(), same);
}

bool resolves_beneath(std::string root, std::vector<std::string> parts) {
    zfs::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) {
        throw std::runtime_error("the root does not open");
    }
    return zfs::resolves_beneath(root_fd.get(), parts);
}

// Steps of a replacement that fail where they are told to, or record what
// was flushed, for the tests of what a failed replacement leaves.
class Recorded final : public zfs::ReplaceSteps {
public:
    Recorded(std::string content, std::string failing) : content_(std::move(content)), failing_(std::move(failing)) {}
    int write(int fd) override {
        events.emplace_back("write");
        return failing_ == "write" ? ENOSPC : zfs::write_all(fd, content_.data(), content_.size());
    }
    int sync(int fd) override {
        struct stat status {};
        ::fstat(fd, &status);
        events.emplace_back(S_ISDIR(status.st_mode) ? "sync folder" : "sync file");
        return failing_ == events.back() ? EIO : zfs::ReplaceSteps::sync(fd);
    }
    int rename(int folder, const std::string &from, const std::string &to) override {
        events.emplace_back("rename");
        return failing_ == "rename" ? EXDEV : zfs::ReplaceSteps::rename(folder, from, to);
    }
    std::vector<std::string> events;

private:
    std::string content_;
    std::string failing_;
};

// (errno, the steps taken): `name` of `folder` replaced by `content`, the
// step `failing` failing.
py::tuple replace_with_steps(std::string folder, std::string name, py::bytes content, std::string failing) {
    zfs::Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
        throw std::runtime_error("the folder does not open");
    }
    Recorded steps(content, failing);
    int error = zrt::without_gil([&] { return zfs::replace_file(folder_fd.get(), name, steps); });
    return py::make_tuple(error, steps.events);
}

} // namespace

void register_file_layer(py::module_ &m) {
    m.def("write_all", [](int fd, py::bytes data) {
        std::string text = data;
        return zrt::without_gil([&] { return zfs::write_all(fd, text.data(), text.size()); });
    });
    m.def("read_all", [](int fd, std::size_t size) {
        std::string buffer(size, '\0');
        std::size_t got = 0;
        int error = zrt::without_gil([&] { return zfs::read_up_to(fd, buffer.data(), size, got); });
        return py::make_tuple(error, py::bytes(buffer.data(), got));
    });
    // Owns `fd` and closes it as asked: "drop" (the owner goes), "close"
    // (close() with its error), "release" (given back open).
    m.def("fd_owner", [](int fd, std::string how) -> py::object {
        zfs::Fd owner(fd);
        zfs::Fd moved(std::move(owner));
        if (owner.valid()) {
            throw std::logic_error("a moved-from descriptor owner still holds its descriptor");
        }
        if (how == "close") {
            return py::int_(moved.close());
        }
        if (how == "release") {
            return py::int_(moved.release());
        }
        return py::none();
    });
    // (errno, names as bytes): the listing appends to what `already` holds.
    m.def("folder_names", [](std::string folder, py::list kept) {
        std::vector<std::string> already;
        for (py::handle name : kept) {
            already.push_back(name.cast<std::string>());
        }
        int error = zrt::without_gil([&] { return zfs::folder_names(folder, already); });
        py::list names;
        for (const std::string &name : already) {
            names.append(py::bytes(name));
        }
        return py::make_tuple(error, names);
    });
    // (errno, the first `wanted` names the listing gave): a listing ended
    // early by its callback.
    m.def("first_names", [](std::string folder, std::size_t wanted) {
        std::vector<std::string> taken;
        int error = zrt::without_gil([&] {
            return zfs::for_each_name(folder, [&](const char *name, unsigned char) {
                taken.emplace_back(name);
                return taken.size() < wanted;
            });
        });
        py::list names;
        for (const std::string &name : taken) {
            names.append(py::bytes(name));
        }
        return py::make_tuple(error, names);
    });
    m.def("tree_holds_more_than", [](std::string folder, std::size_t limit) {
        return zrt::without_gil([&] { return zfs::tree_holds_more_than(folder, limit); });
    });
    // (errno, what is left of the budget); a negative budget: none.
    m.def("remove_tree", [](std::string path, long long budget) {
        std::size_t left = budget < 0 ? 0 : static_cast<std::size_t>(budget);
        int error = zrt::without_gil([&] {
            if (budget < 0) {
                return zfs::remove_tree(path);
            }
            return zfs::remove_tree(path, [&] {
                if (left == 0) {
                    return false;
                }
                --left;
                return true;
            });
        });
        return py::make_tuple(error, budget < 0 ? py::object(py::none()) : py::object(py::int_(left)));
    });
    // (errno, the names asked about): stops with `error` at the entry `refused`.
    m.def("remove_tree_refusing", [](std::string path, std::string refused, int error) {
        std::vector<std::string> asked;
        int result = zrt::without_gil([&] {
            return zfs::remove_tree(path, [&](const char *name) {
                asked.emplace_back(name);
                return refused == name ? error : 0;
            });
        });
        py::list names;
        for (const std::string &name : asked) {
            names.append(py::str(name));
        }
        return py::make_tuple(result, names);
    });
    m.def("holds", [](std::string folder, std::string inner) { return zfs::holds(folder, inner); });
    m.def("resolved_path", [](std::string path) -> py::object {
        std::optional<std::string> resolved = zfs::resolved_path(path);
        return resolved ? py::object(py::bytes(*resolved)) : py::object(py::none());
    });
    m.def("keeps_inside", [](std::string root, std::string path) {
        return zfs::Confinement(root).keeps_inside(path);
    });
    m.def("leads_outside", [](std::string root, std::string path) {
        return zfs::Confinement(root).leads_outside(path);
    });
    m.def("copy_tree", &copy_tree, py::arg("source"), py::arg("destination"), py::arg("confined_to") = py::none(),
          py::arg("go_on") = std::vector<std::string>{}, py::arg("stop_after") = -1);
    m.def("open_beneath", &open_beneath);
    m.def("resolves_beneath", &resolves_beneath);
    m.def("parts_of", [](std::string path) -> py::object {
        auto parts = zfs::parts_of(path);
        if (!parts) {
            return py::none();
        }
        py::list shown;
        for (const std::string &part : *parts) {
            shown.append(py::bytes(part));
        }
        return shown;
    });
    m.def("replace_file", [](std::string path, py::bytes content) {
        std::string text = content;
        return zrt::without_gil([&] { return zfs::replace_file(path, text); });
    });
    m.def("replace_with_steps", &replace_with_steps);
    m.def("exchange", [](std::string one, std::string other) { return zfs::exchange(one, other); });
    m.def("temporary_name", [](std::string name) { return py::bytes(zfs::temporary_name(name)); });
}
