// C++20 coroutines that Python sees as coroutine objects.
//
//   zrt::Coro fetch(py::object url) {
//       py::object reply = co_await zrt::global("client")(url);   // any awaitable
//       co_return reply;
//   }
//
// A function returning zrt::Coro, bound with pybind11, returns an object with
// send/throw/close/__await__ that asyncio accepts everywhere a coroutine is
// expected (create_task, gather, wait_for, run_until_complete, nest_asyncio's
// pure-Python tasks). Inside, `co_await` delegates to the awaitable exactly as
// `await` does: yielded values go straight to the task, thrown exceptions
// (cancellation) go to the innermost awaitable first and then surface at the
// `co_await` as py::error_already_set, which C++ may catch, clean up and
// rethrow. Everything runs with the GIL held, on the thread driving the task.
//
// GCC 12 destroys the temporaries of a conditional expression inside a
// `co_await` operand twice; compute such a value into a named local first:
//   py::object next = ready ? a() : b();  co_await next;
//
// The garbage collector sees what the frame holds through the coroutine
// object: the Python parameters (taken by value), the awaitable and the
// values passing in and out, and locals declared as zrt::Held. A plain
// py::object local is invisible to it; make it zrt::Held when it may lead
// back to the coroutine (self, its task), or the cycle is never collected.
// A coroutine dropped while suspended is not resumed: its frame is destroyed,
// so C++ destructors run but catch blocks don't, since that may happen
// inside the collector. close() and cancellation resume it as Python does.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "coro_frame.hpp"
#include "errors.hpp"

