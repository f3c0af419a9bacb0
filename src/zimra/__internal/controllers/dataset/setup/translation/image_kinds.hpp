// The kind of image a file says it is, by its name and by its first bytes:
// what a line about an image that could not be read tells of the cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zimra_dataset_setup {

// The first bytes of the file at `path`, enough to tell its kind; nothing
// when it can't be read.
std::optional<std::string> head_of_file(const std::string &path);
// The same of a file already open, read from its start whatever its offset.
std::optional<std::string> head_of_open_file(int fd);

// The kind of image whose signature starts `head` ("PNG", "JPEG", "GIF",
// "BMP", "WebP", "TIFF"), or nullptr.
const char *kind_by_signature(std::string_view head);

// Why the file `name`, whose first bytes are `head`, is no image of the kind
// its name says, in words for a line: "it is empty", or "it is not a PNG
// image" when its name says PNG and no image's signature starts it. Empty
// when its bytes alone don't say (an image of another kind, or a name that
// names no kind).
std::string not_its_kind(std::string_view name, std::string_view head);

} // namespace zimra_dataset_setup
