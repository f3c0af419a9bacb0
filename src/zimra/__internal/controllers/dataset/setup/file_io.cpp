/*
 * Counts usable processors, formats floats and splits file names in Python's manner, reads image
 * sizes from file headers, and copies or lists folder trees. TreeCopy works in stages: plan makes
 * the destination folders and records the files, copy_file copies one recorded file by its index,
 * and finish gives the folders their modes and times once the files are in. plan asks Confinement
 * about links and leaves out those that lead outside the root. Failures are an errno with the path
 * concerned.
 */
#include "file_io.hpp"

#include <zimra_runtime/posix.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zimra_dataset_setup {

// Counts the CPUs the calling thread may run on, which can be fewer than the machine has: pinned
// to 2 of 16 gives 2.
unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    // The affinity call fails when the kernel's mask is wider than cpu_set_t. hardware_concurrency
    // may answer 0 for unknown, hence the floor of one.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Gives the shortest digits that read back as the same double, laid out like Python's repr: plain
// for decimal exponents from -4 to 15, else with an exponent of at least two digits.
std::string float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    // Without a precision to_chars picks the fewest digits that read back exactly: 1234.5 becomes
    // 1.2345e+03. The longest double takes 24 characters, well within the buffer.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // "-d.ddde+XX": split into sign, digits and the exponent of the first digit.
    std::string sign;
    std::size_t at = 0;
    if (text[0] == '-') {
        sign = "-";
        at = 1;
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t i = at; i < e; ++i) {
        if (text[i] != '.') {
            digits += text[i];
        }
    }
    int exponent = std::stoi(text.substr(e + 1));
    // For 1.2345e+03 the digits are 12345, the exponent is 3 and the point falls after 4 digits.
    int point = exponent + 1; // digits before the decimal point
    int count = static_cast<int>(digits.size());
    if (point > -4 && point <= 16) {
        // 0.00012 has digits 12 and point -3: "0.", three zeros, then 12.
        if (point <= 0) {
            return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        }
        // 1500 has digits 15 and point 4, so two zeros and ".0" follow. Zero arrives as 0e+00 and
        // becomes 0.0, with its sign kept.
        if (point >= count) {
            return sign + digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
        }
        auto at = static_cast<size_t>(point);
        return sign + digits.substr(0, at) + "." + digits.substr(at);
    }
    std::string mantissa = digits.substr(0, 1);
    if (count > 1) {
        mantissa += "." + digits.substr(1);
    }
    int shown = std::abs(exponent);
    std::string exponent_text = std::to_string(shown);
    // to_string has dropped the padding: an exponent of -7 gives "7", which becomes "07" and ends
    // as e-07.
    if (exponent_text.size() < 2) {
        exponent_text = "0" + exponent_text;
    }
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exponent_text;
}

// Expects a bare name, since slashes are not looked at. Leading dots start no extension, so the
// loop wants some other character ahead of the last dot: ".profile" stays whole, "a.tar.gz" gives
// "a.tar".
std::string splitext_stem(const std::string &name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return name;
    }
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] != '.') {
            return name.substr(0, dot);
        }
    }
    return name;
}

