#include "engine.hpp"
#include "multi.hpp"

#include <zimra_runtime/offload.hpp>
#include <zimra_runtime/posix.hpp>
#include <zimra_runtime/runtime.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zimra_http {

namespace py = pybind11;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

namespace {

// libcurl's own receive buffer per transfer: large enough that a fast body
// costs few writes, small enough that the active transfers stay cheap.
constexpr long receive_buffer_size = 128 * 1024;
constexpr long max_redirects = 20;
// A body past this size is written by a worker thread: a write to a slow or
// busy disk can block for long, and the loop must stay responsive. Smaller
// bodies are written at once, which costs less than a hand-off.
constexpr long long inline_body_limit = 1024 * 1024;
// The bytes of one large body waiting for the worker: past this the
// transfer pauses until the worker has caught up, so memory stays flat
// whatever the file size and however slow the disk.
constexpr std::size_t write_batch_limit = 512 * 1024;
// A large body on a transfer thread: a worker starts writing once this much
// has come (a wake-up of the worker for every few pieces would cost more
// than the write), and the transfer pauses while it has twice as much
// waiting: memory stays flat, and the worker always has the next batch.
constexpr std::size_t drain_batch = 512 * 1024;
// The bytes of a body gathered before they are written, when its own thread
// writes it.
constexpr std::size_t held_limit = 128 * 1024;
// A piece at least this large is written without being gathered first.
constexpr std::size_t direct_write_size = 64 * 1024;
// How long the driver may go on taking the news of its sockets before it
// lets the loop turn: long enough to take many reads of a fast reply at once,
// short enough that the loop stays responsive.
constexpr double ready_budget = 0.002;
// The longest a transfer waits for its reply on the loop's behalf (see
// LoopDriver::wait_here()); past it the loop waits as usual. The loop's
// timers bound the wait anyway: the stall watch is one, at most a second away.
constexpr double here_wait_limit = 1.0;
// After a reply that came within here_quick_reply, the next wait first polls
// for up to here_spin_limit before it sleeps. A thread put to sleep is woken
// by the sender through the kernel (and, in a virtual machine, through the
// host), which costs more than a nearby server takes to answer. A reply that
// took longer stops the polling until one comes soon again: a distant server
// costs no processor time, a slowish one at most a tenth of it.
constexpr double here_spin_limit = 100e-6;
constexpr double here_quick_reply = 1e-3;
// How long a loop keeps its driver after its last transfer: downloads one
// after the other reuse it instead of setting up a new one each.
constexpr double settle_delay = 0.1;

// Buffers for gathering bodies, kept by the thread that last used them: a
// new one for every file would take fresh pages from the system each time
// (the heap grows and shrinks again with every small file).
constexpr std::size_t held_capacity = held_limit + receive_buffer_size;
constexpr std::size_t spare_buffers_kept = 8;
thread_local std::vector<std::string> spare_buffers;

std::string take_buffer() {
    if (!spare_buffers.empty()) {
        std::string buffer = std::move(spare_buffers.back());
        spare_buffers.pop_back();
        return buffer;
    }
    std::string buffer;
    buffer.reserve(held_capacity);
    return buffer;
}

void give_back(std::string &buffer) {
    std::string kept = std::exchange(buffer, std::string());
    if (kept.capacity() >= held_capacity && spare_buffers.size() < spare_buffers_kept) {
        kept.clear();
        spare_buffers.push_back(std::move(kept));
    }
}

// The transfers of this thread that gathered bytes during the current call
// into libcurl: their bytes are written when libcurl returns, so that the
// pieces of one read from the socket make one write, and the file still
// grows as the reply comes in.
thread_local std::vector<std::weak_ptr<Transfer>> gathering;

void write_gathered_bodies() {
    std::vector<std::weak_ptr<Transfer>> transfers;
    transfers.swap(gathering);
    for (const std::weak_ptr<Transfer> &weak : transfers) {
        if (std::shared_ptr<Transfer> transfer = weak.lock()) {
            transfer->write_gathered();
        }
    }
}

const std::string &user_agent() {
    static const std::string text = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return text;
}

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

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *transfer) {
    static_cast<Transfer *>(transfer)->header_line(data, size * count);
    return size * count;
}

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *transfer) {
    return static_cast<Transfer *>(transfer)->body(data, size * count);
}

// A multi handle and the epoll set of its sockets: what a thread keeps
// between loops, so that its connections outlive the loop that opened them.
struct Core {
    CURLM *multi = nullptr;
    int epoll_fd = -1;

    Core() {
        multi = curl_multi_init();
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (multi == nullptr || epoll_fd < 0) {
            int error_number = errno;
            release();
            throw std::system_error(error_number, std::generic_category(), "libcurl could not start");
        }
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(active_limit()));
    }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    ~Core() { release(); }

    void release() {
        if (multi != nullptr) {
            curl_multi_cleanup(std::exchange(multi, nullptr));
        }
        if (epoll_fd >= 0) {
            ::close(std::exchange(epoll_fd, -1));
        }
    }
};

// The core a thread's last loop left, for the next loop on the thread.
thread_local std::unique_ptr<Core> parked_core;
thread_local pid_t parked_pid = 0;

} // namespace

// One loop's transfers. Everything here runs on the loop's thread with the
// GIL: the loop calls ready() when a socket has news and expire() when
// libcurl's timer is due.
class LoopDriver : public std::enable_shared_from_this<LoopDriver> {
public:
    // The driver of the running loop, made on first use. Each transfer holds
    // it; the loop holds it a moment longer, then it parks its core for the
    // next loop of the thread.
    static std::shared_ptr<LoopDriver> of(py::handle loop);

