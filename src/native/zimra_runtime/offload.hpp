// Work off the event loop's thread that wakes the loop without the GIL.
//
//   py::object digest = zrt::off_loop(
//       [path] { return md5_of(path); },                        // a worker thread, no Python
//       [](Digest &d) -> py::object { return py::str(d.hex); }); // the loop's thread
//   py::object hex = co_await digest;
//
// asyncio.to_thread runs Python on a pool whose threads take the GIL for
// every step, and hands each result back through call_soon_threadsafe: with
// the loop busy, each hand-off waits for the GIL's switch interval (5 ms), so
// a stream of short jobs (one per downloaded file) crawls. Here the work is
// plain C++ on a few threads of the module's own, and a finished job is
// posted to the loop's inbox, a pipe the loop watches: one byte stands for
// every job that finishes before the loop reads it, and the results are
// handed out on the loop's thread, each by finish() setting its future.
//
// The inbox of a loop lives as long as the loop: it is closed when the loop
// closes or goes away. A future cancelled while its work runs is left alone
// when the work ends.
#pragma once

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "lookup.hpp"
#include "posix.hpp"
#include "python.hpp"
#include "service.hpp"

namespace zrt {
namespace py = pybind11;

namespace detail {

// One job: `work` runs on a worker thread; `deliver` on the loop's thread,
// with the GIL. The job's Python objects (in deliver) are only ever touched,
// and released, with the GIL held.
struct OffloadJob {
    std::function<void()> work;
    std::function<void()> deliver;
};

class Inbox {
public:
    Inbox() {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        for (int fd : fds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
    Inbox(const Inbox &) = delete;
    Inbox &operator=(const Inbox &) = delete;
    ~Inbox() { close(); }

    int read_fd() const { return read_fd_; }

    // Any thread. False once the inbox is closed: the job comes back to the
    // caller, who must release it with the GIL.
    bool post(std::unique_ptr<OffloadJob> &job) {
        std::lock_guard lock(mutex_);
        if (write_fd_ < 0) {
            return false;
        }
        if (finished_.empty()) {
            char byte = 1;
            [[maybe_unused]] auto written = ::write(write_fd_, &byte, 1);
        }
        finished_.push_back(std::move(job));
        return true;
    }

    // The loop's thread, when the pipe is readable.
    std::vector<std::unique_ptr<OffloadJob>> take() {
        std::vector<std::unique_ptr<OffloadJob>> jobs;
        std::lock_guard lock(mutex_);
        char drain[64];
        while (read_fd_ >= 0 && ::read(read_fd_, drain, sizeof drain) > 0) {
        }
        std::swap(jobs, finished_);
        return jobs;
    }

    // With the GIL: jobs still waiting are dropped undelivered.
    void close() {
        std::vector<std::unique_ptr<OffloadJob>> dropped;
        {
            std::lock_guard lock(mutex_);
            for (int *fd : {&read_fd_, &write_fd_}) {
                if (*fd >= 0) {
                    ::close(std::exchange(*fd, -1));
                }
            }
            std::swap(dropped, finished_);
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<OffloadJob>> finished_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// A few threads per module, started on first use, for the life of the
// process (a forked child starts its own).
class WorkerPool {
public:
    static WorkerPool &instance() {
        static std::mutex mutex;
        static WorkerPool *pool = nullptr;
        std::lock_guard lock(mutex);
        if (pool == nullptr || pool->pid_ != ::getpid()) {
            pool = new WorkerPool(); // lives as long as the process
        }
        return *pool;
    }

    void submit(std::shared_ptr<Inbox> inbox, std::unique_ptr<OffloadJob> job) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(std::move(inbox), std::move(job));
            // A busy worker takes the job when it looks next: a wake-up
            // costs the loop's thread more than the job saves.
            wake = idle_ > 0 && queue_.size() > busy_backlog();
        }
        if (wake) {
            ready_.notify_one();
        }
    }

private:
    WorkerPool() : pid_(::getpid()) {
        count_ = std::clamp(usable_cpus() / 2, 1u, 4u);
        for (unsigned i = 0; i < count_; ++i) {
            ServiceThread::start("zimra-offload", [this](const ServiceThread &self) { run(self); },
                                 [this] {
                                     std::lock_guard lock(mutex_);
                                     ready_.notify_all();
                                 });
        }
    }

    void run(const ServiceThread &self) {
        for (;;) {
            std::pair<std::shared_ptr<Inbox>, std::unique_ptr<OffloadJob>> item;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [&] { return !queue_.empty() || self.stopping(); });
                --idle_;
                if (queue_.empty()) {
                    return;
                }
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            item.second->work();
            if (!item.first) {
                continue; // nothing to hand back (post_off_thread)
            }
            if (!item.first->post(item.second)) {
                // The loop is gone: its Python objects are released here.
                with_gil([&] {
                    item.second.reset();
                    item.first.reset();
                });
            }
        }
    }

    // Jobs that the busy workers will take on their own.
    std::size_t busy_backlog() const { return count_ - idle_; }

    const pid_t pid_;
    unsigned count_ = 0;
    unsigned idle_ = 0; // workers waiting for a job
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<std::shared_ptr<Inbox>, std::unique_ptr<OffloadJob>>> queue_;
};

// The loops' inboxes, under the GIL.
inline std::unordered_map<PyObject *, std::shared_ptr<Inbox>> &inboxes() {
    static auto *all = new std::unordered_map<PyObject *, std::shared_ptr<Inbox>>();
    return *all;
}

// Dropped with the loop's scheduled calls (close) or with the loop.
struct InboxKeeper {
    PyObject *key;
    std::weak_ptr<Inbox> inbox;
    py::object loop; // a weak reference
    static void drop(void *p) {
        std::unique_ptr<InboxKeeper> keeper(static_cast<InboxKeeper *>(p));
        std::shared_ptr<Inbox> inbox = keeper->inbox.lock();
        if (!inbox) {
            return;
        }
        auto &all = inboxes();
        if (auto found = all.find(keeper->key); found != all.end() && found->second == inbox) {
            all.erase(found);
        }
        try {
            py::object loop = keeper->loop();
            if (!loop.is_none() && !truthy(loop.attr("is_closed")())) {
                loop.attr("remove_reader")(inbox->read_fd());
            }
        } catch (py::error_already_set &err) {
            err.discard_as_unraisable("closing a loop's inbox");
        }
        inbox->close();
    }
};

inline std::shared_ptr<Inbox> inbox_of(py::handle loop) {
    auto &all = inboxes();
    if (auto found = all.find(loop.ptr()); found != all.end()) {
        return found->second;
    }
    auto inbox = std::make_shared<Inbox>();
    std::weak_ptr<Inbox> weak = inbox;
    loop.attr("add_reader")(inbox->read_fd(), py::cpp_function([weak] {
                                std::shared_ptr<Inbox> box = weak.lock();
                                if (!box) {
                                    return;
                                }
                                for (auto &job : box->take()) {
                                    try {
                                        job->deliver();
                                    } catch (py::error_already_set &err) {
                                        err.discard_as_unraisable("handing back work done off the loop");
                                    }
                                }
                            }));
    // A timer that never fires: the loop drops it, and with it the keeper,
    // when it closes or goes away.
    static py::object *ignore = new py::object(py::cpp_function([](py::handle) {}));
    py::capsule keeper(new InboxKeeper{loop.ptr(), inbox, py::weakref(loop)}, &InboxKeeper::drop);
    loop.attr("call_later")(1e9, *ignore, keeper);
    all.emplace(loop.ptr(), inbox);
    return inbox;
}

} // namespace detail

// Runs `work()` on a worker thread without the GIL (it must not touch
// Python), then `done()` on the loop's thread with the GIL. Neither may
// throw. `done` is dropped unrun, with the GIL, when the loop closes first.
template <typename Work, typename Done>
void post_off_loop(py::handle loop, Work work, Done done) {
    auto job = std::make_unique<detail::OffloadJob>();
    job->work = std::move(work);
    job->deliver = std::move(done);
    detail::WorkerPool::instance().submit(detail::inbox_of(loop), std::move(job));
}

// Runs `work()` on a worker thread without the GIL, handing nothing back to
// a loop: for a thread of ours that is not a loop's (a transfer thread), which
// `work` itself tells of the end. It must not touch Python, nor throw.
template <typename Work>
void post_off_thread(Work work) {
    auto job = std::make_unique<detail::OffloadJob>();
    job->work = std::move(work);
    detail::WorkerPool::instance().submit(nullptr, std::move(job));
}

// Runs `work()` on a worker thread without the GIL (it must not touch Python)
// and returns a future of the running loop; on the loop's thread,
// `finish(result)` makes the future's result, or raises its exception. A
// cancelled future is left as it is.
template <typename Work, typename Finish>
py::object off_loop(Work work, Finish finish) {
    using Result = std::invoke_result_t<Work &>;
    py::object loop = import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    auto result = std::make_shared<std::optional<Result>>();
    post_off_loop(
        loop, [result, work = std::move(work)]() mutable { result->emplace(work()); },
        [result, future, finish = std::move(finish)]() mutable {
            if (truthy(future.attr("done")())) {
                return;
            }
            try {
                py::object value = finish(**result);
                future.attr("set_result")(value);
            } catch (py::error_already_set &err) {
                future.attr("set_exception")(exception_of(err));
            }
        });
    return future;
}

} // namespace zrt
