// Keeping a per-loop object a moment after its last user.
//
//   zrt::Linger linger_;                                  // a member of the object
//   ...                                                   // its last user ended:
//   linger_.start(loop, 0.1, [self = shared_from_this()] { ... }, "keeping ...");
//
// Work one after the other on a loop (downloads, each with a driver and a
// channel to set up) shares what the first one set up when that outlives each
// user a moment. The loop holds it: start() hands the loop a call `delay`
// seconds ahead that does nothing, and whose argument (a capsule) holds
// `then`. Once the loop has run that call, or dropped it unrun (closing, or
// going away), `then` runs on the loop's thread with the GIL, and what it
// holds goes with it. So the loop turns no more often for the object, and a
// closed loop keeps nothing.
//
// One at a time: start() while a call is pending does nothing, and the
// pending call ends the moment for every user that ended since it was
// handed over. When the loop refuses the call, its error is reported as
// unraisable (`what`) and `then` runs at once. An error `then` raises is
// reported the same way: the loop's call has no caller to take it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

#include "errors.hpp"

namespace zrt {
namespace py = pybind11;

namespace detail {

struct Lingering {
    std::shared_ptr<bool> pending;
    std::function<void()> then;

    // Once only, with the GIL: a refused call's error may hold the capsule
    // for long (its traceback has the call's arguments), and a new start()
    // may be pending by the time the capsule goes.
    void finish() {
        if (!then) {
            return;
        }
        std::function<void()> ending = std::exchange(then, nullptr);
        *pending = false;
        try {
            ending();
        } catch (py::error_already_set &err) {
            discard_as_unraisable(err, "ending what a loop kept a moment");
        }
    }

    // The capsule's destructor.
    static void end(void *p) {
        std::unique_ptr<Lingering> lingering(static_cast<Lingering *>(p));
        lingering->finish();
    }
};

} // namespace detail

class Linger {
public:
    // Whether the loop holds a call of this object's.
    bool pending() const { return *pending_; }

    // With the GIL, on the loop's thread.
    void start(py::handle loop, double delay, std::function<void()> then, const char *what) {
        if (*pending_) {
            return;
        }
        static py::object *ignore = new py::object(py::cpp_function([](py::handle) {}));
        auto *lingering = new detail::Lingering{pending_, std::move(then)};
        *pending_ = true;
        py::object capsule; // owns `lingering` once made
        try {
            capsule = py::capsule(lingering, &detail::Lingering::end);
            loop.attr("call_later")(delay, *ignore, capsule);
        } catch (py::error_already_set &err) {
            lingering->finish();
            if (!capsule) {
                delete lingering;
            }
            discard_as_unraisable(err, what);
        }
    }

private:
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

} // namespace zrt