    explicit LoopDriver(py::handle loop);
    LoopDriver(const LoopDriver &) = delete;
    LoopDriver &operator=(const LoopDriver &) = delete;
    ~LoopDriver();

    void add(std::shared_ptr<Transfer> transfer);
    // A transfer ended by its attempt, or by a failed write.
    void drop(Transfer *transfer, int curl_code);
    void resume(Transfer *transfer);

    // A transfer began or ended: the last one to end lets the driver go soon.
    void hold() { ++transfers_; }
    void release();
    // The loop's Settle call has run or was dropped.
    void settled() { settle_pending_ = false; }
    // Waits for news of the sockets in place of the loop, and takes it.
    bool wait_here(py::handle loop);

private:
    static int on_socket(CURL *, curl_socket_t socket, int what, void *driver, void *socket_data);
    static int on_timer(CURLM *, long timeout_ms, void *driver);
    void ready();
    void expire();
    void act(curl_socket_t socket, int events);
    void start_waiting();
    void arm_watchdog();
    void watch();
    // Arms the loop timer for libcurl's timeout, once libcurl is done asking.
    void sync_timer();
    void close();

    // A weak reference: the loop's queued calls keep the driver, and the
    // driver must not keep the loop.
    py::object loop_ref_;
    PyObject *loop_key_;
    std::unique_ptr<Core> core_;
    bool closed_ = false;
    std::size_t transfers_ = 0; // transfers holding the driver
    bool settle_pending_ = false;
    // The descriptor the loop's selector waits on: -2 not known yet, -1 a
    // loop whose waits cannot be stood in for.
    int selector_fd_ = -2;
    // Whether the last reply waited for here came within here_quick_reply.
    bool reply_was_quick_ = false;
    MultiBook book_;
    // libcurl's timer: when it wants to be called, and the loop timer armed
    // for it (which may be earlier: it is then armed again).
    double timer_due_ = -1;
    double timer_armed_ = -1;
    py::object timer_handle_;
    py::object watchdog_;
    py::object on_ready_, on_expire_, on_watch_;
};

namespace {

// The drivers of the loops with transfers, or that had some a moment ago.
std::unordered_map<PyObject *, std::weak_ptr<LoopDriver>> &drivers() {
    static auto *all = new std::unordered_map<PyObject *, std::weak_ptr<LoopDriver>>();
    return *all;
}

// Keeps a driver for `settle_delay` after its last transfer; dropped by the
// loop when it runs or when the loop closes.
struct Settle {
    std::shared_ptr<LoopDriver> driver;
    static void drop(void *p) {
        std::unique_ptr<Settle> settle(static_cast<Settle *>(p));
        settle->driver->settled();
    }
};

} // namespace

// --- loop driver ------------------------------------------------------------

std::shared_ptr<LoopDriver> LoopDriver::of(py::handle loop) {
    auto &all = drivers();
    if (auto found = all.find(loop.ptr()); found != all.end()) {
        if (std::shared_ptr<LoopDriver> driver = found->second.lock()) {
            return driver;
        }
        all.erase(found);
    }
    auto driver = std::make_shared<LoopDriver>(loop);
    all.emplace(loop.ptr(), driver);
    return driver;
}

LoopDriver::LoopDriver(py::handle loop)
    : loop_ref_(py::weakref(loop)), loop_key_(loop.ptr()), book_(active_limit()) {
    // A forked child has its parent's core but not its connections.
    if (parked_core && parked_pid == ::getpid()) {
        core_ = std::move(parked_core);
    } else {
        (void)parked_core.release(); // never cleaned up in a child: the parent owns it
        core_ = std::make_unique<Core>();
    }
    book_.attach(core_->multi);
    curl_multi_setopt(core_->multi, CURLMOPT_SOCKETFUNCTION, &LoopDriver::on_socket);
    curl_multi_setopt(core_->multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(core_->multi, CURLMOPT_TIMERFUNCTION, &LoopDriver::on_timer);
    curl_multi_setopt(core_->multi, CURLMOPT_TIMERDATA, this);
    // The callbacks hold the driver weakly: a loop that keeps them does not
    // keep the driver.
    LoopDriver *self = this;
    on_ready_ = py::cpp_function([self] { self->ready(); });
    on_expire_ = py::cpp_function([self] { self->expire(); });
    on_watch_ = py::cpp_function([self] { self->watch(); });
    loop.attr("add_reader")(core_->epoll_fd, on_ready_);
}

LoopDriver::~LoopDriver() {
    close();
    auto &all = drivers();
    if (auto found = all.find(loop_key_); found != all.end() && found->second.expired()) {
        all.erase(found);
    }
}

void LoopDriver::close() {
    if (closed_) {
        return;
    }
    closed_ = true; // every transfer has settled: each held the driver
    try {
        for (py::object *handle : {&timer_handle_, &watchdog_}) {
            if (*handle) {
                handle->attr("cancel")();
                *handle = py::object();
            }
        }
        py::object loop = loop_ref_();
        if (!loop.is_none() && !py::cast<bool>(loop.attr("is_closed")())) {
            loop.attr("remove_reader")(core_->epoll_fd);
        }
    } catch (py::error_already_set &err) {
        zrt::discard_as_unraisable(err, "closing the downloads of a loop");
    }
    curl_multi_setopt(core_->multi, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(core_->multi, CURLMOPT_TIMERDATA, nullptr);
    if (!parked_core || parked_pid != ::getpid()) {
        (void)parked_core.release();
        parked_core = std::move(core_);
        parked_pid = ::getpid();
    } else {
        core_.reset();
    }
}

void LoopDriver::release() {
    if (--transfers_ > 0 || settle_pending_ || closed_) {
        return;
    }
    static py::object *ignore = new py::object(py::cpp_function([](py::handle) {}));
    try {
        py::object loop = loop_ref_();
        if (!loop.is_none()) {
            py::capsule settle(new Settle{shared_from_this()}, &Settle::drop);
            settle_pending_ = true;
            loop.attr("call_later")(settle_delay, *ignore, settle);
        }
    } catch (py::error_already_set &err) {
        settle_pending_ = false;
        zrt::discard_as_unraisable(err, "keeping the downloads of a loop");
    }
}

int LoopDriver::on_socket(CURL *, curl_socket_t socket, int what, void *data, void *socket_data) {
    auto *self = static_cast<LoopDriver *>(data);
    if (self == nullptr || self->closed_) {
        return 0;
    }
    int epoll_fd = self->core_->epoll_fd;
    if (what == CURL_POLL_REMOVE) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    ::epoll_event event{};
    event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    event.data.fd = socket;
    if (socket_data == nullptr || ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event) != 0) {
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
        }
        curl_multi_assign(self->core_->multi, socket, self);
    }
    return 0;
}

