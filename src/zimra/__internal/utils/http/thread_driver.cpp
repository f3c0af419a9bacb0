/*
 * Spreads transfers over a small set of libcurl threads and runs each thread's loop. least_busy()
 * starts the set on first use and picks one. Other threads then only append to a driver's three
 * lists under its mutex_, and run() swaps the lists out and applies them to the multi handle on
 * its own thread. add() leaves a sleeping thread asleep until wake_sleepers(), while remove() and
 * resume() wake it themselves.
 */
#include "thread_driver.hpp"

#include <zimra_runtime/per_process.hpp>
#include <zimra_runtime/posix.hpp>
#include <zimra_runtime/service.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace zimra_http {

namespace {

// How many transfer threads the process runs: many small files cost libcurl,
// the kernel's sockets and file creation, and the digest of each body more
// than one core gives, while the loop's thread runs the callers' code.
unsigned transfer_thread_count() { return std::clamp(zrt::usable_cpus() / 2, 1u, 4u); }

} // namespace

ThreadDriver &ThreadDriver::least_busy() {
    std::lock_guard lock(threads_mutex());
    std::vector<ThreadDriver *> &all = threads();
    if (all.empty()) {
        // Half the usable CPUs, kept between 1 and 4: 1 CPU gives 1 thread, 6 give 3, 16 give 4.
        unsigned count = transfer_thread_count();
        for (unsigned i = 0; i < count; ++i) {
            all.push_back(new ThreadDriver(thread_limit(count))); // lives as long as the process
        }
    }
    // Ties go to the first: a light user keeps reusing one thread's
    // connections.
    ThreadDriver *best = all.front();
    for (ThreadDriver *driver : all) {
        // Relaxed reads suffice: the count only steers the choice, and a slightly stale one costs
        // no more than a less even spread.
        if (driver->load_.load(std::memory_order_relaxed) < best->load_.load(std::memory_order_relaxed)) {
            best = driver;
        }
    }
    return *best;
}

void ThreadDriver::add(std::shared_ptr<Transfer> transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    arriving_.push_back(std::move(transfer));
}

std::size_t ThreadDriver::places() {
    std::lock_guard lock(threads_mutex());
    const std::vector<ThreadDriver *> &all = threads();
    // Asking for the number starts no threads: this is the total the set would have, by the same
    // arithmetic as least_busy().
    if (all.empty()) {
        unsigned count = transfer_thread_count();
        return count * thread_limit(count);
    }
    std::size_t total = 0;
    for (const ThreadDriver *driver : all) {
        total += driver->book_.limit();
    }
    return total;
}

void ThreadDriver::wake_sleepers() {
    std::lock_guard lock(threads_mutex());
    for (ThreadDriver *driver : threads()) {
        // Lock order: the registry's mutex first, then a driver's.
        std::lock_guard lock(driver->mutex_);
        if (!driver->arriving_.empty()) {
            driver->wake_locked();
        }
    }
}

void ThreadDriver::remove(std::shared_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    leaving_.push_back(std::move(transfer));
    wake_locked();
}

void ThreadDriver::resume(std::shared_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    resuming_.push_back(std::move(transfer));
    wake_locked();
}

ThreadDriver::Registry &ThreadDriver::registry() {
    static auto *registries = new zrt::PerProcess<Registry>();
    return registries->get([] { return new Registry(); });
}

// The budget is divided rounding down, but gives each thread at least 1: 100 over 3 threads is 33
// each.
std::size_t ThreadDriver::thread_limit(unsigned count) { return std::max<std::size_t>(1, active_limit() / count); }

ThreadDriver::ThreadDriver(std::size_t limit)
    : book_(limit, [this] { load_.fetch_sub(1, std::memory_order_relaxed); }) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        throw std::runtime_error("libcurl could not start");
    }
    book_.attach(multi_);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(limit));
    // multi_ and book_ must be ready before this line, since run() uses both from the new thread.
    zrt::ServiceThread::start("zimra-transfer", [this](const zrt::ServiceThread &self) { run(self); },
                              [this] { curl_multi_wakeup(multi_); });
}

void ThreadDriver::wake_locked() {
    // Clearing asleep_ here lets one wake-up serve all newcomers until the thread next sleeps.
    if (asleep_) {
        asleep_ = false;
        curl_multi_wakeup(multi_);
    }
}

void ThreadDriver::run(const zrt::ServiceThread &self) {
    std::vector<std::shared_ptr<Transfer>> arriving, leaving, resuming;
    int wait_ms = 0;
    while (!self.stopping()) {
        bool sleep = false;
        {
            // The lists are checked and asleep_ is set under one lock, so a newcomer is either
            // swapped out here or finds asleep_ true. The lock must not be held while transfers
            // are handled below: Transfer::drain() calls resume() holding the transfer's own
            // mutex, which the body callback also takes, and the two threads would block each
            // other.
            std::lock_guard lock(mutex_);
            std::swap(arriving, arriving_);
            std::swap(leaving, leaving_);
            std::swap(resuming, resuming_);
            // Nothing new: the thread sleeps, and a newcomer wakes it.
            sleep = arriving.empty() && leaving.empty() && resuming.empty() && wait_ms > 0;
            asleep_ = sleep;
        }
        if (sleep) {
            // A wake-up sent after the lock was released but before this call is not lost: libcurl
            // makes the next poll return at once.
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
            std::lock_guard lock(mutex_);
            asleep_ = false;
        }
        for (auto &transfer : arriving) {
            book_.queue(std::move(transfer));
        }
        arriving.clear();
        // Comes after the arrivals, so a transfer added and removed between two rounds is already
        // in the book when it is dropped.
        for (auto &transfer : leaving) {
            // A transfer stopped by the loop.
            book_.drop(transfer.get(), CURLE_ABORTED_BY_CALLBACK);
        }
        leaving.clear();
        for (auto &transfer : resuming) {
            // The transfer may have ended since it asked to go on, and its handle is then
            // released.
            if (book_.is_active(transfer.get())) {
                curl_easy_pause(static_cast<CURL *>(transfer->handle()), CURLPAUSE_CONT);
            }
        }
        resuming.clear();
        book_.start_waiting();

        int running = 0;
        curl_multi_perform(multi_, &running);
        // The callbacks inside curl_multi_perform() fill a thread_local list, so it has to be
        // emptied on this same thread.
        write_gathered_bodies();
        bool finished = book_.take_finished();
        double now = now_seconds();
        book_.expire_stalled(now);
        // Rounded up, so the poll does not end just short of the deadline: 12.3 ms becomes 13. A
        // deadline already past gives 1, because 0 means a round without sleep.
        wait_ms = std::max(1, static_cast<int>(std::ceil((book_.next_deadline(now) - now) * 1000)));
        if (finished && book_.has_waiting()) {
            wait_ms = 0; // the freed places go to waiting transfers at once
        }
    }
}

void wake_transfer_threads() { ThreadDriver::wake_sleepers(); }

std::size_t transfer_thread_places() { return ThreadDriver::places(); }

} // namespace zimra_http
