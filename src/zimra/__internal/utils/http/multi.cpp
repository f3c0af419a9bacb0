#include "multi.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace zimra_http {

// How many transfers may hold a connection (and a file) at once. Callers may
// have hundreds of downloads in flight; the rest wait here, holding no file
// descriptor, so the process stays well below its descriptor limit.
std::size_t active_limit() {
    constexpr std::size_t most = 128;
    ::rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return most;
    }
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 8, 4, most);
}

// The owner hears of the retirement first: a transfer thread then no longer
// counts it as its load by the time the attempt hears of the end, so the
// attempt's next download comes back to that thread and its connections.
void MultiBook::retire(Transfer &transfer, int curl_code) {
    if (retired_) {
        retired_();
    }
    transfer.finish(curl_code);
}

void MultiBook::start_waiting() {
    while (active_.size() < limit_ && !waiting_.empty()) {
        std::shared_ptr<Transfer> transfer = std::move(waiting_.front());
        waiting_.pop_front();
        auto *handle = static_cast<CURL *>(transfer->open_handle());
        if (handle == nullptr || curl_multi_add_handle(multi_, handle) != CURLM_OK) {
            retire(*transfer, CURLE_FAILED_INIT);
            continue;
        }
        Transfer *key = transfer.get();
        active_.emplace(key, std::move(transfer));
    }
}

bool MultiBook::take_finished() {
    bool finished = false;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL *handle = message->easy_handle;
        CURLcode code = message->data.result;
        Transfer *transfer = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &transfer);
        curl_multi_remove_handle(multi_, handle);
        if (auto found = active_.find(transfer); found != active_.end()) {
            std::shared_ptr<Transfer> held = std::move(found->second);
            active_.erase(found);
            retire(*held, code);
        }
        finished = true;
    }
    return finished;
}

MultiBook::Dropped MultiBook::drop(Transfer *transfer, int curl_code) {
    if (auto found = active_.find(transfer); found != active_.end()) {
        std::shared_ptr<Transfer> held = std::move(found->second);
        active_.erase(found);
        curl_multi_remove_handle(multi_, static_cast<CURL *>(transfer->handle()));
        retire(*held, curl_code);
        return Dropped::active;
    }
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                [transfer](const std::shared_ptr<Transfer> &t) { return t.get() == transfer; });
    if (waiting != waiting_.end()) {
        std::shared_ptr<Transfer> held = std::move(*waiting);
        waiting_.erase(waiting);
        retire(*held, curl_code);
        return Dropped::waiting;
    }
    return Dropped::none;
}

bool MultiBook::expire_stalled(double now) {
    std::vector<std::shared_ptr<Transfer>> stalled;
    for (const auto &[key, transfer] : active_) {
        if (transfer->deadline() <= now) {
            stalled.push_back(transfer);
        }
    }
    for (auto &transfer : stalled) {
        curl_multi_remove_handle(multi_, static_cast<CURL *>(transfer->handle()));
        active_.erase(transfer.get());
        if (retired_) {
            retired_();
        }
        transfer->time_out();
    }
    return !stalled.empty();
}

double MultiBook::next_deadline(double now) const {
    double next = now + 1;
    for (const auto &[key, transfer] : active_) {
        next = std::min(next, transfer->deadline());
    }
    return next;
}

} // namespace zimra_http
