// What a download's response means for the file on disk. Pure logic: the
// transfer engine feeds it the status line and headers it received.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimra_http {

struct ResponseHead {
    int status = 0;
    bool status_line_ok = false;
    bool ended = false; // the blank line that closes the head has come
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    // The first value of a header, or nullptr.
    const std::string *get(std::string_view name) const;
    // Takes one raw header line as the server sent it: a status line starts a
    // new head, "name: value" adds a header, a blank line ends the head.
    void take_line(std::string_view line);
};

// One slice of a file fetched over several connections: bytes first..last
// of a file of `total` bytes, written at their place in the file.
struct SliceSpan {
    long long first = 0;
    long long last = 0;
    long long total = 0;
};

// The file side of one attempt.
struct AttemptPlan {
    std::string path;
    bool resumed = false;
    long long stored = 0; // bytes on disk when resumed
    std::optional<long long> known_size;
    std::optional<SliceSpan> slice; // set: the transfer fetches this slice alone
};

// What the status and headers of a response mean for the file.
struct Verdict {
    enum Kind { Write, Restart, Complete, Fail } kind = Fail;
    bool append = false;
    long long stored = 0;       // bytes kept from the file on disk
    long long required = 0;     // size the file must reach
    long long body_length = -1; // bytes the body must hold exactly (a range), -1: unknown
    std::string reason;
};

// A fresh attempt takes only 200. A resumed one appends a 206 whose
// Content-Range continues the stored bytes up to the end of the file, starts
// over on 200 (the whole file came) or on a range that does not continue the
// stored bytes, and reads 416 as "the stored file is complete" only when the
// stored size is exactly the known size. Conflicting or malformed lengths and
// malformed status lines fail the attempt. The length of a body with a
// content encoding is not the file's size. A slice takes only a 206 of
// exactly its bytes of a file of its total size.
Verdict judge(const AttemptPlan &plan, const ResponseHead &head);

// A fresh whole-file answer that further connections may share: its length,
// the validator that ties a range request to this version of the file (a
// strong ETag, else Last-Modified). None unless the server takes ranges.
struct SliceOffer {
    long long length = 0;
    std::string validator;
};
std::optional<SliceOffer> slice_offer(const ResponseHead &head);

// The bytes the head says its body holds (its Content-Length, as judge()
// reads it), or -1: none, an unreadable one, or an encoded body.
long long announced_length(const ResponseHead &head);

// An HTTP answer that is not what was asked for: a client error is the same
// the next time (RFC 9110 section 15.5), except a request timeout (408) and
// too many requests (429); server errors and anything else may pass.
constexpr bool status_is_permanent(long status) {
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// errno values of a file system that will never take the name: too long,
// a folder where a file should be (or the other way round), a name it
// cannot represent. No later attempt writes such a destination.
constexpr bool name_refused_by_file_system(int error_number) {
    return error_number == ENAMETOOLONG || error_number == EISDIR || error_number == ENOTDIR ||
           error_number == EINVAL || error_number == EILSEQ;
}

// "HTTP/1.1 200 OK" -> 200; false for anything that is not a status line.
bool parse_status_line(std::string_view line, int &status);

// Helpers of header parsing.
std::string lower(std::string_view text);
std::string_view trim(std::string_view text);
bool parse_decimal(std::string_view text, unsigned long long &value);

} // namespace zimra_http