// A dot at either end makes no suffix: ".x" and "x." come back whole with an empty suffix, where
// splitext_stem cuts "x." to "x". "a.tar.gz" gives "a.tar" and ".gz".
std::pair<std::string, std::string> pathlib_stem_suffix(const std::string &name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

// An empty folder adds no slash, which would turn a relative name into an absolute path.
std::string join_native(const std::string &folder, const std::string &name) {
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

namespace {

// Reads until `size` bytes or the end of the file, going on after interrupted
// calls; sets `got` to the bytes read and returns 0 or the failing errno.
int read_up_to(int fd, char *data, std::size_t size, std::size_t &got) {
    got = 0;
    while (got < size) {
        ssize_t count = ::read(fd, data + got, size - got);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // Coming back short with result 0 therefore means the end of the file, which
        // read_whole_file relies on.
        if (count == 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    return 0;
}

// Owns one descriptor and closes it at the end of the scope. Copying is barred because two owners
// would close the same number twice, perhaps after another open had been given it. -1 marks a
// failed open or a closed file and is left alone.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The error of close() matters for writes: it may be the first report of
    // a full disk.
    int close() {
        int result = ::close(fd);
        // Cleared even when close failed: Linux has freed the number by then, and a second close
        // could hit a file that another thread just opened.
        fd = -1;
        return result == 0 ? 0 : errno;
    }
};


// Copies the bytes of `in` into `out`: a reflink where the file system
// shares blocks, else the kernel's in-kernel copy, else plain reads and writes.
int copy_bytes(int in, int out, off_t size) {
    if (::ioctl(out, FICLONE, in) == 0) {
        return 0;
    }
    off_t left = size;
    bool kernel_copy = true;
    while (kernel_copy) {
        // Null offsets make the kernel use and move both file positions, so each turn goes on
        // where the last ended, by at most 1 GiB.
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Here the kernel refuses this kind of copy, so plain reads and writes may still work.
            // Other errors, such as a full disk, go back to the caller.
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                errno == EPERM) {
                kernel_copy = false;
                break;
            }
            return errno;
        }
        // The end of the source ends the copy, not its size at fstat, so bytes added meanwhile are
        // copied too.
        if (copied == 0) {
            return 0;
        }
        left -= copied;
    }
    (void)left;
    // The kernel copy may have moved both positions and written a part, so the plain copy rewinds
    // and empties the output first.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) < 0) {
        return errno;
    }
    char buffer[1 << 16];
    for (;;) {
        std::size_t got = 0;
        if (int error = read_up_to(in, buffer, sizeof(buffer), got)) {
            return error;
        }
        if (got == 0) {
            return 0;
        }
        if (int error = zrt::write_all(out, buffer, got)) {
            return error;
        }
    }
}

// errno is read at the call by default. Pass `error` where another call, such as closedir, has
// come between.
std::optional<CopyFailure> failure(const std::string &path, int error = errno) {
    return CopyFailure{error, path};
}

} // namespace

int read_whole_file(const std::string &path, std::string &content) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return errno;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        return errno;
    }
    content.clear();
    // The size is just a hint for the allocation; the loop below reads to the real end, also for
    // files that report 0.
    if (status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        std::size_t got = 0;
        if (int error = read_up_to(file.fd, buffer, sizeof(buffer), got)) {
            return error;
        }
        content.append(buffer, got);
        // A short read marks the end. A file of exactly 65536 bytes takes a second round that adds
        // nothing.
        if (got < sizeof(buffer)) {
            return 0;
        }
    }
}

int write_whole_file(const std::string &path, const std::string &content) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        return errno;
    }
    if (int error = zrt::write_all(file.fd, content.data(), content.size())) {
        return error;
    }
    return file.close();
}