// libcurl wants curl_multi_socket_action(CURL_SOCKET_TIMEOUT) after
// `timeout_ms`, or never (-1). It asks several times for every transfer (at
// once when the transfer is added, then its connect timeout), often within
// one call that answers the first wish itself: the wish is only noted here,
// and sync_timer() arms the loop timer when libcurl has returned.
int LoopDriver::on_timer(CURLM *, long timeout_ms, void *data) {
    auto *self = static_cast<LoopDriver *>(data);
    if (self == nullptr || self->closed_) {
        return 0;
    }
    self->timer_due_ = timeout_ms < 0 ? -1 : now_seconds() + static_cast<double>(timeout_ms) / 1000;
    return 0;
}

// A loop timer already due no later than libcurl wants is kept: when it
// fires early it is armed again, so most transfers cost no Python call.
void LoopDriver::sync_timer() {
    if (closed_ || timer_due_ < 0 || (timer_armed_ >= 0 && timer_armed_ <= timer_due_)) {
        return;
    }
    try {
        if (timer_handle_) {
            timer_handle_.attr("cancel")();
        }
        double delay = std::max(0.0, timer_due_ - now_seconds());
        timer_handle_ = loop_ref_().attr("call_later")(delay, on_expire_);
        timer_armed_ = timer_due_;
    } catch (py::error_already_set &err) {
        timer_handle_ = py::object();
        timer_armed_ = -1;
        zrt::discard_as_unraisable(err, "arming the download timer");
    }
}

void LoopDriver::expire() {
    timer_handle_ = py::object();
    timer_armed_ = -1;
    if (closed_ || timer_due_ < 0) {
        return;
    }
    if (timer_due_ - now_seconds() > 0.0005) {
        sync_timer();
        return;
    }
    timer_due_ = -1;
    act(CURL_SOCKET_TIMEOUT, 0);
}

void LoopDriver::ready() {
    if (closed_) {
        return;
    }
    constexpr int most = 64;
    ::epoll_event events[most];
    // A fast reply has its next bytes waiting by the time the last ones are
    // written: they are taken now, for a while, rather than after a turn of
    // the loop each.
    double until = now_seconds() + ready_budget;
    for (;;) {
        int count = ::epoll_wait(core_->epoll_fd, events, most, 0);
        for (int i = 0; i < count; ++i) {
            int flags = 0;
            if ((events[i].events & (EPOLLIN | EPOLLHUP)) != 0) {
                flags |= CURL_CSELECT_IN;
            }
            if ((events[i].events & EPOLLOUT) != 0) {
                flags |= CURL_CSELECT_OUT;
            }
            if ((events[i].events & EPOLLERR) != 0) {
                flags |= CURL_CSELECT_ERR;
            }
            act(events[i].data.fd, flags);
            if (closed_) {
                return;
            }
        }
        if (count <= 0 || now_seconds() >= until) {
            return;
        }
    }
}

