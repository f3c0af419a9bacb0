// State that a forked child must not share with its parent: one helper for
// the fork rule (service.hpp), whoever owns the state.
//
//   static auto *pools = new zrt::PerProcess<Pool>();    // a process's: never freed
//   Pool &pool = pools->get([] { return new Pool(); });  // any thread, GIL or not
//
// A forked child has none of its parent's threads, and whatever they held
// when the process forked (a mutex, a queue, a multi handle with its
// connections) may be in any state there. So a process never uses another
// process's copy: the first get() in a process makes that process's own, and
// the parent's copy is left as it was, never freed or cleaned up in the child
// (cleaning it up would wait on the parent's locks, or close connections that
// the parent still reads: the child's descriptors are the same sockets).
//
// Callers in one process that ask at the same time get one copy: one of them
// makes it, the others wait for it. A `make` that throws keeps nothing; the
// exception goes to its caller, and the next get() tries again.
//
// Destroyed (a member, a thread_local), it frees its process's copy, never a
// parent's.
#pragma once

#include <unistd.h>

#include <atomic>
#include <thread>

namespace zrt {

template <typename T>
class PerProcess {
public:
    PerProcess() = default;
    PerProcess(const PerProcess &) = delete;
    PerProcess &operator=(const PerProcess &) = delete;
    ~PerProcess() {
        if (owner_.load(std::memory_order_acquire) == ::getpid()) {
            delete value_.load(std::memory_order_relaxed);
        }
    }

    // This process's copy, made by `make()` (a T* of new) on the first call
    // in the process.
    template <typename Make>
    T &get(Make &&make) {
        const pid_t self = ::getpid();
        for (;;) {
            if (owner_.load(std::memory_order_acquire) == self) {
                return *value_.load(std::memory_order_relaxed);
            }
            pid_t maker = making_.load();
            if (maker == self) {
                std::this_thread::yield(); // another thread of this process is making it
                continue;
            }
            if (!making_.compare_exchange_strong(maker, self)) {
                continue;
            }
            T *made = nullptr;
            try {
                made = make();
            } catch (...) {
                making_.store(0);
                throw;
            }
            value_.store(made, std::memory_order_relaxed);
            owner_.store(self, std::memory_order_release);
            return *made;
        }
    }

    // This process's copy, or nullptr before the first get() in the process.
    T *current() const {
        return owner_.load(std::memory_order_acquire) == ::getpid() ? value_.load(std::memory_order_relaxed)
                                                                    : nullptr;
    }

private:
    std::atomic<T *> value_{nullptr};
    std::atomic<pid_t> owner_{0};  // the process `value_` was made in
    std::atomic<pid_t> making_{0}; // the process one of whose threads is making it
};

} // namespace zrt