// Links are followed, so a link to a file counts. A missing path or a failing stat gives false.
bool is_regular_file(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_folder(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {

// PNG and JPEG put the high byte first: 0x07 0x80 gives 1920. The caller must have checked that
// the bytes lie within what was read.
unsigned be16(const unsigned char *p) { return (unsigned(p[0]) << 8) | p[1]; }
unsigned long be32(const unsigned char *p) {
    // Widened before the shift, as an int shifted by 24 could run into its sign bit.
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | p[3];
}

// Of the markers from C0 to CF, C4 holds Huffman tables, C8 is reserved and CC sets up arithmetic
// coding; the others open a frame.
bool is_start_of_frame(unsigned marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

} // namespace

// Gives width and height, in that order. An empty result means that the size was not settled here,
// not that the image is broken.
std::optional<std::pair<long long, long long>> image_header_size(const std::string &path) {
    // Enough for the markers ahead of a JPEG's frame header in practice; a
    // header that does not fit is left to imagesize.
    constexpr std::size_t head_bytes = 1 << 16;
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return std::nullopt;
    }
    std::string head(head_bytes, '\0');
    std::size_t filled = 0;
    if (read_up_to(file.fd, head.data(), head.size(), filled) != 0) {
        return std::nullopt;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // IHDR must be the first chunk; its width and height start at bytes 16 and 20 and end at 24,
    // inside the 26 asked for.
    if (filled >= 26 && std::memcmp(bytes, png, 8) == 0) {
        if (std::memcmp(bytes + 12, "IHDR", 4) != 0) {
            return std::nullopt;
        }
        return std::make_pair(static_cast<long long>(be32(bytes + 16)),
                              static_cast<long long>(be32(bytes + 20)));
    }
    if (filled >= 10 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
        return std::nullopt;
    }
    if (filled < 2 || bytes[0] != 0xff || bytes[1] != 0xd8) {
        return std::nullopt;
    }
    // JPEG: the last frame header ahead of the scan. An APP1 segment may hold
    // an EXIF orientation that swaps the sides: imagesize decides those.
    std::optional<std::pair<long long, long long>> size;
    std::size_t position = 2;
    for (;;) {
        std::size_t marker_start = position;
        while (marker_start < filled && bytes[marker_start] != 0xff) {
            ++marker_start;
        }
        // A marker may be preceded by extra FF fill bytes: in FF FF FF C0 the cursor stops at C0.
        std::size_t cursor = marker_start + 1;
        while (cursor < filled && bytes[cursor] == 0xff) {
            ++cursor;
        }
        if (cursor >= filled) {
            return std::nullopt;
        }
        unsigned marker = bytes[cursor];
        position = cursor + 1;
        // At the end of the image or the start of the scan the search is over. `size` is still
        // empty if no frame header came by.
        if (marker == 0xd9 || marker == 0xda) {
            return size;
        }
        // These markers stand alone without a length field; reading one would take the following
        // bytes for a length.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            continue;
        }
        if (marker == 0xe1 || position + 2 > filled) {
            return std::nullopt;
        }
        unsigned segment = be16(bytes + position);
        // The length includes its own two bytes, so a smaller value is malformed and would leave
        // the next search inside the length field.
        if (segment < 2) {
            return std::nullopt;
        }
        if (is_start_of_frame(marker)) {
            if (position + 2 + 6 > filled || segment - 2 < 6) {
                return std::nullopt;
            }
            // The payload holds precision, height, width and component count: 08 04 38 07 80 03
            // means 1080 high and 1920 wide, so the pair is built from the later field first.
            const unsigned char *payload = bytes + position + 2;
            size = std::make_pair(static_cast<long long>(be16(payload + 3)),
                                  static_cast<long long>(be16(payload + 1)));
        }
        // Counted from the length field, this lands right behind the segment. If that is past the
        // bytes read, the next round finds no marker and returns empty.
        position = position + segment;
    }
}

// The root is resolved once so that it can be compared with the resolved link targets; if that
// fails it is kept as given.
Confinement::Confinement(const std::string &root) {
    char *resolved = ::realpath(root.c_str(), nullptr);
    root_ = resolved != nullptr ? resolved : root;
    std::free(resolved);
}

// Looks at the last part of the path alone, so callers must ask at each level on the way down, as
// plan_folder does.
bool Confinement::leads_outside(const std::string &path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return false;
    }
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return false; // a broken link carries nothing in
    }
    std::string target(resolved);
    std::free(resolved);
    // Everything lies under "/", and the prefix built below would be "//", which no resolved path
    // starts with.
    if (root_ == "/") {
        return false;
    }
    // The slash belongs to the comparison: with root /data/in, /data/in/a is inside but
    // /data/input is not.
    return !(target == root_ || target.compare(0, root_.size() + 1, root_ + "/") == 0);
}

// Starts afresh, so indexes from an earlier plan no longer hold. left_out concerns names directly
// in `source`; plan_folder passes none on to deeper levels.
std::optional<CopyFailure> TreeCopy::plan(const std::string &source, const std::string &destination,
                                          const std::unordered_set<std::string> &left_out,
                                          const Confinement &confinement,
                                          std::vector<std::string> &notices) {
    files_.clear();
    folders_.clear();
    return plan_folder(source, destination, &left_out, confinement, notices);
}

