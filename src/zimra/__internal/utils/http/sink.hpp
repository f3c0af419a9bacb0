// The file a transfer's body goes into: opened once the response is judged,
// written in order, hashed as it is written (every byte once, by the thread
// that writes it), closed with its size on disk and its digest. No Python:
// the loop's thread, a transfer thread or a worker uses it, one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "digest.hpp"

namespace zimra_http {

class FileSink {
public:
    FileSink() = default;
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;
    ~FileSink();

    // Opens `path` for the body: appended to what is stored, or replacing
    // it (and the mark of an unfinished sliced download with it). Returns 0
    // or the errno of the open.
    int open(const std::string &path, bool append);
    // Opens `path` for one slice of a body, its `length` bytes written from
    // byte `offset` on; the rest of the file stays as it is.
    int open_at(const std::string &path, long long offset, long long length);
    bool is_open() const { return fd_ >= 0; }

    // Hashes what is written from now on (MD5). Throws std::runtime_error
    // when libcrypto cannot start a digest.
    void start_digest();

    // Writes every byte, then hashes them. Returns 0 or the errno of the
    // write that failed.
    int write(const char *data, std::size_t size);

    struct Closed {
        long long size = -1;  // the file's size on disk; -1 when it was not open
        int close_error = 0;  // errno of closing: the first news of a full disk
        std::string digest;   // lower-case hex, when a digest was started
    };
    Closed close();

    // Bytes written since the file was opened: on disk, in order from the
    // first. Read by any thread.
    long long written() const { return written_.load(std::memory_order_acquire); }

private:
    int fd_ = -1;
    std::atomic<long long> written_{0};
    std::unique_ptr<Md5> md5_;
};

} // namespace zimra_http
