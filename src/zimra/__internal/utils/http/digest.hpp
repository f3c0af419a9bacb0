// MD5 digests of downloaded files, with OpenSSL's libcrypto. A body is hashed
// by the thread that writes it, as it is written: the bytes are at hand, and
// no second pass over the file, nor a hand-off, follows the transfer. Only a
// body appended to stored bytes needs the file read again (file_md5).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zimra_http {

class Md5 {
public:
    Md5(); // throws std::runtime_error when libcrypto cannot start a digest
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    ~Md5();

    void update(const char *data, std::size_t size);
    // The digest in lower-case hex; the object is spent.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// The digest of the file at `path` (native bytes), or the errno of the read
// that failed. No Python: runs on any thread.
struct FileMd5 {
    std::string hex;
    int error_number = 0;
};
FileMd5 file_md5(const std::string &path);

// `text` as an MD5 digest in lower-case hex, or nothing when it is not 32
// hexadecimal digits.
std::optional<std::string> md5_text(std::string text);

} // namespace zimra_http
