// What both places of transfers (the loop's driver, a transfer thread) keep
// about their multi handle: the transfers waiting for a place, the active
// ones, and the steps that end them. The owner calls it from the one thread
// that drives the handle.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include "engine.hpp"

namespace zimra_http {

// How many transfers may hold a connection (and a file) at once, across the
// places.
std::size_t active_limit();

class MultiBook {
public:
    // At most `limit` transfers hold a connection (and a file) at once;
    // `retired` runs after each transfer the book ends.
    explicit MultiBook(std::size_t limit, std::function<void()> retired = nullptr)
        : limit_(limit), retired_(std::move(retired)) {}

    void attach(CURLM *multi) { multi_ = multi; }

    void queue(std::shared_ptr<Transfer> transfer) { waiting_.push_back(std::move(transfer)); }
    // Waiting transfers take the free places.
    void start_waiting();
    // Ends the transfers libcurl has finished; true when there were some.
    bool take_finished();

    enum class Dropped { none, active, waiting };
    // Ends a transfer with `curl_code`, active or still waiting.
    Dropped drop(Transfer *transfer, int curl_code);

    // Ends the transfers that have waited too long for their next byte;
    // true when there were some.
    bool expire_stalled(double now);
    // When the next active transfer stalls, at most a second from `now`.
    double next_deadline(double now) const;

    std::size_t limit() const { return limit_; }
    bool has_waiting() const { return !waiting_.empty(); }
    bool has_room() const { return active_.size() < limit_; }
    bool idle() const { return active_.empty(); }
    bool is_active(Transfer *transfer) const { return active_.count(transfer) != 0; }

private:
    void retire(Transfer &transfer, int curl_code);

    const std::size_t limit_;
    const std::function<void()> retired_;
    CURLM *multi_ = nullptr;
    std::deque<std::shared_ptr<Transfer>> waiting_;
    std::unordered_map<Transfer *, std::shared_ptr<Transfer>> active_;
};

} // namespace zimra_http