// A download one after the other sends its request, finds no reply yet, and
// would let the loop wait for it: two turns of the loop (the socket's news,
// then the attempt's wake-up) for every file, and a Python step each. When
// the loop has nothing else to do (no callback ready, no timer due, none of
// its descriptors ready, not stopping), its wait would be this one: the
// driver waits here instead, on its sockets and on the loop's selector
// together, at most until the loop's next timer is due (and never longer
// than here_wait_limit). The loop's own news, a timer or a signal ends the
// wait; news of the sockets is taken at once, as the loop's reader would.
// Only asyncio's own selector loops are known well enough; any other loop
// waits as usual.
bool LoopDriver::wait_here(py::handle loop) {
    if (closed_ || selector_fd_ == -1) {
        return false;
    }
    double wait = here_wait_limit;
    try {
        if (selector_fd_ == -2) {
            selector_fd_ = -1;
            if (py::isinstance(loop, zrt::lookup("asyncio", "BaseEventLoop")) && py::hasattr(loop, "_ready") &&
                py::hasattr(loop, "_scheduled") && py::hasattr(loop, "_stopping") && py::hasattr(loop, "_selector") &&
                py::hasattr(loop.attr("_selector"), "fileno")) {
                selector_fd_ = std::max(-1, loop.attr("_selector").attr("fileno")().cast<int>());
            }
            if (selector_fd_ < 0) {
                return false;
            }
        }
        if (zrt::truthy(loop.attr("_stopping")) || py::len(loop.attr("_ready")) != 0) {
            return false;
        }
        py::object scheduled = loop.attr("_scheduled");
        if (py::len(scheduled) != 0) {
            double due = scheduled[py::int_(0)].attr("when")().cast<double>();
            wait = std::min(wait, due - loop.attr("time")().cast<double>());
        }
    } catch (py::error_already_set &err) {
        zrt::discard_as_unraisable(err, "waiting for a download's reply");
        selector_fd_ = -1;
        return false;
    }
    if (wait <= 0) {
        return false;
    }
    ::pollfd fds[2] = {{core_->epoll_fd, POLLIN, 0}, {selector_fd_, POLLIN, 0}};
    auto nanoseconds = static_cast<long long>(wait * 1e9);
    ::timespec limit{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    double started = now_seconds();
    int count = zrt::without_gil([&] {
        if (reply_was_quick_) {
            ::timespec at_once{0, 0};
            double spin_end = started + std::min(wait, here_spin_limit);
            do {
                int polled = ::ppoll(fds, 2, &at_once, nullptr);
                if (polled != 0) {
                    return polled;
                }
            } while (now_seconds() < spin_end);
        }
        return ::ppoll(fds, 2, &limit, nullptr);
    });
    reply_was_quick_ = now_seconds() - started <= here_quick_reply;
    if (count <= 0 || (fds[0].revents & POLLIN) == 0) {
        return false; // time, a signal, or the loop's own news: the loop goes on
    }
    ready();
    return true;
}

// One step of libcurl, then the transfers it finished; their places go to
// waiting transfers at once.
void LoopDriver::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(core_->multi, socket, events, &running);
    write_gathered_bodies();
    for (;;) {
        if (!book_.take_finished() || !book_.has_waiting()) {
            sync_timer();
            return;
        }
        start_waiting();
        curl_multi_socket_action(core_->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        write_gathered_bodies();
    }
}

void LoopDriver::add(std::shared_ptr<Transfer> transfer) {
    book_.queue(std::move(transfer));
    if (book_.has_room()) {
        start_waiting();
        // The request goes out now rather than on the loop's next turn.
        act(CURL_SOCKET_TIMEOUT, 0);
    }
}

void LoopDriver::start_waiting() {
    book_.start_waiting();
    arm_watchdog();
}

void LoopDriver::drop(Transfer *transfer, int curl_code) {
    if (book_.drop(transfer, curl_code) != MultiBook::Dropped::active) {
        return;
    }
    if (book_.has_waiting()) {
        start_waiting();
        act(CURL_SOCKET_TIMEOUT, 0);
    }
    sync_timer();
}

void LoopDriver::resume(Transfer *transfer) {
    if (book_.is_active(transfer)) {
        curl_easy_pause(static_cast<CURL *>(transfer->handle()), CURLPAUSE_CONT);
        write_gathered_bodies();
        sync_timer();
    }
}

// The stall check: one loop timer for every active transfer, due at the
// earliest deadline (at most a second away), armed while transfers run.
void LoopDriver::arm_watchdog() {
    if (watchdog_ || book_.idle() || closed_) {
        return;
    }
    double now = now_seconds();
    watchdog_ = loop_ref_().attr("call_later")(std::max(0.0, book_.next_deadline(now) - now), on_watch_);
}

void LoopDriver::watch() {
    watchdog_ = py::object();
    if (closed_) {
        return;
    }
    if (book_.expire_stalled(now_seconds()) && book_.has_waiting()) {
        start_waiting();
        act(CURL_SOCKET_TIMEOUT, 0);
    }
    sync_timer();
    arm_watchdog();
}

// --- transfer threads ---------------------------------------------------------

namespace {

// How many transfer threads the process runs: many small files cost libcurl,
// the kernel's sockets and file creation, and the digest of each body more
// than one core gives, while the loop's thread runs the callers' code.
unsigned transfer_thread_count() { return std::clamp(zrt::usable_cpus() / 2, 1u, 4u); }

} // namespace

// One transfer thread and its multi handle. Every libcurl call on a thread
// transfer's handle happens on its thread; the loop only queues transfers in
// and out.
class ThreadDriver {
public:
    // The thread with the fewest transfers; threads start on first use and
    // live as long as the process (a forked child starts its own).
    static ThreadDriver &least_busy() {
        std::lock_guard lock(threads_mutex());
        std::vector<ThreadDriver *> &all = threads();
        if (all.empty()) {
            unsigned count = transfer_thread_count();
            for (unsigned i = 0; i < count; ++i) {
                all.push_back(new ThreadDriver(thread_limit(count))); // lives as long as the process
            }
        }
        // Ties go to the first: a light user keeps reusing one thread's
        // connections.
        ThreadDriver *best = all.front();
        for (ThreadDriver *driver : all) {
            if (driver->load_.load(std::memory_order_relaxed) < best->load_.load(std::memory_order_relaxed)) {
                best = driver;
            }
        }
        return *best;
    }

    // The thread takes both lists whole, and looks at them before it sleeps.
    // A newcomer waits for wake_sleepers(), which the loop calls once a turn:
    // waking a thread costs the loop more than moving a small file does.
    void add(std::shared_ptr<Transfer> transfer) {
        load_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        arriving_.push_back(std::move(transfer));
    }

    // How many transfers the threads move at once; more wait their turn.
    static std::size_t places() {
        std::lock_guard lock(threads_mutex());
        const std::vector<ThreadDriver *> &all = threads();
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

    // Wakes every thread asleep with newcomers.
    static void wake_sleepers() {
        std::lock_guard lock(threads_mutex());
        for (ThreadDriver *driver : threads()) {
            std::lock_guard lock(driver->mutex_);
            if (!driver->arriving_.empty()) {
                driver->wake_locked();
            }
        }
    }

    void remove(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        leaving_.push_back(std::move(transfer));
        wake_locked();
    }

    // A transfer paused while a worker wrote its bytes goes on receiving.
    void resume(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        resuming_.push_back(std::move(transfer));
        wake_locked();
    }

private:
    // The threads of this process, under threads_mutex(). A forked child
    // has its parent's drivers in memory but not their threads: it starts
    // with none, and with a mutex of its own.
    struct Registry {
        pid_t pid = 0;
        std::mutex *mutex = nullptr;
        std::vector<ThreadDriver *> threads;
    };
    static Registry &registry() {
        auto fresh = [] {
            auto *made = new Registry(); // a parent's stays as it was
            made->pid = ::getpid();
            made->mutex = new std::mutex();
            return made;
        };
        static Registry *current = fresh();
        if (current->pid != ::getpid()) {
            current = fresh();
        }
        return *current;
    }
    static std::mutex &threads_mutex() { return *registry().mutex; }
    // The descriptor budget is the process's, whatever the threads.
    static std::size_t thread_limit(unsigned count) { return std::max<std::size_t>(1, active_limit() / count); }
    static std::vector<ThreadDriver *> &threads() { return registry().threads; }

    explicit ThreadDriver(std::size_t limit)
        : book_(limit, [this] { load_.fetch_sub(1, std::memory_order_relaxed); }) {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
            throw std::runtime_error("libcurl could not start");
        }
        book_.attach(multi_);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(limit));
        zrt::ServiceThread::start("zimra-transfer", [this](const zrt::ServiceThread &self) { run(self); },
                                  [this] { curl_multi_wakeup(multi_); });
    }

    void wake_locked() {
        if (asleep_) {
            asleep_ = false;
            curl_multi_wakeup(multi_);
        }
    }

    void run(const zrt::ServiceThread &self) {
        std::vector<std::shared_ptr<Transfer>> arriving, leaving, resuming;
        int wait_ms = 0;
        while (!self.stopping()) {
            bool sleep = false;
            {
                std::lock_guard lock(mutex_);
                std::swap(arriving, arriving_);
                std::swap(leaving, leaving_);
                std::swap(resuming, resuming_);
                // Nothing new: the thread sleeps, and a newcomer wakes it.
                sleep = arriving.empty() && leaving.empty() && resuming.empty() && wait_ms > 0;
                asleep_ = sleep;
            }
            if (sleep) {
                curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
                std::lock_guard lock(mutex_);
                asleep_ = false;
            }
            for (auto &transfer : arriving) {
                book_.queue(std::move(transfer));
            }
            arriving.clear();
            for (auto &transfer : leaving) {
                // A transfer stopped by the loop.
                book_.drop(transfer.get(), CURLE_ABORTED_BY_CALLBACK);
            }
            leaving.clear();
            for (auto &transfer : resuming) {
                if (book_.is_active(transfer.get())) {
                    curl_easy_pause(static_cast<CURL *>(transfer->handle()), CURLPAUSE_CONT);
                }
            }
            resuming.clear();
            book_.start_waiting();

            int running = 0;
            curl_multi_perform(multi_, &running);
            write_gathered_bodies();
            bool finished = book_.take_finished();
            double now = now_seconds();
            book_.expire_stalled(now);
            wait_ms = std::max(1, static_cast<int>(std::ceil((book_.next_deadline(now) - now) * 1000)));
            if (finished && book_.has_waiting()) {
                wait_ms = 0; // the freed places go to waiting transfers at once
            }
        }
    }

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

void wake_transfer_threads() { ThreadDriver::wake_sleepers(); }

std::size_t transfer_thread_places() { return ThreadDriver::places(); }

// --- transfer -----------------------------------------------------------------

Transfer::Transfer(TransferSettings settings, AttemptPlan plan, Place place, std::function<void()> news)
    : settings_(std::move(settings)), plan_(std::move(plan)), place_(place), news_(std::move(news)) {}

Transfer::~Transfer() = default;

void Transfer::start(const std::shared_ptr<Transfer> &transfer, py::handle loop, const Transfer *beside) {
    transfer->start_time_ = now_seconds();
    if (transfer->place_ == Place::thread) {
        ThreadDriver &thread =
            beside != nullptr && beside->thread_ != nullptr ? *beside->thread_ : ThreadDriver::least_busy();
        transfer->thread_ = &thread;
        thread.add(transfer);
        return;
    }
    transfer->driver_ = LoopDriver::of(loop);
    transfer->loop_ = py::reinterpret_borrow<py::object>(loop);
    transfer->driver_->hold();
    transfer->driver_->add(transfer);
}

bool Transfer::wait_here(py::handle loop) {
    // Only the wait for the reply to begin: once bytes flow, the loop takes
    // its turns between them as it takes them between other work.
    std::shared_ptr<LoopDriver> driver = driver_;
    if (place_ != Place::loop || !driver || done_ || replied_) {
        return false;
    }
    return driver->wait_here(loop);
}

bool Transfer::has_news() {
    std::lock_guard lock(mutex_);
    return news_pending_;
}

TransferStatus Transfer::status() {
    std::lock_guard lock(mutex_);
    news_pending_ = false;
    TransferStatus s;
    s.judged = judged_;
    s.verdict = verdict_;
    s.written = written_;
    s.record = std::exchange(record_, std::nullopt);
    s.done = done_;
    s.error = error_;
    s.permanent = permanent_;
    s.digest = digest_;
    s.file_size = file_size_;
    s.offer = offer_;
    s.effective_url = effective_url_;
    s.head_time = head_end_time_;
    s.setup_seconds = head_end_time_ > 0 ? head_end_time_ - start_time_ : 0;
    s.request_round_trip = round_trip_;
    return s;
}

long long Transfer::cut_at(long long wanted, long long latest) {
    std::lock_guard lock(mutex_);
    if (place_ != Place::thread || done_ || stopped_ || ending_ || !judged_ || verdict_.kind != Verdict::Write ||
        !error_.empty()) {
        return -1;
    }
    long long cut = std::max(wanted, written_);
    if (cut > latest) {
        return -1;
    }
    cut_ = cut;
    return cut;
}

void Transfer::stop() {
    {
        std::lock_guard write_lock(write_mutex_); // waits for a worker's write under way
        std::lock_guard lock(mutex_); // and for the transfer thread's
        bool settled = stopped_ || done_;
        stopped_ = true;
        if (settled) {
            return;
        }
    }
    if (place_ == Place::thread) {
        thread_->remove(shared_from_this());
    } else if (driver_) {
        driver_->drop(this, CURLE_ABORTED_BY_CALLBACK);
    }
}

void *Transfer::open_handle() {
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        return nullptr;
    }
    handle_ = h;
    last_byte_time_ = now_seconds();
    curl_easy_setopt(h, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_size);
    // Downloads are plain HTTP(S): a redirect may not lead to a file:// URL
    // or any other protocol libcurl knows.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding libcurl can undo
    // A reply that pauses longer than the timeout is ended by the driver's
    // watchdog (deadline()), counted from the last byte: libcurl's low-speed
    // limit averages over a window and fires seconds late.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(settings_.timeout * 1000)));
    if (!settings_.range.empty()) {
        curl_slist *headers = curl_slist_append(nullptr, ("Range: " + settings_.range).c_str());
        if (!settings_.if_range.empty() && headers != nullptr) {
            curl_slist *more = curl_slist_append(headers, ("If-Range: " + settings_.if_range).c_str());
            if (more == nullptr) {
                curl_slist_free_all(headers);
            }
            headers = more;
        }
        if (headers == nullptr) {
            curl_easy_cleanup(std::exchange(handle_, nullptr));
            return nullptr;
        }
        headers_ = headers;
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    if (!settings_.ca_file.empty() || !settings_.ca_dir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, settings_.ca_dir.empty() ? nullptr : settings_.ca_dir.c_str());
    }
    if (settings_.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy->c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, settings_.no_proxy.c_str());
    }
    return h;
}

