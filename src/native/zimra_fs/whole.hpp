// Files read or written whole, in one go: label files, small images, the
// text files of a layout.
#pragma once

#include <string>

#include <sys/stat.h>

namespace zfs {

// What keeps `path` from being opened for reading (without waiting on a
// pipe): its errno, 0 when it opens. For readers that only say they failed.
int open_error(const std::string &path);

// 0 or the errno of the failing call.
int read_whole_file(const std::string &path, std::string &content);
int read_open_file(int fd, std::string &content);
// The same with the file's fstat already at hand (a size it outgrew since is
// read all the same).
int read_open_file(int fd, const struct stat &status, std::string &content);
int write_whole_file(const std::string &path, const std::string &content);
// Creates or empties the file `name` of the open folder `folder` and writes it.
int write_file_at(int folder, const char *name, const std::string &content);

} // namespace zfs
