// The loop's place: a multi handle driven through libcurl's socket interface
// on the loop's thread (engine.hpp).
#include "loop_driver.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/idle_wait.hpp>
#include <zimra_runtime/per_process.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace zimra_http {

namespace {

// How long the driver may go on taking the news of its sockets before it
// lets the loop turn: long enough to take many reads of a fast reply at once,
// short enough that the loop stays responsive.
constexpr double ready_budget = 0.002;
// The longest a transfer waits for its reply on the loop's behalf (see
// LoopDriver::wait_here()); past it the loop waits as usual. The loop's
// timers bound the wait anyway: the stall watch is one, at most a second away.
constexpr double here_wait_limit = 1.0;

} // namespace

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

namespace {

// The core a thread's last loop left, for the next loop on the thread. A
// forked child has its parent's core but not its connections: it parks its
// own.
thread_local zrt::PerProcess<std::unique_ptr<Core>> parked_cores;

std::unique_ptr<Core> &parked_core() {
    return parked_cores.get([] { return new std::unique_ptr<Core>(); });
}

// The drivers of the loops with transfers, or that had some a moment ago.
std::unordered_map<PyObject *, std::weak_ptr<LoopDriver>> &drivers() {
    static auto *all = new std::unordered_map<PyObject *, std::weak_ptr<LoopDriver>>();
    return *all;
}

} // namespace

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
    std::unique_ptr<Core> &parked = parked_core();
    core_ = parked ? std::move(parked) : std::make_unique<Core>();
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
    if (std::unique_ptr<Core> &parked = parked_core(); !parked) {
        parked = std::move(core_);
    } else {
        core_.reset();
    }
}

void LoopDriver::release() {
    if (--transfers_ > 0 || closed_) {
        return;
    }
    py::object loop = loop_ref_();
    if (!loop.is_none()) {
        linger_.start(loop, linger_seconds, [self = shared_from_this()] {}, "keeping the downloads of a loop");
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
// would let the loop wait for it: the driver waits in the loop's place while
// the loop has nothing else to do (zrt::IdleWait), and news of the sockets
// is taken at once, as the loop's reader would.
bool LoopDriver::wait_here(py::handle loop) {
    if (closed_ || !idle_.wait(loop, core_->epoll_fd, here_wait_limit)) {
        return false;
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

} // namespace zimra_http