void Transfer::header_line(const char *data, std::size_t size) {
    // Only the thread driving libcurl reads the head.
    last_byte_time_ = now_seconds();
    replied_ = true;
    head_.take_line(std::string_view(data, size));
    if (head_.ended) {
        // libcurl's clock: from the request sent to its answer's first byte.
        curl_off_t sent = 0;
        curl_off_t answered = 0;
        auto *h = static_cast<CURL *>(handle_);
        bool timed = curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
                     curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &answered) == CURLE_OK;
        std::lock_guard lock(mutex_);
        head_end_time_ = last_byte_time_;
        round_trip_ = timed ? static_cast<double>(std::max<curl_off_t>(0, answered - sent)) / 1e6 : 0;
    }
}

void Transfer::time_out() {
    {
        std::lock_guard lock(mutex_);
        fail_locked("the reply stalled");
    }
    finish(CURLE_OPERATION_TIMEDOUT);
}

void Transfer::notify_locked() {
    news_pending_ = true;
    if (place_ == Place::thread) {
        news_();
        return;
    }
    try {
        news_();
    } catch (py::error_already_set &err) {
        zrt::discard_as_unraisable(err, "telling a download of its transfer");
    }
}

void Transfer::fail_locked(std::string reason, bool permanent) {
    if (error_.empty()) {
        error_ = std::move(reason);
        permanent_ = permanent;
    }
}

