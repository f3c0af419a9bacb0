// What a download's response means for the file on disk, shared by both
// download engines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimra_http {

struct ResponseHead {
    int status = 0;
    bool http11 = false;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    // The first value of a header, or nullptr.
    const std::string *get(std::string_view name) const;
};

// The file side of one attempt.
struct AttemptPlan {
    std::string path;
    bool resumed = false;
    long long stored = 0; // bytes on disk when resumed
    std::optional<long long> known_size;
};

// What the status and headers of a response mean for the file.
struct Verdict {
    enum Kind { Write, Restart, Complete, Fail } kind = Fail;
    bool append = false;
    long long stored = 0;   // bytes kept from the file on disk
    long long required = 0; // size the file must reach
    std::string reason;
};

// A fresh attempt takes only 2xx. A resumed one appends a 206 that continues
// the stored bytes, starts over on 200 (the whole file came), and reads 416 as
// "the stored file is complete" only when it has the known size. Throws
// std::runtime_error for a "content-length" that is not an integer.
Verdict judge(const AttemptPlan &plan, const ResponseHead &head);

// A redirect that says where to go.
bool is_redirect(const ResponseHead &head);
// The body comes with a content encoding that would have to be undone.
bool needs_decoding(const ResponseHead &head);

// Helpers of header parsing.
std::string lower(std::string_view text);
std::string_view trim(std::string_view text);
bool parse_decimal(std::string_view text, unsigned long long &value);

} // namespace zimra_http