namespace zrt {
namespace py = pybind11;

namespace detail {

struct CoroObject {
    PyObject_HEAD
    Coro::handle_type handle;
    PyObject *inner; // iterator currently delegated to (as by `yield from`)
    bool started;
    bool running;
    bool finished;
};

// "zrt::Coro ns::fetch(pybind11::object)" -> "fetch"; qualname keeps scopes.
inline std::string coroutine_name(const char *signature, bool qualified) {
    std::string s = signature ? signature : "";
    auto paren = s.find('(');
    if (paren != std::string::npos) {
        s.resize(paren);
    }
    auto space = s.rfind(' ');
    if (space != std::string::npos) {
        s = s.substr(space + 1);
    }
    for (std::size_t at; (at = s.find("{anonymous}::")) != std::string::npos;) {
        s.erase(at, 13);
    }
    if (!qualified) {
        auto colon = s.rfind("::");
        if (colon != std::string::npos) {
            s = s.substr(colon + 2);
        }
    } else {
        for (std::size_t at; (at = s.find("::")) != std::string::npos;) {
            s.replace(at, 2, ".");
        }
    }
    return s.empty() ? std::string("coroutine") : s;
}

// Like the interpreter's own lookup for `await x`: coroutines are their own
// iterator, anything else must offer __await__ returning an iterator.
inline PyObject *awaitable_iterator(PyObject *awaitable) {
    if (PyCoro_CheckExact(awaitable)) {
        return Py_NewRef(awaitable);
    }
    PyTypeObject *type = Py_TYPE(awaitable);
    if (PyGen_CheckExact(awaitable)) {
        // Generator-based coroutines (types.coroutine) are awaitable.
        PyObject *code = PyObject_GetAttrString(awaitable, "gi_code");
        if (code != nullptr) {
            PyObject *flags = PyObject_GetAttrString(code, "co_flags");
            Py_DECREF(code);
            long value = flags ? PyLong_AsLong(flags) : 0;
            Py_XDECREF(flags);
            if (value & CO_ITERABLE_COROUTINE) {
                return Py_NewRef(awaitable);
            }
        }
        PyErr_Clear();
    }
    if (type->tp_as_async != nullptr && type->tp_as_async->am_await != nullptr) {
        PyObject *it = type->tp_as_async->am_await(awaitable);
        if (it == nullptr) {
            return nullptr;
        }
        if (PyCoro_CheckExact(it)) {
            Py_DECREF(it);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 type->tp_name);
    return nullptr;
}

// Throws `exc` into the delegate iterator, as `yield from` does.
inline PySendResult throw_into(PyObject *inner, PyObject *exc, PyObject **result) {
    *result = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // GeneratorExit closes the delegate, then is raised in our own body.
        PyObject *close = PyObject_GetAttrString(inner, "close");
        if (close == nullptr) {
            PyErr_Clear();
        } else {
            PyObject *r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (r == nullptr) {
                return PYGEN_ERROR;
            }
            Py_DECREF(r);
        }
        restore_error(exc);
        return PYGEN_ERROR;
    }
    PyObject *method = PyObject_GetAttrString(inner, "throw");
    if (method == nullptr) {
        PyErr_Clear();
        restore_error(exc);
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(method, exc);
    Py_DECREF(method);
    if (r != nullptr) {
        *result = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        py::object stop = fetch_error();
        PyObject *value = PyObject_GetAttrString(stop.ptr(), "value");
        if (value == nullptr) {
            return PYGEN_ERROR;
        }
        *result = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

inline void destroy_frame(CoroObject *self) {
    if (self->handle) {
        // Destroying the frame runs C++ destructors, which may release Python
        // objects; keep any pending error intact across that.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        auto h = std::exchange(self->handle, {});
        h.destroy();
        PyErr_Restore(type, value, trace);
    }
}

// Collects the outcome of a coroutine that ran to completion.
inline PySendResult finish(CoroObject *self, PyObject **result) {
    self->finished = true;
    Coro::promise_type &p = self->handle.promise();
    PySendResult status;
    if (p.error) {
        try {
            std::rethrow_exception(std::exchange(p.error, nullptr));
        } catch (...) {
            set_error_from_current_exception();
        }
        *result = nullptr;
        status = PYGEN_ERROR;
    } else {
        *result = p.result ? p.result.release().ptr() : Py_NewRef(Py_None);
        status = PYGEN_RETURN;
    }
    destroy_frame(self);
    return status;
}

// One step of the coroutine: deliver `value` or `exc` (borrowed, at most one
// non-null) to whatever it is suspended on, and run until it yields, returns
// or raises. Mirrors the interpreter's own gen_send_ex/`yield from`.
inline PySendResult step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **result) {
    *result = nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->finished) {
        if (exc != nullptr) {
            restore_error(exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    Coro::promise_type &p = self->handle.promise();
    self->running = true;
    struct Running {
        CoroObject *self;
        ~Running() { self->running = false; }
    } running_guard{self};

    if (!self->started) {
        if (exc != nullptr) {
            // Throwing into a coroutine that never ran: it never will.
            self->finished = true;
            destroy_frame(self);
            restore_error(exc);
            return PYGEN_ERROR;
        }
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
    } else if (self->inner != nullptr) {
        PyObject *r = nullptr;
        PySendResult sr = exc != nullptr
                              ? throw_into(self->inner, exc, &r)
                              : PyIter_Send(self->inner, value ? value : Py_None, &r);
        if (sr == PYGEN_NEXT) {
            *result = r;
            return PYGEN_NEXT;
        }
        Py_CLEAR(self->inner);
        if (sr == PYGEN_RETURN) {
            p.sent = r;
        } else {
            p.thrown = fetch_error().release().ptr();
        }
    } else if (exc != nullptr) {
        p.thrown = Py_NewRef(exc);
    } else {
        p.sent = Py_NewRef(value ? value : Py_None);
    }

    // The body has run: it leaves now (on_leaving), before its frame goes.
    auto left = [&p] {
        if (p.leaving) {
            try {
                p.leaving(p.leaving_state);
            } catch (py::error_already_set &err) {
                discard_as_unraisable(err, "leaving a coroutine");
            } catch (...) {
                set_error_from_current_exception();
                PyErr_WriteUnraisable(nullptr);
            }
        }
    };
    for (;;) {
        {
            struct Resuming {
                Coro::promise_type *outer = std::exchange(running_promise, nullptr);
                ~Resuming() { running_promise = outer; }
            } resuming;
            running_promise = &p;
            self->handle.resume();
        }
        if (self->handle.done()) {
            left();
            return finish(self, result);
        }
        PyObject *awaitable = std::exchange(p.awaiting, nullptr);
        PyObject *it = awaitable_iterator(awaitable);
        Py_DECREF(awaitable);
        if (it == nullptr) {
            p.thrown = fetch_error().release().ptr();
            continue;
        }
        PyObject *r = nullptr;
        PySendResult sr = PyIter_Send(it, Py_None, &r);
        if (sr == PYGEN_NEXT) {
            self->inner = it;
            *result = r;
            left();
            return PYGEN_NEXT;
        }
        Py_DECREF(it);
        if (sr == PYGEN_RETURN) {
            p.sent = r;
        } else {
            p.thrown = fetch_error().release().ptr();
        }
    }
}

// Raises StopIteration(value) for a return, the way generators report it.
inline PyObject *return_as_stop_iteration(PyObject *value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

inline PyObject *send_or_raise(CoroObject *self, PyObject *value, PyObject *exc) {
    PyObject *result = nullptr;
    switch (step(self, value, exc, &result)) {
    case PYGEN_NEXT:
        return result;
    case PYGEN_RETURN:
        return return_as_stop_iteration(result);
    default:
        return nullptr;
    }
}

inline PySendResult am_send(PyObject *self, PyObject *value, PyObject **result) {
    return step(reinterpret_cast<CoroObject *>(self), value, nullptr, result);
}

inline PyObject *iternext(PyObject *self) {
    PyObject *result = nullptr;
    switch (step(reinterpret_cast<CoroObject *>(self), Py_None, nullptr, &result)) {
    case PYGEN_NEXT:
        return result;
    case PYGEN_RETURN:
        if (result == Py_None) {
            Py_DECREF(result);
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        return return_as_stop_iteration(result);
    default:
        return nullptr;
    }
}

inline PyObject *method_send(PyObject *self, PyObject *value) {
    return send_or_raise(reinterpret_cast<CoroObject *>(self), value, nullptr);
}

// throw(exc) or the older throw(type[, value[, traceback]]).
inline PyObject *method_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    py::handle type = args[0];
    py::handle value = nargs > 1 ? args[1] : Py_None;
    py::handle trace = nargs > 2 ? args[2] : Py_None;
    py::object exc;
    try {
        exc = thrown_exception(type, value, trace);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    return send_or_raise(reinterpret_cast<CoroObject *>(self), nullptr, exc.ptr());
}

// close(): GeneratorExit at the suspension point; the body may clean up and
// return or re-raise, but may not await again.
inline int close_coroutine(CoroObject *self) {
    if (self->finished || !self->handle) {
        return 0;
    }
    if (!self->started) {
        self->finished = true;
        destroy_frame(self);
        return 0;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (exit == nullptr) {
        return -1;
    }
    PyObject *result = nullptr;
    PySendResult sr = step(self, nullptr, exit, &result);
    Py_DECREF(exit);
    if (sr == PYGEN_NEXT) {
        Py_DECREF(result);
        Py_CLEAR(self->inner);
        self->finished = true;
        destroy_frame(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (sr == PYGEN_RETURN) {
        Py_DECREF(result);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

inline PyObject *method_close(PyObject *self, PyObject *) {
    if (close_coroutine(reinterpret_cast<CoroObject *>(self)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

inline PyObject *am_await(PyObject *self) { return Py_NewRef(self); }

inline PyObject *get_name(PyObject *self, void *qualified) {
    CoroObject *c = reinterpret_cast<CoroObject *>(self);
    const char *signature = c->handle ? c->handle.promise().function_name : nullptr;
    std::string name = coroutine_name(signature, qualified != nullptr);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

inline PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<CoroObject *>(self)->running);
}

inline PyObject *get_await(PyObject *self, void *) {
    CoroObject *c = reinterpret_cast<CoroObject *>(self);
    return Py_NewRef(c->inner ? c->inner : Py_None);
}

inline PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

inline int traverse(PyObject *obj, visitproc visit, void *arg) {
    CoroObject *self = reinterpret_cast<CoroObject *>(obj);
    Py_VISIT(self->inner);
    if (self->handle) {
        return self->handle.promise().traverse(visit, arg);
    }
    return 0;
}

// Drops what the coroutine holds without resuming it: the delegate first,
// as closing would, then the frame, whose destructors release the rest.
inline void discard(CoroObject *self) {
    if (self->running) {
        return;
    }
    Py_CLEAR(self->inner);
    self->finished = true;
    destroy_frame(self);
}

inline int clear(PyObject *self) {
    discard(reinterpret_cast<CoroObject *>(self));
    return 0;
}

// A coroutine dropped unfinished: this may run inside the collector, where
// resuming the body (and whatever Python its catch blocks call) is unsafe,
// so the frame just goes.
inline void finalize(PyObject *obj) {
    CoroObject *self = reinterpret_cast<CoroObject *>(obj);
    if (self->finished || !self->handle) {
        return;
    }
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    discard(self);
    PyErr_Restore(type, value, trace);
}

inline void dealloc(PyObject *obj) {
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) {
        return; // resurrected by its own cleanup
    }
    CoroObject *self = reinterpret_cast<CoroObject *>(obj);
    PyObject_GC_UnTrack(obj);
    Py_CLEAR(self->inner);
    destroy_frame(self);
    PyObject_GC_Del(obj);
}

inline PyObject *repr(PyObject *self) {
    PyObject *name = get_name(self, reinterpret_cast<void *>(1));
    if (name == nullptr) {
        return nullptr;
    }
    PyObject *r = PyUnicode_FromFormat("<coroutine object %U at %p>", name, self);
    Py_DECREF(name);
    return r;
}

inline PyTypeObject *coro_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(method_send), METH_O, "send(arg) -> send 'arg' into coroutine"},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_throw)),
         METH_FASTCALL, "throw(exc) -> raise exception in coroutine"},
        {"close", method_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_name, nullptr, nullptr, reinterpret_cast<void *>(1)},
        {"cr_running", get_running, nullptr, nullptr, nullptr},
        {"cr_await", get_await, nullptr, nullptr, nullptr},
        {"cr_frame", get_none, nullptr, nullptr, nullptr},
        {"cr_code", get_none, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyAsyncMethods async_methods = {am_await, nullptr, nullptr, am_send};
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
        t.tp_name = "zimra.coroutine";
        t.tp_basicsize = sizeof(CoroObject);
        t.tp_dealloc = dealloc;
        t.tp_finalize = finalize;
        t.tp_as_async = &async_methods;
        t.tp_repr = repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_iternext = iternext;
        t.tp_methods = methods;
        t.tp_getset = getset;
        return t;
    }();
    static bool ready = [] {
        if (PyType_Ready(&type) < 0) {
            throw py::error_already_set();
        }
        // asyncio.iscoroutine() also accepts it through the ABC's
        // structural check; registering makes that explicit and cached.
        py::module_::import("collections.abc")
            .attr("Coroutine")
            .attr("register")(py::handle(reinterpret_cast<PyObject *>(&type)));
        return true;
    }();
    (void)ready;
    return &type;
}

} // namespace detail

inline py::object Coro::to_python() && {
    PyTypeObject *type = detail::coro_type();
    auto *obj = PyObject_GC_New(detail::CoroObject, type);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    obj->handle = release();
    obj->inner = nullptr;
    obj->started = false;
    obj->running = false;
    obj->finished = false;
    PyObject_GC_Track(obj);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(obj));
}

inline Coro::Awaiter Coro::promise_type::await_transform(Coro &&inner) {
    py::object awaitable = std::move(inner).to_python();
    return await_transform(std::move(awaitable));
}

} // namespace zrt

// The frame keeps a reference parameter's referent only as long as the
// caller does, which for bound functions ends at the first suspension; Python
// values are taken by value, so that the frame owns them.
template <typename... Parameters>
struct std::coroutine_traits<zrt::Coro, Parameters...> {
    // (Pointer conversion, since a lambda's own closure type is still
    // incomplete here.)
    static_assert(!((std::is_reference_v<Parameters> &&
                     std::is_convertible_v<std::remove_cvref_t<Parameters> *, pybind11::handle *>) ||
                    ...),
                  "take Python values by value in a zrt::Coro coroutine");
    using promise_type = zrt::Coro::promise_type;
};

namespace pybind11::detail {
// Returning zrt::Coro from a bound function hands Python a coroutine object.
template <>
struct type_caster<zrt::Coro> {
    static constexpr auto name = const_name("collections.abc.Coroutine");
    static handle cast(zrt::Coro &&coro, return_value_policy, handle) {
        return std::move(coro).to_python().release();
    }
};
} // namespace pybind11::detail
