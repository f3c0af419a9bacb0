// A large file fetched over several connections at once: each connection
// writes its own slice at its place in the file, so the file has holes
// until every slice is in. While it has, an extended attribute marks it: a
// later resume must not take its size for bytes received. No Python.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zimra_http {

inline constexpr const char *unfinished_mark = "user.zimra.unfinished";

// Marks the file as holding slices not yet complete; false when its file
// system keeps no such mark (the download then takes one connection).
inline bool mark_unfinished(const std::string &path) {
    return ::setxattr(path.c_str(), unfinished_mark, "1", 1, 0) == 0;
}

inline bool is_marked_unfinished(const std::string &path) {
    return ::getxattr(path.c_str(), unfinished_mark, nullptr, 0) >= 0;
}

// Cuts the file back to the bytes that came in order from its start, then
// drops the mark: a resume continues from there. The mark stays when the
// file could not be cut.
inline void keep_prefix(const std::string &path, long long prefix) {
    if (::truncate(path.c_str(), static_cast<off_t>(prefix)) == 0 || errno == ENOENT) {
        ::removexattr(path.c_str(), unfinished_mark);
    }
}

inline void clear_unfinished(const std::string &path) { ::removexattr(path.c_str(), unfinished_mark); }

} // namespace zimra_http
