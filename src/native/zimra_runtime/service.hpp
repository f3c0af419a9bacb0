// The threads of ours that outlive a call, and the process's exit.
//
//   auto pacer = zrt::ServiceThread::start("writeback", [state](const zrt::ServiceThread &self) {
//       while (!self.stopping()) { ... }             // native code only, no GIL
//   }, [state] { state->wake(); });                  // how stop() reaches a sleeper
//
// Exit. Python ends a thread that takes the GIL once the interpreter
// finalizes (pthread_exit, which unwinds its C++ frames): from inside a
// destructor or any noexcept frame that is std::terminate, and the program
// that was leaving dies with SIGABRT. So the GIL is taken back through one
// gate: an atexit hook, registered when the first zimra module loads and so
// run after the hooks registered later, closes it while the interpreter is
// still whole. A thread that reaches the closed gate never runs Python again:
// it waits there until the process ends. The thread that closed it (the one
// that finalizes) passes on. Every service thread is asked to stop at the
// same moment, and the hook waits for them together, at most
// `exit_patience`: one that takes longer is left to end with the process.
//
// Fork. A forked child has none of its parent's threads: the registry starts
// empty there, the gate open, and each owner starts its threads anew on first
// use in the child, keeping what they share in a PerProcess (per_process.hpp),
// which leaves the parent's copy untouched.
//
// The gate and the registry are the process's, shared by every extension
// module: each module is its own shared object with hidden symbols, so the
// first one to need them publishes them as a capsule in the interpreter's
// dictionary and the others fetch it from there (process_wide<T>).
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zrt {
namespace py = pybind11;

// How long the interpreter's exit waits for service threads to end.
inline constexpr double exit_patience = 0.5;

namespace detail {

// One object of type T for the whole process, made on first use with the GIL
// held and never freed. The key names the layout: a module built from other
// headers gets an object of its own instead of misreading this one.
template <typename T>
T &process_wide(const char *key) {
    static T *found = [key] {
        PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (dict == nullptr) {
            throw py::error_already_set();
        }
        PyObject *held = PyDict_GetItemString(dict, key); // borrowed
        if (held != nullptr) {
            if (auto *shared = static_cast<T *>(PyCapsule_GetPointer(held, key))) {
                return shared;
            }
            throw py::error_already_set();
        }
        auto *made = new T();
        py::capsule capsule(made, key);
        if (PyDict_SetItemString(dict, key, capsule.ptr()) != 0) {
            throw py::error_already_set();
        }
        made->published();
        return made;
    }();
    return *found;
}

struct ServiceState {
    std::string name;
    std::function<void()> wake;
    std::atomic<bool> stopping{false};
    bool ended = false; // under the registry's mutex
};

// The gate through which threads take the GIL back, and the service threads
// alive in this process.
struct ProcessRuntime {
    // Pointers, not members: a forked child makes new ones, since a parent's
    // thread may have held the mutex when the process forked.
    std::mutex *mutex = new std::mutex();
    std::condition_variable *changed = new std::condition_variable();
    pid_t pid = ::getpid();
    bool closed = false;
    std::thread::id closer;
    unsigned entering = 0; // threads past the gate that have not yet got the GIL
    std::vector<std::shared_ptr<ServiceState>> services;

    static ProcessRuntime &get() { return process_wide<ProcessRuntime>("zimra.runtime.process.v1"); }

    void published() {
        py::module_::import("atexit").attr("register")(py::cpp_function([this] { close_for_exit(); }));
        ::pthread_atfork([] { get().mutex->lock(); }, [] { get().mutex->unlock(); },
                         [] { get().start_in_child(); });
    }

    void start_in_child() {
        mutex = new std::mutex(); // the parent's copy is left as it was
        changed = new std::condition_variable();
        pid = ::getpid();
        closed = false;
        entering = 0;
        // Leaked on purpose: their threads do not exist here, and whatever
        // they hold may be in any state.
        new std::vector<std::shared_ptr<ServiceState>>(std::move(services));
        services.clear();
    }

    // False when the caller may not take the GIL: it must park.
    bool enter() {
        std::lock_guard lock(*mutex);
        if (closed && std::this_thread::get_id() != closer) {
            return false;
        }
        ++entering;
        return true;
    }
    void entered() {
        std::lock_guard lock(*mutex);
        if (--entering == 0) {
            changed->notify_all();
        }
    }

    // Takes the GIL back for a thread that let it go with PyEval_SaveThread.
    void restore_thread(PyThreadState *saved);

    // The atexit hook, with the GIL.
    void close_for_exit() {
        std::vector<std::shared_ptr<ServiceState>> asked;
        PyThreadState *saved = PyEval_SaveThread();
        {
            std::unique_lock lock(*mutex);
            closed = true;
            closer = std::this_thread::get_id();
            asked = services;
            for (auto &service : asked) {
                service->stopping.store(true);
            }
        }
        for (auto &service : asked) {
            if (service->wake) {
                service->wake();
            }
        }
        {
            std::unique_lock lock(*mutex);
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(exit_patience);
            // Threads let through before the gate closed get the GIL now,
            // which this thread has let go: they run Python again only
            // before finalization begins.
            changed->wait(lock, [&] { return entering == 0; });
            changed->wait_until(lock, until, [&] {
                return std::all_of(asked.begin(), asked.end(), [](auto &s) { return s->ended; });
            });
        }
        PyEval_RestoreThread(saved);
    }
};

// Never returns: the thread waits for the process to end.
[[noreturn]] inline void park() {
    for (;;) {
        ::pause();
    }
}


inline void ProcessRuntime::restore_thread(PyThreadState *saved) {
    if (!enter()) {
        park();
    }
    PyEval_RestoreThread(saved);
    entered();
}

} // namespace detail

// Loads the process's runtime state; with the GIL. The module registrar
// calls it, so that the exit hook is registered early and runs late.
inline void start_process_runtime() { detail::ProcessRuntime::get(); }

// Runs `work` with the GIL held on a thread that Python did not start (a
// service thread, a worker) and returns its result. At the interpreter's
// exit the thread never gets it: it waits for the process to end instead.
template <typename Work>
auto with_gil(Work &&work) -> std::invoke_result_t<Work &> {
    detail::ProcessRuntime &runtime = detail::ProcessRuntime::get();
    if (!runtime.enter()) {
        detail::park();
    }
    PyGILState_STATE state = PyGILState_Ensure();
    runtime.entered();
    struct Release {
        PyGILState_STATE state;
        ~Release() { PyGILState_Release(state); }
    } release{state};
    return work();
}

// A long-lived thread of ours. Its body runs native code only; it takes the
// GIL, if ever, through with_gil. stop() asks it to end (stopping() turns
// true and `wake` runs, for a body asleep on something of its own); nothing
// waits for it but the interpreter's exit, for a moment.
class ServiceThread {
public:
    using Body = std::function<void(const ServiceThread &)>;

    // With the GIL, the first time in a process (the registry is fetched
    // then). Throws std::system_error when no thread can be had.
    static std::shared_ptr<ServiceThread> start(std::string name, Body body, std::function<void()> wake = nullptr) {
        detail::ProcessRuntime &runtime = detail::ProcessRuntime::get();
        auto state = std::make_shared<detail::ServiceState>();
        state->name = std::move(name);
        state->wake = std::move(wake);
        auto thread = std::shared_ptr<ServiceThread>(new ServiceThread(state));
        {
            std::lock_guard lock(*runtime.mutex);
            runtime.services.push_back(state);
        }
        try {
            std::thread([state, body = std::move(body), thread] {
                body(*thread);
                detail::ProcessRuntime &runtime = detail::ProcessRuntime::get();
                std::lock_guard lock(*runtime.mutex);
                state->ended = true;
                auto &all = runtime.services;
                all.erase(std::remove(all.begin(), all.end(), state), all.end());
                runtime.changed->notify_all();
            }).detach();
        } catch (...) {
            std::lock_guard lock(*runtime.mutex);
            auto &all = runtime.services;
            all.erase(std::remove(all.begin(), all.end(), state), all.end());
            throw;
        }
        return thread;
    }

    bool stopping() const { return state_->stopping.load(std::memory_order_relaxed); }
    void stop() {
        state_->stopping.store(true);
        if (state_->wake) {
            state_->wake();
        }
    }

private:
    explicit ServiceThread(std::shared_ptr<detail::ServiceState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ServiceState> state_;
};

// The names of the service threads alive in this process; with the GIL.
inline std::vector<std::string> service_thread_names() {
    detail::ProcessRuntime &runtime = detail::ProcessRuntime::get();
    std::lock_guard lock(*runtime.mutex);
    std::vector<std::string> names;
    for (auto &service : runtime.services) {
        names.push_back(service->name);
    }
    return names;
}

} // namespace zrt