// Decides what the response means before any of its body is written; an
// answer that is not (the rest of) the file never reaches the file.
bool Transfer::judge_locked() {
    judged_ = true;
    if (head_.ended) {
        verdict_ = judge(plan_, head_);
    } else {
        // The connection closed inside the head: no reply at all.
        verdict_ = Verdict{};
        verdict_.reason = "the reply ended inside its head";
    }
    if (verdict_.kind == Verdict::Write) {
        announced_ = announced_length(head_);
        int error_number =
            plan_.slice ? sink_.open_at(plan_.path, plan_.slice->first, plan_.slice->last - plan_.slice->first + 1)
                        : sink_.open(plan_.path, verdict_.append);
        if (error_number != 0) {
            fail_locked(std::string("cannot open the file: ") + std::strerror(error_number),
                        name_refused_by_file_system(error_number));
            verdict_.kind = Verdict::Fail;
        }
        written_ = verdict_.stored;
        if (settings_.digest && !verdict_.append && sink_.is_open()) {
            try {
                sink_.start_digest();
            } catch (std::runtime_error &err) {
                fail_locked(err.what());
                verdict_.kind = Verdict::Fail;
            }
        }
        // Records are timed from the end of the head, as a reader of the
        // reply sees it, not from the first bytes of the body.
        last_record_time_ = head_end_time_;
        last_report_time_ = now_seconds();
        last_record_bytes_ = written_;
        if (settings_.may_slice && verdict_.kind == Verdict::Write && !verdict_.append) {
            offer_ = slice_offer(head_);
            char *url = nullptr;
            if (offer_ && curl_easy_getinfo(static_cast<CURL *>(handle_), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
                url != nullptr) {
                effective_url_ = url;
            } else {
                offer_.reset();
            }
        }
    }
    // The attempt wants the start of the body only to draw a bar, to time
    // progress records, to share it with slices or, a slice's, to share it
    // further; otherwise it learns everything when the transfer ends.
    if (settings_.bar_interval > 0 || settings_.record_interval > 0 || offer_ || plan_.slice) {
        notify_locked();
    }
    return verdict_.kind == Verdict::Write;
}

std::size_t Transfer::body(const char *data, std::size_t size) {
    double now = now_seconds();
    last_byte_time_ = now;
    std::lock_guard lock(mutex_);
    if (stopped_ || (!judged_ && !judge_locked()) || verdict_.kind != Verdict::Write) {
        return 0; // ends the transfer
    }
    if (verdict_.body_length >= 0 && body_bytes_ + static_cast<long long>(size) > verdict_.body_length) {
        fail_locked("the body is longer than its range");
        return 0;
    }
    // Past the cut the slices have the body: the transfer takes the bytes
    // up to it and ends (libcurl reads the short count as a write error,
    // which settle() takes for the end).
    const std::size_t given = size;
    if (cut_ >= 0) {
        if (written_ >= cut_) {
            cut_reached_ = true;
            return 0;
        }
        size = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(size), cut_ - written_));
    }
    // A body announced as large goes to the worker from its first byte: a
    // disk that stops taking it must not stop the loop in the meantime.
    if (place_ == Place::loop &&
        (offloaded_ || body_bytes_ + static_cast<long long>(size) > inline_body_limit ||
         announced_ > inline_body_limit)) {
        if (!offloaded_) {
            pending_ = std::move(held_); // what was gathered goes first
            held_ = std::string();
        }
        offloaded_ = true;
        if (writing_ && pending_.size() + size > write_batch_limit) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE; // libcurl keeps the bytes until resume()
        }
        pending_.append(data, size);
        if (!writing_) {
            write_next();
        }
    } else if (place_ == Place::thread && !plan_.slice &&
               (offloaded_ || body_bytes_ + static_cast<long long>(size) > inline_body_limit ||
                announced_ > inline_body_limit)) {
        // A large body on a transfer thread: a worker writes (and hashes) one
        // batch while this thread receives the next, so the copy into the
        // file and the copy out of the socket take two cores instead of
        // following each other on one. A slice writes its part itself, as a
        // small body is written: the parts already keep a thread each busy,
        // and a hand-off per batch only made each part pause for its worker
        // and leave its connection unread meanwhile. The body a slice shares
        // keeps its batches after the cut.
        if (write_failed_) {
            return 0;
        }
        if (!offloaded_) {
            offloaded_ = true;
            pending_.reserve(2 * drain_batch + CURL_MAX_WRITE_SIZE); // never grown past it
            pending_.append(held_); // what was gathered goes first
            give_back(held_);
        }
        if (writing_ && pending_.size() + size > 2 * drain_batch) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE; // libcurl keeps the bytes until the worker takes the batch
        }
        pending_.append(data, size);
        if (!writing_ && pending_.size() >= drain_batch) {
            start_drain_locked();
        }
    } else {
        // libcurl hands the body over in pieces of 16 KiB: they are gathered
        // and written a few at a time, which costs the file system less.
        if (write_failed_) {
            return 0;
        }
        if (held_.empty() && size >= direct_write_size) {
            // A large piece (the socket's whole backlog at once) is written
            // as it comes: gathering it would only copy it.
            if (!write_locked(data, size)) {
                return 0;
            }
        } else {
            if (held_.capacity() < held_capacity) {
                held_ = take_buffer();
            }
            if (held_.empty()) {
                gathering.push_back(weak_from_this());
            }
            held_.append(data, size);
            if (held_.size() >= held_limit && !write_held_locked()) {
                return 0;
            }
        }
    }
    body_bytes_ += static_cast<long long>(size);
    written_ += static_cast<long long>(size);
    if (settings_.record_interval > 0 && now - last_record_time_ >= settings_.record_interval) {
        auto rate = static_cast<long long>(static_cast<double>(written_ - last_record_bytes_) /
                                           settings_.record_interval);
        record_ = ProgressRecord{verdict_.required, written_, rate};
        last_record_time_ = now;
        last_record_bytes_ = written_;
        notify_locked();
    } else if (settings_.bar_interval > 0 && now - last_report_time_ >= settings_.bar_interval) {
        last_report_time_ = now;
        notify_locked();
    }
    if (size < given) {
        cut_reached_ = true;
    }
    return size;
}

