#include "slicing.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "download.hpp"
#include "slices.hpp"

#include <zimra_runtime/lookup.hpp>

namespace zimra_http {

namespace {

// The longest a lone large download's body runs before its pace decides
// whether, and where, further connections share it (Slicing::begin()).
constexpr double pace_sample_seconds = 0.010;

} // namespace

Slicing::Start Slicing::begin(const std::shared_ptr<Transfer> &primary, const TransferStatus &status,
                              const TransferSettings &settings, const AttemptPlan &plan,
                              const std::function<void()> &news, py::handle loop, double &decide_at) {
    const SliceOffer &offer = *status.offer;
    long long length = offer.length;
    long long smallest = zrt::global("SLICED_DOWNLOAD_SIZE").cast<long long>();
    long long count = zrt::global("DOWNLOAD_SLICES").cast<long long>();
    if (count < 2 || length < std::max(smallest, count) ||
        (plan.known_size && *plan.known_size != length)) {
        return Start::alone;
    }
    // What a new connection costs before its first byte, as the first
    // one paid it. Its slice begins that much later, while the first
    // transfer goes on: over a long link a file of a few dozen
    // megabytes is nearly all in by then, and cutting the first
    // transfer short would leave it waiting for the others. So the
    // body's pace is taken first: over as long as a connection takes,
    // 10 ms at most (a short wait beside what a slice waits anyway; its
    // first milliseconds are slower than the rest over TLS), and
    // while none of the body has come, until some does or a
    // connection's time has passed.
    double setup = status.setup_seconds;
    double now = now_seconds();
    double head = status.head_time > 0 ? status.head_time : now;
    double sample = std::min(setup, pace_sample_seconds);
    if (now - head < sample || (status.written == 0 && now - head < setup)) {
        decide_at = now - head < sample ? head + sample : now + sample;
        return Start::later;
    }
    double rate = static_cast<double>(status.written) / std::max(now - head, 1e-6);
    // Where the first transfer will be when the slices' first bytes come;
    // the rest is shared equally from there.
    long long reach = std::min(length, status.written + static_cast<long long>(rate * setup));
    // Marked before it has a hole; unmarked again if no slice starts.
    path_ = plan.path;
    if (!mark_unfinished(path_)) {
        return Start::alone;
    }
    // Slices are worth their connections while a quarter is left.
    long long cut = primary->cut_at(reach + (length - reach) / count, length - length / 4);
    if (cut < 0) {
        clear_unfinished(path_);
        return Start::alone;
    }
    marked_ = true;
    length_ = length;
    settings_ = settings;
    settings_.url = status.effective_url;
    settings_.if_range = offer.validator;
    settings_.may_slice = false;
    settings_.digest = false;
    news_ = news;
    loop_ = py::reinterpret_borrow<py::object>(loop);
    new_connection_setup_ = setup;
    // A share not worth a request: near the end, a request's round trip
    // (and a new connection's handshakes) costs more than the share saves.
    least_share_ = std::max<long long>(1, length / (8 * count));
    parts_.push_back(Part{primary, 0, cut - 1, false, true});
    long long rest = length - cut;
    long long pieces = count - 1;
    for (long long i = 0; i < pieces; ++i) {
        add(cut + rest * i / pieces, cut + rest * (i + 1) / pieces - 1);
    }
    wake_transfer_threads();
    // Timed from about the end of the first answer's head, as its own
    // records would be, over the whole file (a fresh one).
    last_record_time_ = now_seconds();
    last_record_bytes_ = 0;
    return Start::sliced;
}

// Every part through takes a share of what the part with the most left
// still has to fetch, on its own connection when it is still open, so
// that both end together: the share is worth its request only when the
// slowest would still be at work once the share's first byte comes.
// `parts` holds each part's status, the first transfer's first.
void Slicing::rebalance(const std::vector<const TransferStatus *> &parts) {
    double now = now_seconds();
    bool added = false;
    for (std::size_t i = 0; i < parts_.size() && i < parts.size(); ++i) {
        if (!parts[i]->done || parts_[i].relieved) {
            continue;
        }
        std::size_t slowest = parts_.size();
        long long most = 0;
        for (std::size_t j = 0; j < parts_.size() && j < parts.size(); ++j) {
            long long left = parts_[j].last - parts_[j].first + 1 - parts[j]->written;
            if (!parts[j]->done && left > most) {
                most = left;
                slowest = j;
            }
        }
        if (slowest == parts_.size() || most < 2 * least_share_) {
            parts_[i].relieved = true;
            continue;
        }
        // A part that ran to the end of its answer keeps its connection:
        // the next request costs a round trip. Otherwise a new
        // connection's handshakes come first.
        bool reuse = !parts_[i].cut && parts[i]->request_round_trip > 0;
        double setup = reuse ? parts[i]->request_round_trip : new_connection_setup_;
        const TransferStatus &slow = *parts[slowest];
        long long share = most / 2; // still connecting: its rate is not known
        if (slow.head_time > 0 && now > slow.head_time) {
            double rate = static_cast<double>(slow.written) / (now - slow.head_time);
            share = static_cast<long long>((static_cast<double>(most) - setup * rate) / 2);
        }
        if (share < least_share_) {
            parts_[i].relieved = true;
            continue;
        }
        Part &part = parts_[slowest];
        long long span = part.last - part.first + 1;
        long long cut = part.transfer->cut_at(parts[slowest]->written + most - share, span - least_share_);
        if (cut < 0) {
            continue; // not answered yet: again at the next news (its answer brings some)
        }
        parts_[i].relieved = true;
        part.cut = true;
        long long last = part.last;
        part.last = part.first + cut - 1;
        add(part.first + cut, last, reuse ? parts_[i].transfer.get() : nullptr);
        added = true;
    }
    if (added) {
        wake_transfer_threads();
    }
}

// A progress record for the whole file, at most once a record interval.
std::optional<ProgressRecord> Slicing::record(long long downloaded) {
    double now = now_seconds();
    if (now - last_record_time_ < status_update_interval) {
        return std::nullopt;
    }
    // As a single transfer's records count it: the bytes since the last
    // record, over the interval.
    auto rate = static_cast<long long>(static_cast<double>(downloaded - last_record_bytes_) /
                                       status_update_interval);
    last_record_time_ = now;
    last_record_bytes_ = downloaded;
    return ProgressRecord{length_, downloaded, rate};
}

// Stops every transfer; true when the whole file came. The file is then
// unmarked; otherwise it is cut back to its bytes in order. Once only.
bool Slicing::end() {
    if (!marked_) {
        return false;
    }
    marked_ = false;
    for (const Part &part : parts_) {
        part.transfer->stop();
    }
    std::vector<const Part *> in_order;
    for (const Part &part : parts_) {
        in_order.push_back(&part);
    }
    std::sort(in_order.begin(), in_order.end(), [](const Part *a, const Part *b) { return a->first < b->first; });
    long long prefix = 0;
    for (const Part *part : in_order) {
        if (part->first != prefix) {
            break;
        }
        long long got = std::min(part->transfer->on_disk(), part->last - part->first + 1);
        prefix += got;
        if (got != part->last - part->first + 1) {
            break;
        }
    }
    if (prefix == length_) {
        clear_unfinished(path_);
        return true;
    }
    keep_prefix(path_, prefix);
    return false;
}

void Slicing::add(long long first, long long last, const Transfer *beside) {
    TransferSettings slice = settings_;
    slice.range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    AttemptPlan plan;
    plan.path = path_;
    plan.slice = SliceSpan{first, last, length_};
    auto transfer = std::make_shared<Transfer>(std::move(slice), std::move(plan), Transfer::Place::thread, news_);
    parts_.push_back(Part{transfer, first, last});
    Transfer::start(transfer, loop_, beside);
}

} // namespace zimra_http
