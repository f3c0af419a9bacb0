/*
 * Works out an image's kind twice, from the extension of its name and from the signature in its
 * first bytes, and puts a mismatch into words. Callers fetch the head by path or from an open
 * descriptor, then hand it to not_its_kind() along with the name. An unreadable file gives no head
 * at all, while an empty one gives an empty head, which has its own message.
 */
#include "image_kinds.hpp"

#include <zimra_fs/descriptors.hpp>

#include <cctype>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace zimra_dataset_setup {

namespace {

bool starts(std::string_view head, std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; }

const char *kind_by_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "set.png/photo" has no
    // extension.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
        return nullptr;
    }
    std::string extension;
    for (char c : name.substr(dot + 1)) {
        extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct Named {
        const char *extension;
        const char *kind;
    };
    static constexpr Named kinds[] = {
        {"png", "PNG"},  {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"jpe", "JPEG"}, {"jfif", "JPEG"},
        {"gif", "GIF"},  {"bmp", "BMP"},  {"dib", "BMP"},   {"webp", "WebP"}, {"tif", "TIFF"},
        {"tiff", "TIFF"},
    };
    for (const Named &named : kinds) {
        if (extension == named.extension) {
            return named.kind;
        }
    }
    return nullptr;
}

} // namespace

std::optional<std::string> head_of_file(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    zfs::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    return head_of_open_file(file.get());
}

std::optional<std::string> head_of_open_file(int fd) {
    // The longest signature tested, WebP's, ends at byte 12. A shorter file just leaves a shorter
    // head.
    std::string head(16, '\0');
    ssize_t got;
    do {
        got = ::pread(fd, head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::nullopt;
    }
    head.resize(static_cast<std::size_t>(got));
    return head;
}

const char *kind_by_signature(std::string_view head) {
    using namespace std::string_view_literals;
    if (starts(head, "\x89PNG\r\n\x1a\n"sv)) {
        return "PNG";
    }
    if (starts(head, "\xff\xd8"sv)) {
        return "JPEG";
    }
    if (starts(head, "GIF87a"sv) || starts(head, "GIF89a"sv)) {
        return "GIF";
    }
    if (starts(head, "BM"sv)) {
        return "BMP";
    }
    if (starts(head, "RIFF"sv) && head.substr(8, 4) == "WEBP"sv) {
        return "WebP";
    }
    // The sv suffix keeps the zero byte inside the literal; a plain C string would end there and
    // match on less.
    if (starts(head, "II*\0"sv) || starts(head, "MM\0*"sv)) {
        return "TIFF";
    }
    return nullptr;
}

std::string not_its_kind(std::string_view name, std::string_view head) {
    if (head.empty()) {
        return "it is empty";
    }
    const char *kind = kind_by_name(name);
    if (kind == nullptr || kind_by_signature(head) != nullptr) {
        return "";
    }
    return std::string("it is not a ") + kind + " image";
}

} // namespace zimra_dataset_setup