void Transfer::write_gathered() {
    std::lock_guard lock(mutex_);
    if (!held_.empty() && sink_.is_open() && !stopped_) {
        write_held_locked();
    }
}

// Bytes are hashed where they are written (the sink), and nowhere else:
// gathered bytes that move to a worker with the rest of a growing body are
// hashed there.
bool Transfer::write_held_locked() {
    bool written = write_locked(held_.data(), held_.size());
    held_.clear();
    return written;
}

bool Transfer::write_locked(const char *data, std::size_t size) {
    int error_number = sink_.write(data, size);
    if (error_number != 0) {
        write_failed_ = true;
        fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        return false;
    }
    return true;
}

// Hands the waiting bytes to a worker thread; the next batch follows when
// this one is on disk, so the file grows in order.
void Transfer::write_next() {
    writing_ = true;
    auto batch = std::make_shared<std::string>(std::move(pending_));
    pending_ = std::string();
    pending_.reserve(write_batch_limit + receive_buffer_size);
    auto result = std::make_shared<int>(0);
    std::shared_ptr<Transfer> self = shared_from_this();
    zrt::post_off_loop(
        loop_,
        [self, batch, result] {
            std::lock_guard lock(self->write_mutex_);
            if (!self->stopped_ && self->sink_.is_open()) {
                *result = self->sink_.write(batch->data(), batch->size());
            }
        },
        [self, result] { self->written(*result); });
}

