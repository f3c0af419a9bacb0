// The C++ side of zrt::Coro (coro.hpp): the coroutine type, its promise,
// what a suspended body receives when it is resumed, and the Held locals
// that the garbage collector sees through the coroutine's Python object.
#pragma once


#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace zrt {
namespace py = pybind11;

class Held;

class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    // What a suspended C++ coroutine receives when it is resumed.
    class Awaiter {
    public:
        Awaiter(PyObject *awaitable, promise_type *promise) noexcept
            : awaitable_(awaitable), promise_(promise) {}
        Awaiter(Awaiter &&other) noexcept
            : awaitable_(std::exchange(other.awaitable_, nullptr)), promise_(other.promise_) {}
        Awaiter(const Awaiter &) = delete;
        Awaiter &operator=(const Awaiter &) = delete;
        Awaiter &operator=(Awaiter &&) = delete;
        ~Awaiter() { Py_XDECREF(awaitable_); }

        bool await_ready() const noexcept { return false; }
        void await_suspend(handle_type) noexcept;
        py::object await_resume();

    private:
        PyObject *awaitable_; // owned until handed to the promise
        promise_type *promise_;
    };

    struct promise_type {
        // Where the coroutine was defined; gives __name__ and __qualname__.
        const char *function_name = nullptr;
        py::object result;
        std::exception_ptr error;
        PyObject *awaiting = nullptr; // awaitable handed out at a suspension
        PyObject *sent = nullptr;     // value delivered at resumption
        PyObject *thrown = nullptr;   // exception delivered at resumption
        // The frame's copies of the Python parameters, and its Held locals.
        std::vector<const py::object *> parameters;
        std::vector<Held *> locals;
        // Run whenever the body hands control back to whoever drives the
        // coroutine (see on_leaving below), with `leaving_state`.
        void (*leaving)(void *state) = nullptr;
        void *leaving_state = nullptr;

        // Receives the frame's copies of the coroutine's arguments.
        template <typename... Parameters>
        explicit promise_type(Parameters &...copies) {
            parameters.reserve(sizeof...(copies));
            (note_parameter(copies), ...);
        }
        promise_type(const promise_type &) = delete;
        promise_type &operator=(const promise_type &) = delete;
        ~promise_type();

        // Visits every Python object the promise and the frame hold.
        int traverse(visitproc visit, void *arg) const;

        // The default argument is evaluated in the coroutine's own body, so
        // it names the coroutine function.
        Coro get_return_object(std::source_location where = std::source_location::current()) {
            function_name = where.function_name();
            return Coro(handle_type::from_promise(*this));
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void unhandled_exception() noexcept { error = std::current_exception(); }

        template <typename T>
        void return_value(T &&value) {
            if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
                result = py::reinterpret_borrow<py::object>(value);
            } else {
                result = py::cast(std::forward<T>(value));
            }
        }

        Awaiter await_transform(py::handle awaitable) {
            return Awaiter(awaitable.inc_ref().ptr(), this);
        }
        Awaiter await_transform(const py::object &awaitable) {
            return await_transform(py::handle(awaitable));
        }
        Awaiter await_transform(py::object &&awaitable) {
            return Awaiter(awaitable.release().ptr(), this);
        }
        // Awaiting another C++ coroutine goes through its Python object, so
        // cancellation and tracebacks behave the same at every level.
        Awaiter await_transform(Coro &&inner);

    private:
        template <typename T>
        void note_parameter(T &copy) {
            if constexpr (std::is_base_of_v<py::object, std::remove_cv_t<T>>) {
                parameters.push_back(&copy);
            }
        }
    };

    Coro() = default;
    explicit Coro(handle_type h) : handle_(h) {}
    Coro(Coro &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coro &operator=(Coro &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro() { reset(); }

    handle_type release() { return std::exchange(handle_, {}); }

    // The Python coroutine object owning this coroutine.
    py::object to_python() &&;

private:
    void reset() {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }
    handle_type handle_;
};

inline void Coro::Awaiter::await_suspend(handle_type) noexcept {
    promise_->awaiting = std::exchange(awaitable_, nullptr);
}

inline py::object Coro::Awaiter::await_resume() {
    promise_type &p = *promise_;
    if (p.thrown != nullptr) {
        py::object exc = py::reinterpret_steal<py::object>(std::exchange(p.thrown, nullptr));
        restore_error(exc);
        throw py::error_already_set();
    }
    PyObject *value = p.sent != nullptr ? std::exchange(p.sent, nullptr) : Py_NewRef(Py_None);
    return py::reinterpret_steal<py::object>(value);
}

namespace detail {
// The promise of the coroutine whose body runs on this thread right now.
inline thread_local Coro::promise_type *running_promise = nullptr;
} // namespace detail

// Inside a running coroutine body: `leave()` runs, with the GIL, each time
// the body gives control back to whoever drives the coroutine (the task),
// at a suspension or at its end, and never while the body runs. State that
// the body keeps in a form of its own while it runs, and that others may
// look at only while it is suspended, is put right there:
//   auto flush = [&batch] { batch.flush(); };
//   zrt::on_leaving(flush);
// `leave` is a local of the body itself (it is called where it is, as long
// as the frame lives). It replaces any earlier one; a Python error it raises
// is reported as unraisable. Outside a running coroutine it does nothing.
template <typename Leave>
void on_leaving(Leave &leave) {
    if (detail::running_promise != nullptr) {
        detail::running_promise->leaving = [](void *state) { (*static_cast<Leave *>(state))(); };
        detail::running_promise->leaving_state = &leave;
    }
}

// A py::object local of a coroutine body that the garbage collector sees
// through the coroutine object:
//   zrt::Held task = loop.attr("create_task")(...);
// Declare it in the body (or in what the body calls while it runs); outside
// a running coroutine it is an ordinary py::object.
class Held : public py::object {
public:
    Held() { enlist(); }
    Held(py::object value) : py::object(std::move(value)) { enlist(); }
    // Accessors and other values convertible to py::object.
    template <typename T,
              std::enable_if_t<!std::is_base_of_v<py::object, std::decay_t<T>> &&
                                   std::is_convertible_v<T, py::object>,
                               int> = 0>
    Held(T &&value) : py::object(py::object(std::forward<T>(value))) {
        enlist();
    }
    Held(const Held &other) : py::object(other) { enlist(); }
    Held(Held &&other) noexcept : py::object(std::move(other)) { enlist(); }
    Held &operator=(const Held &other) {
        py::object::operator=(other);
        return *this;
    }
    Held &operator=(Held &&other) noexcept {
        py::object::operator=(std::move(other));
        return *this;
    }
    Held &operator=(py::object value) {
        py::object::operator=(std::move(value));
        return *this;
    }
    ~Held() {
        if (owner_ != nullptr) {
            auto &locals = owner_->locals;
            for (auto at = locals.size(); at-- > 0;) {
                if (locals[at] == this) {
                    locals.erase(locals.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                }
            }
        }
    }

private:
    friend struct Coro::promise_type;
    void enlist() {
        owner_ = detail::running_promise;
        if (owner_ != nullptr) {
            owner_->locals.push_back(this);
        }
    }
    Coro::promise_type *owner_ = nullptr;
};

inline Coro::promise_type::~promise_type() {
    // A Held that outlives the frame no longer has a promise to leave.
    for (Held *local : locals) {
        local->owner_ = nullptr;
    }
    Py_XDECREF(awaiting);
    Py_XDECREF(sent);
    Py_XDECREF(thrown);
}

inline int Coro::promise_type::traverse(visitproc visit, void *arg) const {
    Py_VISIT(result.ptr());
    Py_VISIT(awaiting);
    Py_VISIT(sent);
    Py_VISIT(thrown);
    for (const py::object *parameter : parameters) {
        Py_VISIT(parameter->ptr());
    }
    for (const Held *local : locals) {
        Py_VISIT(local->ptr());
    }
    return 0;
}

} // namespace zrt
