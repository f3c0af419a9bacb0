// Keeps the files a batch writes from piling up unwritten in the kernel's
// cache.
//
// The kernel keeps new small files dirty in memory until the dirty pages
// pass its background threshold (a tenth of the memory: hundreds of
// thousands of one-page files). Its flusher then moves every dirty inode of
// the file system from one list to another in a single step, under a
// spinlock and without yielding the processor: 60 to 90 ms for 400,000
// files. A thread woken on that processor meanwhile (an event loop's, which
// only wanted to run for a moment) waits for the whole step. A flush of the
// file system every `every` new files keeps those lists short; the writers
// go on while a flush runs and only wait once twice that many files are
// unflushed.
//
//   auto pacer = zrt::WritebackPacer::for_file_system_of(folder);
//   batch = std::make_shared<zrt::Batch>(n, [&](std::size_t i) {
//       pacer->count(write_files(i));
//       pacer->keep_pace(*batch);
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "batch.hpp"
#include "posix.hpp"
#include <zimra_fs/descriptors.hpp>
#include "service.hpp"

namespace zrt {

class WritebackPacer {
public:
    using Flush = std::function<void()>;
    // At most about twice this many dirty files: the kernel's step stays
    // near 25 ms (400,000 took 60 to 90). Fewer flushes cost less time:
    // each one also commits the file system's journal.
    static constexpr std::size_t default_every = 65536;

    // `flush` runs on a thread of the pacer's own, once `every` files have
    // been counted since the last one began.
    WritebackPacer(std::size_t every, Flush flush) : state_(std::make_shared<State>(every, std::move(flush))) {}

    // Flushes the file system that holds `folder` (syncfs). A folder that
    // can't be opened paces nothing: the writes into it fail on their own.
    static std::shared_ptr<WritebackPacer> for_file_system_of(const std::string &folder,
                                                              std::size_t every = default_every) {
        auto held = std::make_shared<zfs::Fd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!held->valid()) {
            return std::make_shared<WritebackPacer>(every, nullptr);
        }
        // Writeback errors are not the pacer's to report: the files are
        // written as they would be without it, and the kernel keeps such an
        // error for whoever syncs them.
        return std::make_shared<WritebackPacer>(every, [held] { ::syncfs(held->get()); });
    }

    WritebackPacer(const WritebackPacer &) = delete;
    WritebackPacer &operator=(const WritebackPacer &) = delete;

    // The flush under way, if any, is not waited for: it ends on its own
    // thread, which then ends.
    ~WritebackPacer() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closing = true;
        }
        state_->flusher_wake.notify_all();
        state_->writers_wake.notify_all();
    }

    // `files` more files written.
    void count(std::size_t files) {
        State &s = *state_;
        std::lock_guard lock(s.mutex);
        s.written += files;
        if (s.written - s.begun < s.every || !s.flush || s.closing) {
            return;
        }
        if (!s.started) {
            s.started = true;
            try {
                std::weak_ptr<State> woken = state_;
                ServiceThread::start(
                    "zimra-writeback", [state = state_](const ServiceThread &self) { flush_when_due(*state, self); },
                    [woken] {
                        if (auto state = woken.lock()) {
                            std::lock_guard lock(state->mutex);
                            state->flusher_wake.notify_all();
                        }
                    });
                s.flushing = true;
            } catch (const std::system_error &) {
                return; // no thread to spare: unpaced, as before
            }
        }
        s.flusher_wake.notify_one();
    }

    // Blocks a worker of `batch` while twice `every` files are unflushed,
    // until a flush ends, the batch stops or the pacer closes.
    void keep_pace(const Batch &batch) {
        State &s = *state_;
        std::unique_lock lock(s.mutex);
        while (s.flushing && !s.closing && s.written - s.flushed > 2 * s.every && !batch.stopped()) {
            // Batch::stop() rings no bell: looked at every few milliseconds.
            s.writers_wake.wait_for(lock, std::chrono::milliseconds(5));
        }
    }

    // Flushes that have ended.
    std::size_t flushes() const {
        std::lock_guard lock(state_->mutex);
        return state_->flushes;
    }

private:
    struct State {
        State(std::size_t every_files, Flush flush_files) : every(every_files), flush(std::move(flush_files)) {}
        const std::size_t every;
        const Flush flush;
        std::mutex mutex;
        std::condition_variable flusher_wake;
        std::condition_variable writers_wake;
        std::size_t written = 0; // files counted
        std::size_t begun = 0;   // files counted when the last flush began
        std::size_t flushed = 0; // files counted when the last flush to end began
        std::size_t flushes = 0;
        bool started = false;
        bool flushing = false; // the thread runs
        bool closing = false;
    };

    static void flush_when_due(State &s, const ServiceThread &self) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.flusher_wake.wait(lock,
                                [&] { return s.closing || self.stopping() || s.written - s.begun >= s.every; });
            if (s.closing || self.stopping()) {
                break;
            }
            std::size_t upto = s.written;
            s.begun = upto;
            lock.unlock();
            s.flush();
            lock.lock();
            s.flushed = upto;
            ++s.flushes;
            s.writers_wake.notify_all();
        }
        s.flushing = false;
        s.writers_wake.notify_all();
    }

    std::shared_ptr<State> state_;
};

} // namespace zrt
