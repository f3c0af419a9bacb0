// One retry policy for every loop that tries again: run an attempt, judge its
// failure (permanent, transient or an interrupt), wait the loop's interval,
// give up after the loop's number of attempts. An attempt may also end by
// asking for another at once (again_at_once), in the same loop.
//
//   zrt::RetryPolicy policy{interval, 0, [] { return zrt::global("time").attr("sleep"); }};
//   py::object reply = zrt::retry_blocking(policy, attempt, zrt::transient_unless_interrupt,
//                                          [&](py::handle failure, long long failures) { ... });
//
// Interrupts (Ctrl-C, exit, cancellation) and permanent failures leave the
// loop at once, as they were raised; only transient ones are retried. The
// sleep function is looked up at every wait, where each loop looked it up
// before, so that tests can make the waits instant.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "coro.hpp"
#include "errors.hpp"

namespace zrt {
namespace py = pybind11;

enum class Failure { transient, permanent, interrupt };

// Interrupts are never retried; of the ordinary failures, the ones that
// another attempt cannot change are `permanent`.
inline Failure failure_kind(py::handle exc, bool permanent) {
    if (!is_ordinary(exc)) {
        return Failure::interrupt;
    }
    return permanent ? Failure::permanent : Failure::transient;
}

// For loops where every ordinary failure may pass with time.
inline Failure transient_unless_interrupt(py::handle exc) { return failure_kind(exc, false); }

struct RetryPolicy {
    // Seconds between attempts, as the caller gave them (messages print it).
    py::object interval;
    // Attempts before giving up; 0: no limit.
    long long most_attempts = 0;
    // The sleep function, looked up at each wait: time.sleep for blocking
    // loops, asyncio.sleep (awaited) for coroutines.
    std::function<py::object()> sleep;
    // When set, an attempt whose result it holds true asks for another at
    // once (a restart, not a failure): no wait, and no attempt counted.
    std::function<bool(py::handle)> again_at_once = nullptr;
};

namespace detail {
[[noreturn]] inline void raise_as_is(py::handle failure) { raise(failure); }
} // namespace detail

// Runs `attempt()` until it returns, with a result that
// `policy.again_at_once` (if set) does not send back at once. After each
// failure `judge(failure)` decides; a transient one is reported through `before_wait(failure,
// failures so far)`, waited for, and, once `most_attempts` have failed,
// handed to `give_up(last failure)`, which must raise.
template <typename Attempt, typename Judge, typename BeforeWait,
          typename GiveUp = decltype(&detail::raise_as_is)>
py::object retry_blocking(const RetryPolicy &policy, Attempt &&attempt, Judge &&judge,
                          BeforeWait &&before_wait, GiveUp &&give_up = &detail::raise_as_is) {
    for (long long failures = 0;;) {
        py::object failure;
        try {
            py::object result = attempt();
            if (!policy.again_at_once || !policy.again_at_once(result)) {
                return result;
            }
            continue; // at once, and not counted
        } catch (py::error_already_set &err) {
            failure = exception_of(err);
        }
        ++failures;
        if (judge(py::handle(failure)) != Failure::transient) {
            raise(failure);
        }
        before_wait(py::handle(failure), failures);
        policy.sleep()(policy.interval);
        if (policy.most_attempts > 0 && failures >= policy.most_attempts) {
            give_up(py::handle(failure));
            raise(failure); // give_up did not raise
        }
    }
}

// The same on the caller's event loop: `attempt()` returns an awaitable (a
// zrt::Coro or a Python awaitable) and the sleep is awaited. The callables are
// kept in this coroutine's frame for as long as it runs. Make the coroutine
// object apart from the co_await, the way coro.hpp asks for conditional
// expressions: GCC 12 may destroy the copied arguments of a call inside a
// co_await operand twice.
//   py::object retrying = zrt::retry_async(policy, attempt, judge, report).to_python();
//   py::object result = co_await retrying;
template <typename Attempt, typename Judge, typename BeforeWait,
          typename GiveUp = decltype(&detail::raise_as_is)>
Coro retry_async(RetryPolicy policy, Attempt attempt, Judge judge, BeforeWait before_wait,
                 GiveUp give_up = &detail::raise_as_is) {
    for (long long failures = 0;;) {
        py::object failure;
        try {
            py::object result = co_await attempt();
            if (!policy.again_at_once || !policy.again_at_once(result)) {
                co_return result;
            }
            continue; // at once, and not counted
        } catch (py::error_already_set &err) {
            failure = exception_of(err);
        }
        ++failures;
        if (judge(py::handle(failure)) != Failure::transient) {
            raise(failure);
        }
        before_wait(py::handle(failure), failures);
        py::object waiting = policy.sleep()(policy.interval);
        co_await waiting;
        if (policy.most_attempts > 0 && failures >= policy.most_attempts) {
            give_up(py::handle(failure));
            raise(failure);
        }
    }
}

} // namespace zrt
