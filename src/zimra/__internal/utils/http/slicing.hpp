// A lone large download over several connections (attempt.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "engine.hpp"

namespace zimra_http {

namespace py = pybind11;

// A lone large download over several connections: the first transfer's
// body ends at a cut, and slices fetch the rest at once, each into its
// place in the file. A connection that is through takes a share of what
// the slowest one has left (connections over one link rarely keep one pace).
// Until every part is in, the file is marked unfinished (slices.hpp).
// However the attempt ends, the transfers stop and the file keeps only the
// bytes that came in order from its start, unmarked, unless every part made
// it whole.
class Slicing {
public:
    struct Part {
        std::shared_ptr<Transfer> transfer;
        long long first = 0;
        long long last = 0;   // moves back when another connection takes the rest
        bool relieved = false; // through, and has taken a share of the slowest, or found none worth it
        bool cut = false;      // ends before its answer does: its connection closes
    };

    Slicing() = default;
    Slicing(const Slicing &) = delete;
    Slicing &operator=(const Slicing &) = delete;
    ~Slicing() { end(); }

    bool started() const { return marked_; }
    long long length() const { return length_; }
    // The parts after the first transfer's.
    std::size_t slice_count() const { return parts_.empty() ? 0 : parts_.size() - 1; }
    const std::shared_ptr<Transfer> &slice(std::size_t i) const { return parts_[i + 1].transfer; }

    enum class Start { sliced, alone, later };

    // Shares the body of `primary` (its status in `status`) with
    // DOWNLOAD_SLICES - 1 more connections. `alone` when it is not worth it
    // or cannot be done: the transfer goes on by itself. `later` while the
    // body's pace is still unknown: asked again at `decide_at` (now_seconds())
    // or at the next news, whichever comes first.
    Start begin(const std::shared_ptr<Transfer> &primary, const TransferStatus &status,
                const TransferSettings &settings, const AttemptPlan &plan, const std::function<void()> &news,
                py::handle loop, double &decide_at);

    // Every part through takes a share of what the part with the most left
    // still has to fetch, on its own connection when it is still open, so
    // that both end together: the share is worth its request only when the
    // slowest would still be at work once the share's first byte comes.
    // `parts` holds each part's status, the first transfer's first.
    void rebalance(const std::vector<const TransferStatus *> &parts);

    // A progress record for the whole file, at most once a record interval.
    std::optional<ProgressRecord> record(long long downloaded);

    // Stops every transfer; true when the whole file came. The file is then
    // unmarked; otherwise it is cut back to its bytes in order. Once only.
    bool end();

private:
    void add(long long first, long long last, const Transfer *beside = nullptr);

    bool marked_ = false;
    std::string path_;
    long long length_ = 0;
    long long least_share_ = 1;
    double new_connection_setup_ = 0;
    TransferSettings settings_;
    std::function<void()> news_;
    py::object loop_;
    std::vector<Part> parts_; // the first transfer's, then the slices, as they were made
    double last_record_time_ = 0;
    long long last_record_bytes_ = 0;
};

} // namespace zimra_http
