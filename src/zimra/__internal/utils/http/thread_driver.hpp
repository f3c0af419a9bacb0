// The transfer threads' place: a few threads per process, each driving a
// multi handle of its own (engine.hpp).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <zimra_runtime/service.hpp>

#include "engine.hpp"
#include "multi.hpp"

namespace zimra_http {

// One transfer thread and its multi handle. Every libcurl call on a thread
// transfer's handle happens on its thread; the loop only queues transfers in
// and out.
class ThreadDriver {
public:
    // The thread with the fewest transfers; threads start on first use and
    // live as long as the process (a forked child starts its own).
    static ThreadDriver &least_busy();

    // The thread takes both lists whole, and looks at them before it sleeps.
    // A newcomer waits for wake_sleepers(), which the loop calls once a turn:
    // waking a thread costs the loop more than moving a small file does.
    void add(std::shared_ptr<Transfer> transfer);

    // How many transfers the threads move at once; more wait their turn.
    static std::size_t places();

    // Wakes every thread asleep with newcomers.
    static void wake_sleepers();

    void remove(std::shared_ptr<Transfer> transfer);

    // A transfer paused while a worker wrote its bytes goes on receiving.
    void resume(std::shared_ptr<Transfer> transfer);

private:
    // The threads of this process; a forked child starts with none.
    struct Registry {
        std::mutex mutex;
        std::vector<ThreadDriver *> threads; // under mutex
    };
    static Registry &registry();
    static std::mutex &threads_mutex() { return registry().mutex; }
    // The descriptor budget is the process's, whatever the threads.
    static std::size_t thread_limit(unsigned count);
    static std::vector<ThreadDriver *> &threads() { return registry().threads; }

    explicit ThreadDriver(std::size_t limit);
    void wake_locked();
    void run(const zrt::ServiceThread &self);

    CURLM *multi_ = nullptr;
    // Transfers handed to this thread and not yet finished: how busy it is.
    std::atomic<std::size_t> load_{0};
    std::mutex mutex_; // arriving_, leaving_, resuming_ and asleep_
    std::vector<std::shared_ptr<Transfer>> arriving_;
    std::vector<std::shared_ptr<Transfer>> leaving_;
    std::vector<std::shared_ptr<Transfer>> resuming_;
    bool asleep_ = false; // in its poll: a newcomer must wake it
    MultiBook book_; // the transfer thread's only
};

} // namespace zimra_http