void Transfer::start_drain_locked() {
    writing_ = true;
    zrt::execute([self = shared_from_this()] { self->drain(); });
}

// The worker's side: it takes every waiting byte at once, and the transfer
// thread may receive again from that moment (it was paused for want of
// room), not only once the bytes are on disk.
void Transfer::drain() {
    for (;;) {
        std::string batch;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || stopped_ || write_failed_) {
                writing_ = false;
                bool resume = paused_;
                paused_ = false;
                bool end = ending_;
                if (resume && !end && thread_ != nullptr) {
                    // A failed write ends the transfer through its next body
                    // callback, which a paused transfer would never get.
                    thread_->resume(shared_from_this());
                }
                if (!end) {
                    return;
                }
                break;
            }
            batch = std::move(pending_);
            pending_ = std::move(spare_);
            pending_.clear();
            if (paused_ && !ending_) {
                paused_ = false;
                thread_->resume(shared_from_this());
            }
        }
        int error_number = 0;
        {
            std::lock_guard write_lock(write_mutex_);
            if (!stopped_ && sink_.is_open()) {
                error_number = sink_.write(batch.data(), batch.size());
            }
        }
        std::lock_guard lock(mutex_);
        if (error_number != 0) {
            write_failed_ = true;
            fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        }
        spare_ = std::move(batch);
    }
    // libcurl was done before the last bytes were written: the file closes
    // now, and the attempt hears of the end.
    settle(curl_code_);
}

void Transfer::written(int error_number) {
    writing_ = false;
    if (done_) {
        return; // stopped meanwhile
    }
    if (error_number != 0) {
        {
            std::lock_guard lock(mutex_);
            fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        }
        pending_.clear();
        if (ending_) {
            settle(curl_code_);
        } else if (driver_) {
            driver_->drop(this, CURLE_WRITE_ERROR);
        }
        return;
    }
    if (!pending_.empty() && !stopped_) {
        write_next();
    }
    if (paused_ && !ending_ && driver_) {
        paused_ = false;
        driver_->resume(this);
    }
    if (ending_ && !writing_) {
        settle(curl_code_);
    }
}

void Transfer::release_handle() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL *>(std::exchange(handle_, nullptr)));
    }
    curl_slist_free_all(static_cast<curl_slist *>(std::exchange(headers_, nullptr)));
}

void Transfer::finish(int curl_code) {
    // Once settled the attempt may go on: the handle is the driver's alone.
    release_handle();
    if (place_ == Place::loop && offloaded_ && (writing_ || !pending_.empty()) && !stopped_) {
        // The file is complete only once the worker has written the rest.
        ending_ = true;
        curl_code_ = curl_code;
        if (!writing_) {
            write_next();
        }
        return;
    }
    if (place_ == Place::thread && offloaded_) {
        std::lock_guard lock(mutex_);
        if (!stopped_ && !write_failed_ && (writing_ || !pending_.empty())) {
            // The worker settles the transfer once the rest is written.
            ending_ = true;
            curl_code_ = curl_code;
            if (!writing_) {
                start_drain_locked();
            }
            return;
        }
    }
    settle(curl_code);
}

void Transfer::settle(int curl_code) {
    std::unique_lock write_lock(write_mutex_); // no worker writes while the file closes
    std::unique_lock lock(mutex_);
    if (done_) {
        return;
    }
    // What came before the end, whatever ended the transfer, is in the file:
    // a later attempt resumes after it.
    if (sink_.is_open() && !held_.empty() && !stopped_) {
        write_held_locked();
    }
    give_back(held_);
    auto code = static_cast<CURLcode>(curl_code);
    if (cut_reached_ && code == CURLE_WRITE_ERROR) {
        code = CURLE_OK; // it ended at its cut
    }
    if (!stopped_ && error_.empty()) {
        if (!judged_ && code == CURLE_OK) {
            judge_locked(); // a response without a body
        }
        if (judged_ && verdict_.kind == Verdict::Fail) {
            fail_locked(verdict_.reason, head_.status_line_ok && status_is_permanent(head_.status));
        } else if (code != CURLE_OK && (!judged_ || verdict_.kind == Verdict::Write)) {
            // A URL libcurl cannot read, or one (a redirect's included) of
            // another protocol than HTTP(S), stays so.
            bool permanent = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
            fail_locked(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code), permanent);
        } else if (verdict_.kind == Verdict::Write && verdict_.body_length >= 0 && !cut_reached_ &&
                   body_bytes_ < verdict_.body_length) {
            fail_locked("the body is shorter than its range");
        }
    }
    FileSink::Closed closed = sink_.close();
    file_size_ = closed.size;
    if (closed.close_error != 0 && !stopped_) {
        fail_locked(std::string("file write failed: ") + std::strerror(closed.close_error));
    }
    if (error_.empty() && !stopped_) {
        digest_ = std::move(closed.digest);
    }
    write_lock.unlock();
    done_ = true;
    std::shared_ptr<LoopDriver> driver = std::move(driver_);
    if (!stopped_) {
        notify_locked();
    }
    lock.unlock();
    if (driver) {
        driver->release();
    }
}

} // namespace zimra_http