std::optional<CopyFailure> TreeCopy::plan_folder(const std::string &source,
                                                 const std::string &destination,
                                                 const std::unordered_set<std::string> *left_out,
                                                 const Confinement &confinement,
                                                 std::vector<std::string> &notices) {
    DIR *folder = ::opendir(source.c_str());
    if (folder == nullptr) {
        return failure(source);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call and saved before closedir can change it.
    errno = 0;
    while (dirent *entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    int listing_error = errno;
    ::closedir(folder);
    if (listing_error != 0) {
        return failure(source, listing_error);
    }
    // Made while planning, so that copy_file can later run for the files in whatever order. An
    // existing folder is refused with EEXIST.
    if (::mkdir(destination.c_str(), 0777) != 0) {
        return failure(destination);
    }
    // A folder is recorded before those inside it, an order that finish relies on.
    folders_.emplace_back(source, destination);
    for (const std::string &name : names) {
        if (left_out != nullptr && left_out->count(name) != 0) {
            continue;
        }
        std::string from = join_native(source, name);
        std::string to = join_native(destination, name);
        if (confinement.leads_outside(from)) {
            notices.push_back(from + " leads outside the input folder: skipped");
            continue;
        }
        struct stat status {};
        // stat follows links, so a linked file is copied as its content. A broken link passes
        // leads_outside, fails here with ENOENT and ends the plan.
        if (::stat(from.c_str(), &status) != 0) {
            return failure(from);
        }
        if (S_ISDIR(status.st_mode)) {
            if (auto failed = plan_folder(from, to, nullptr, confinement, notices)) {
                return failed;
            }
        } else if (S_ISREG(status.st_mode)) {
            files_.emplace_back(std::move(from), std::move(to));
        } else {
            // Pipes, sockets and devices are not copied as files.
            return failure(from, EINVAL);
        }
    }
    return std::nullopt;
}

// Takes an index from the last plan and changes no member. O_EXCL makes a second copy of the same
// index fail with EEXIST.
std::optional<CopyFailure> TreeCopy::copy_file(std::size_t index) const {
    const auto &[from, to] = files_[index];
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        return failure(from);
    }
    struct stat status {};
    if (::fstat(in.fd, &status) != 0) {
        return failure(from);
    }
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd < 0) {
        return failure(to);
    }
    if (int error = copy_bytes(in.fd, out.fd, status.st_size)) {
        return failure(to, error);
    }
    // Times come after the last write, which would move them. The mode is set by hand because the
    // open asked for 0666 less the umask.
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(out.fd, times) != 0 || ::fchmod(out.fd, status.st_mode & 07777) != 0) {
        return failure(to);
    }
    if (int error = out.close()) {
        return failure(to, error);
    }
    return std::nullopt;
}

std::optional<CopyFailure> TreeCopy::finish() const {
    // Backwards means inner folders first: a parent that gets a mode without search permission
    // would bar the way to those inside. It must run after the copies, as each new file moves its
    // folder's modification time.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        struct stat status {};
        if (::stat(it->first.c_str(), &status) != 0) {
            return failure(it->first);
        }
        struct timespec times[2] = {status.st_atim, status.st_mtim};
        if (::utimensat(AT_FDCWD, it->second.c_str(), times, 0) != 0 ||
            ::chmod(it->second.c_str(), status.st_mode & 07777) != 0) {
            return failure(it->second);
        }
    }
    return std::nullopt;
}

namespace {

// Adds a folder's own names before those of its subfolders: a folder a holding x, next to a file
// b, gives a, b, then a/x. Names keep the order readdir gives.
std::optional<CopyFailure> walk_folder(const std::string &folder, const std::string &relative,
                                       std::vector<WalkEntry> &entries, bool is_root) {
    DIR *stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        // As pathlib does: a folder that cannot be read below the root adds
        // nothing; the root itself must be readable.
        if (!is_root && errno == EACCES) {
            return std::nullopt;
        }
        return failure(folder);
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name, entry->d_type);
        }
        errno = 0;
    }
    int listing_error = errno;
    ::closedir(stream);
    if (listing_error != 0) {
        return failure(folder, listing_error);
    }
    for (const auto &[name, type] : names) {
        entries.push_back({join_native(folder, name),
                           relative.empty() ? name : relative + "/" + name, name});
    }
    for (const auto &[name, type] : names) {
        std::string path = join_native(folder, name);
        struct stat status {};
        // lstat does not follow links, so a link back to a parent cannot make the walk endless. An
        // entry that has vanished since stays listed but is not entered.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            continue; // files, and links (to folders too) are not entered
        }
        if (auto failed = walk_folder(path, relative.empty() ? name : relative + "/" + name,
                                      entries, false)) {
            return failed;
        }
    }
    return std::nullopt;
}

} // namespace

// Adds to `entries` without clearing them; after a failure, what was found so far is still there.
std::optional<CopyFailure> walk_tree(const std::string &root, std::vector<WalkEntry> &entries) {
    return walk_folder(root, "", entries, true);
}

} // namespace zimra_dataset_setup
