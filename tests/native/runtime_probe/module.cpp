// Test-only extension exercising the shared runtime from C++.
#include <pybind11/stl.h>
#include <zimra_runtime/arguments.hpp>
#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/executor.hpp>
#include <zimra_runtime/interrupts.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>
#include <zimra_runtime/offload.hpp>
#include <zimra_runtime/port.hpp>
#include <zimra_runtime/posix.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/retry.hpp>
#include <zimra_runtime/service.hpp>
#include <zimra_runtime/wait.hpp>
#include <zimra_runtime/worker.hpp>
#include <zimra_runtime/writeback.hpp>
#include <zimra_fs/descriptors.hpp>

#include "probes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace py = pybind11;

void register_workers(py::module_ &m);

namespace {

zrt::Coro trivial() { co_return 1; }

zrt::Coro add_later(int a, int b) {
    co_await zrt::lookup("asyncio", "sleep")(0);
    co_return a + b;
}

zrt::Coro await_value(py::object awaitable) {
    py::object value = co_await awaitable;
    co_return value;
}

zrt::Coro raise_after_await(std::string message) {
    co_await zrt::lookup("asyncio", "sleep")(0);
    throw py::value_error(message);
    co_return py::none();
}

// Awaits; any failure becomes cls(message) with the failure as __context__.
zrt::Coro await_and_wrap(py::object awaitable, py::object cls, std::string message) {
    try {
        py::object value = co_await awaitable;
        co_return value;
    } catch (py::error_already_set &err) {
        zrt::raise_with_context(cls, zrt::exception_of(err), message);
    }
}

py::object guarded_call(py::object fn, py::object cls, std::string message) {
    return zrt::guarded([&] { return fn(); }, cls, message);
}

// Appends what happened to `log`: the cleanup must run on cancellation.
zrt::Coro cancel_aware(py::object awaitable, py::list log) {
    try {
        py::object value = co_await awaitable;
        log.append("done");
        co_return value;
    } catch (py::error_already_set &err) {
        log.append(py::str("caught ") + py::str(err.type().attr("__name__")));
        throw;
    }
}

// Catches cancellation and returns instead of re-raising.
zrt::Coro swallow_cancel(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set &err) {
        if (zrt::error_is(err, zrt::lookup("asyncio", "CancelledError"))) {
            co_return py::str("swallowed");
        }
        throw;
    }
    co_return py::str("finished");
}

struct Releaser {
    py::list log;
    ~Releaser() { log.append("released"); }
};

zrt::Coro hold_until_closed(py::object awaitable, py::list log) {
    Releaser releaser{log};
    co_await awaitable;
    co_return py::none();
}

// Holds `value` in the suspended frame's parameter alone.
zrt::Coro hold_parameter(py::object value, py::object awaitable) {
    co_await awaitable;
    co_return py::none();
}

// Holds what make() returns in a local of the suspended frame alone.
zrt::Coro hold_local(py::object make, py::object awaitable) {
    zrt::Held value = make();
    zrt::Held pending = std::move(awaitable);
    co_await pending;
    co_return value;
}

// Awaits each of `awaitables` in turn, logging "before" and "after" each
// and "left" whenever it leaves (zrt::on_leaving).
zrt::Coro log_leaving(py::list awaitables, py::list log) {
    auto left = [&log] { log.append("left"); };
    zrt::on_leaving(left);
    for (py::handle awaitable : awaitables) {
        log.append("before");
        co_await py::reinterpret_borrow<py::object>(awaitable);
        log.append("after");
    }
    co_return py::none();
}

zrt::Coro chain(int depth) {
    if (depth == 0) {
        co_await zrt::lookup("asyncio", "sleep")(0);
        co_return 0;
    }
    py::object below = co_await chain(depth - 1);
    co_return below.cast<int>() + 1;
}

// Runs a nested loop.run_until_complete from inside a coroutine step.
zrt::Coro nested_run(py::object awaitable) {
    py::object loop = zrt::lookup("asyncio", "get_event_loop")();
    py::object value = loop.attr("run_until_complete")(awaitable);
    co_await zrt::lookup("asyncio", "sleep")(0);
    co_return value;
}

// A gate the jobs of run_jobs wait at, opened from Python.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};
Gate &gate() {
    static Gate the_gate;
    return the_gate;
}

// What the last run_jobs ran, and how many of its jobs run right now.
std::mutex ran_mutex;
std::vector<std::size_t> &last_ran() {
    static std::vector<std::size_t> ran;
    return ran;
}
std::atomic<long> running_jobs{0};

py::list ran_so_far() {
    std::lock_guard lock(ran_mutex);
    std::vector<std::size_t> ran = last_ran();
    std::sort(ran.begin(), ran.end());
    py::list indices;
    for (std::size_t index : ran) {
        indices.append(index);
    }
    return indices;
}

// Runs `count` jobs on `threads` workers and returns (indices that ran,
// sorted; how often the tick ran). A job records its index, then, when
// `gated`, waits at the gate until it opens or the batch stops. The job of
// `fault_at` finds a fault (no later job starts), that of `throw_at` throws.
// A job after `fault_at` waits until that fault is found: the threads do not
// race the fault's job, so which later jobs run depends on the batch alone,
// not on how long the fault's thread was kept off a core. Each job sleeps
// `job_seconds` before it ends.
zrt::Coro run_jobs(std::size_t count, unsigned threads, bool gated, long fault_at, long throw_at,
                   bool finish_on_cancel, double job_seconds) {
    auto pool = std::make_shared<zrt::BatchPool>(threads);
    {
        std::lock_guard lock(ran_mutex);
        last_ran().clear();
    }
    long ticks = 0;
    std::shared_ptr<zrt::Batch> batch;
    std::mutex fault_mutex;
    std::condition_variable fault_changed;
    bool fault_found = false;
    batch = std::make_shared<zrt::Batch>(count, [&](std::size_t index) {
        ++running_jobs;
        struct Leaving {
            ~Leaving() { --running_jobs; }
        } leaving;
        {
            std::lock_guard lock(ran_mutex);
            last_ran().push_back(index);
        }
        if (static_cast<long>(index) == throw_at) {
            throw std::runtime_error("job " + std::to_string(index) + " broke");
        }
        if (static_cast<long>(index) == fault_at) {
            batch->skip_from(index + 1);
            std::lock_guard lock(fault_mutex);
            fault_found = true;
            fault_changed.notify_all();
        } else if (fault_at >= 0 && static_cast<long>(index) > fault_at) {
            std::unique_lock lock(fault_mutex);
            while (!fault_found && !batch->stopped()) {
                fault_changed.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        if (gated) {
            std::unique_lock lock(gate().mutex);
            while (!gate().open && (finish_on_cancel || !batch->stopped())) {
                gate().changed.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        if (job_seconds > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(job_seconds));
        }
    });
    zrt::Coro running = zrt::run_batch(pool, batch, [&] { ++ticks; }, 0.01,
                                       finish_on_cancel ? zrt::OnCancel::finish : zrt::OnCancel::stop);
    co_await std::move(running);
    co_return py::make_tuple(ran_so_far(), ticks);
}

// What the last pace_jobs did: jobs ended, the jobs ended when each flush
// began, and the pacers' states still alive (a flush under way keeps its
// state).
struct PaceRecord {
    std::mutex mutex;
    std::atomic<std::size_t> jobs{0};
    std::vector<std::size_t> flush_marks;
    std::atomic<long> states_alive{0};
};
PaceRecord &pace_record() {
    static PaceRecord record;
    return record;
}

// Runs `count` jobs on `threads` workers under a writeback pacer flushing
// every `every` files; each job counts one file. The flush is a stand-in that
// notes when it began and, when `gated_flush`, waits at the gate until it
// opens; with a `folder`, each job writes a file there and the pacer flushes
// that folder's file system. Returns (the marks of the flushes begun, the
// flushes ended).
zrt::Coro pace_jobs(std::size_t count, unsigned threads, std::size_t every, bool gated_flush, std::string folder) {
    PaceRecord &record = pace_record();
    record.jobs = 0;
    {
        std::lock_guard lock(record.mutex);
        record.flush_marks.clear();
    }
    struct Alive {
        Alive() { ++pace_record().states_alive; }
        ~Alive() { --pace_record().states_alive; }
    };
    std::shared_ptr<zrt::WritebackPacer> pacer;
    if (folder.empty()) {
        auto alive = std::make_shared<Alive>();
        pacer = std::make_shared<zrt::WritebackPacer>(every, [alive, gated_flush] {
            {
                PaceRecord &r = pace_record();
                std::lock_guard lock(r.mutex);
                r.flush_marks.push_back(r.jobs.load());
            }
            if (gated_flush) {
                std::unique_lock lock(gate().mutex);
                gate().changed.wait(lock, [] { return gate().open; });
            }
        });
    } else {
        pacer = zrt::WritebackPacer::for_file_system_of(folder, every);
    }
    auto pool = std::make_shared<zrt::BatchPool>(threads);
    std::shared_ptr<zrt::Batch> batch;
    batch = std::make_shared<zrt::Batch>(count, [&](std::size_t index) {
        if (!folder.empty()) {
            std::string path = folder + "/" + std::to_string(index);
            zfs::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!file.valid() || zfs::write_all(file.get(), "x", 1) != 0) {
                throw std::runtime_error("couldn't write " + path);
            }
        }
        pacer->count(1);
        ++record.jobs;
        pacer->keep_pace(*batch);
    });
    zrt::Coro running = zrt::run_batch(pool, batch, nullptr, 0.01);
    co_await std::move(running);
    py::list marks;
    {
        std::lock_guard lock(record.mutex);
        for (std::size_t mark : record.flush_marks) {
            marks.append(mark);
        }
    }
    co_return py::make_tuple(marks, pacer->flushes());
}

} // namespace

// Service threads started by the tests: each sleeps `seconds` (cut short by
// stop() unless it ignores stops), then calls `callback` with the GIL.
struct ProbeService {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> ended{false};
    std::shared_ptr<zrt::ServiceThread> thread;
    py::object *callback = nullptr; // released by whoever calls it, never at exit
};

std::vector<std::shared_ptr<ProbeService>> &probe_services() {
    static auto *all = new std::vector<std::shared_ptr<ProbeService>>();
    return *all;
}

std::size_t start_service(double seconds, bool heed_stop, py::object callback) {
    auto service = std::make_shared<ProbeService>();
    service->callback = new py::object(std::move(callback));
    std::weak_ptr<ProbeService> woken = service;
    service->thread = zrt::ServiceThread::start(
        "probe",
        [service, seconds, heed_stop](const zrt::ServiceThread &self) {
            {
                std::unique_lock lock(service->mutex);
                service->wake.wait_for(lock, std::chrono::duration<double>(seconds),
                                       [&] { return heed_stop && self.stopping(); });
            }
            if (!(heed_stop && self.stopping())) {
                zrt::with_gil([&] {
                    (*service->callback)();
                    delete service->callback;
                });
            }
            service->ended.store(true);
        },
        [woken] {
            if (auto service = woken.lock()) {
                std::lock_guard lock(service->mutex);
                service->wake.notify_all();
            }
        });
    probe_services().push_back(service);
    return probe_services().size() - 1;
}

// The file layer's probe functions (files.cpp).
void register_file_layer(py::module_ &m);

ZIMRA_MODULE(_runtime_probe, m) {
    // The import table first, as in every module: a class registered before
    // an import that a Ctrl-C interrupts stays registered, and the next
    // import of the module would fail on it.
    // The zimra_probe_* modules are written by the tests that use them.
    zrt::imports(m, {
        {"eager_colorsys", "colorsys", zrt::eager},
        {"target", "zimra_probe_target"},
        {"target_value", "zimra_probe_target:value"},
        {"target_sub", "zimra_probe_target:sub"},
        {"missing", "zimra_probe_missing"},
        {"missing_name", "zimra_probe_target:no_such_name"},
        {"fresh_target", "zimra_probe_target", zrt::every_use},
    });
    m.def("global_of", [](std::string name) { return zrt::global(name.c_str()); });
    m.def("handle_interrupts", &zrt::handle_interrupts);
    // (deepest nesting, too deep) of JSON text given in pieces.
    m.def("json_nesting", [](std::vector<std::string> pieces) {
        zrt::JsonNesting nesting;
        for (const std::string &piece : pieces) {
            nesting.feed(piece);
        }
        return std::make_pair(nesting.deepest(), nesting.too_deep());
    });
    m.attr("helper") = py::none();
    m.def("trivial", &trivial);
    m.def("add_later", &add_later);
    m.def("await_value", &await_value);
    m.def("raise_after_await", &raise_after_await);
    m.def("await_and_wrap", &await_and_wrap);
    m.def("guarded_call", &guarded_call);
    m.def("cancel_aware", &cancel_aware);
    m.def("swallow_cancel", &swallow_cancel);
    m.def("hold_until_closed", &hold_until_closed);
    m.def("hold_parameter", &hold_parameter);
    m.def("hold_local", &hold_local);
    m.def("log_leaving", &log_leaving);
    m.def("chain", &chain);
    m.def("nested_run", &nested_run);
    m.def("call_helper", [](py::args args) { return zrt::global("helper")(*args); });

    register_file_layer(m);
    register_workers(m);
    m.def("truthy", [](py::object value) { return zrt::truthy(value); });
    m.def("fsencode", [](py::object path) { return py::bytes(zrt::fsencode(path)); });
    m.def("fsdecode", [](py::bytes native) { return zrt::fsdecode(std::string(native)); });
    m.def("call_with_keywords", [](py::object callable, py::object first, py::object second, py::object third) {
        static const zrt::Keywords names{"alpha", "beta"};
        return names.call(callable, {first}, {second, third});
    });
    m.def("run_jobs", &run_jobs, py::arg("count"), py::arg("threads"), py::arg("gated") = false,
          py::arg("fault_at") = -1, py::arg("throw_at") = -1, py::arg("finish_on_cancel") = false,
          py::arg("job_seconds") = 0.0);
    m.def("set_gate", [](bool open) {
        {
            std::lock_guard lock(gate().mutex);
            gate().open = open;
        }
        gate().changed.notify_all();
    });
    m.def("pace_jobs", &pace_jobs, py::arg("count"), py::arg("threads"), py::arg("every"),
          py::arg("gated_flush") = false, py::arg("folder") = "");
    m.def("paced_jobs_ended", [] { return pace_record().jobs.load(); });
    m.def("pace_flushes_begun", [] {
        std::lock_guard lock(pace_record().mutex);
        return pace_record().flush_marks.size();
    });
    m.def("pacer_states_alive", [] { return pace_record().states_alive.load(); });
    m.def("usable_cpus", &zrt::usable_cpus);
    m.def("sleep_without_gil", [](double seconds) {
        zrt::without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    });
    // Sleeps until a signal cuts the sleep short, then waits on nothing until
    // another one comes, and only then runs Python's signal handlers: as a
    // thread does that the first signal meets past its last check for signals,
    // on its way into a wait.
    m.def("wait_past_a_signal", [] {
        zrt::without_gil([] {
            timespec nap{60, 0};
            ::nanosleep(&nap, nullptr);
            ::poll(nullptr, 0, -1);
        });
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    });
    m.def("start_service", &start_service, py::arg("seconds"), py::arg("heed_stop"), py::arg("callback"));
    m.def("stop_service", [](std::size_t index) { probe_services().at(index)->thread->stop(); });
    m.def("service_ended", [](std::size_t index) { return probe_services().at(index)->ended.load(); });
    m.def("service_threads", [] {
        py::list names;
        for (const std::string &name : zrt::service_thread_names()) {
            names.append(name);
        }
        return names;
    });
    m.def("last_ran", &ran_so_far);
    m.def("running_jobs", [] { return running_jobs.load(); });
    m.def("format", [](py::object value, std::string spec) { return zrt::format(value, spec.c_str()); });
    m.def("raise_instance", [](py::object exc) { zrt::raise(exc); });
    m.def("raise_new", [](py::object cls, py::object message) { zrt::raise_new(cls, message); });
    // Calls fn(); says whether its failure was an ordinary one, or re-raises.
    m.def("is_ordinary", [](py::object fn) {
        try {
            fn();
        } catch (py::error_already_set &err) {
            return zrt::is_ordinary(err);
        }
        return true;
    });
    m.def("closing", [](py::object resource, py::object use) {
        return zrt::closing(resource, [&](py::object r) { return use(r); });
    });
    m.def("thrown_exception", [](py::object type, py::object value, py::object trace) {
        return zrt::thrown_exception(type, value, trace);
    });
    // Looks the class and the message up only when the body fails.
    m.def("guarded_lazily", [](py::object fn, py::object make_cls, py::object make_message) {
        return zrt::guarded([&] { return fn(); }, [&] { return make_cls(); },
                            [&] { return make_message(); });
    });
    m.def("bind_secret_arguments", [](py::args args, py::kwargs kwargs) {
        auto bound = zrt::bind_arguments("login", {"username", "password"}, args, kwargs);
        return py::make_tuple(bound[0], bound[1]);
    });
    m.def("assertions_enabled", &zrt::assertions_enabled);

    // The retry policy: names of the failure kinds, and both loops driven
    // from Python. `permanent` is a class (or tuple) of permanent failures;
    // `sleep` is looked up on this module at each wait.
    auto kind_name = [](zrt::Failure kind) {
        return kind == zrt::Failure::permanent   ? "permanent"
               : kind == zrt::Failure::interrupt ? "interrupt"
                                                 : "transient";
    };
    m.def("failure_kind", [kind_name](py::object exc, bool permanent) {
        return kind_name(zrt::failure_kind(exc, permanent));
    });
    // `again(result)`, unless None, sends an attempt's result back for
    // another attempt at once.
    auto policy_of = [](py::object interval, long long most_attempts, py::object again) {
        zrt::RetryPolicy policy{std::move(interval), most_attempts, [] { return zrt::global("sleep_for_retry"); }};
        if (!again.is_none()) {
            policy.again_at_once = [again](py::handle result) { return zrt::truthy(again(result)); };
        }
        return policy;
    };
    auto judge_by = [](py::object permanent) {
        return [permanent](py::handle failure) {
            return zrt::failure_kind(failure, PyErr_GivenExceptionMatches(failure.ptr(), permanent.ptr()) != 0);
        };
    };
    m.attr("sleep_for_retry") = py::none();
    m.def("retry_blocking", [policy_of, judge_by](py::object attempt, py::object permanent, py::object interval,
                                                   long long most_attempts, py::list reports, py::object again) {
        return zrt::retry_blocking(
            policy_of(interval, most_attempts, again), [&] { return attempt(); }, judge_by(permanent),
            [&](py::handle failure, long long failures) { reports.append(py::make_tuple(failures, failure)); },
            [](py::handle failure) { zrt::raise_with_context(PyExc_RuntimeError, failure, "gave up"); });
    }, py::arg("attempt"), py::arg("permanent"), py::arg("interval"), py::arg("most_attempts"), py::arg("reports"),
       py::arg("again") = py::none());
    m.def("retry_async", [policy_of, judge_by](py::object attempt, py::object permanent, py::object interval,
                                                long long most_attempts, py::list reports, py::object again) {
        return zrt::retry_async(
            policy_of(interval, most_attempts, again), [attempt] { return attempt(); }, judge_by(permanent),
            [reports](py::handle failure, long long failures) mutable { reports.append(py::make_tuple(failures, failure)); },
            [](py::handle failure) { zrt::raise_with_context(PyExc_RuntimeError, failure, "gave up"); });
    }, py::arg("attempt"), py::arg("permanent"), py::arg("interval"), py::arg("most_attempts"), py::arg("reports"),
       py::arg("again") = py::none());

    zrt::PyClass greeter(m, "Greeter");
    greeter
        .def("__init__",
             [](py::object self, std::string name) {
                 zrt::set_private_attr(self, "Greeter", "__name", py::str(name));
             })
        .def("greet", [](py::object self) {
            return py::str("hello ") + py::str(zrt::private_attr(self, "Greeter", "__name"));
        })
        .def("greet_later", [](py::object self) -> zrt::Coro {
            co_await zrt::lookup("asyncio", "sleep")(0);
            co_return py::str("later ") + py::str(zrt::private_attr(self, "Greeter", "__name"));
        })
        .def_private("__secret", [](py::object self) { return 42; })
        .def_static("make", [](std::string name) {
            return zrt::global("Greeter")(name);
        })
        .def_property("name", [](py::object self) {
            return zrt::private_attr(self, "Greeter", "__name");
        });

    // A job whose work awaits `step` and then fails with `failure` when one
    // is given; `log` records where the work got to.
    static constexpr zrt::JobKind probe_job{"working", "already working"};
    zrt::PyClass worker(m, "Worker");
    worker
        .def("__init__",
             [](py::object self) {
                 self.attr("working") = false;
                 self.attr("task") = py::none();
                 self.attr("error") = py::none();
             })
        .def("start",
             [](py::object self, py::object step, py::object failure, py::list log) -> zrt::Coro {
                 auto work = [](py::object self, py::object step, py::object failure, py::list log) -> zrt::Coro {
                     try {
                         log.append(py::make_tuple("working", self.attr("working")));
                         co_await step;
                         if (!failure.is_none()) {
                             zrt::raise(failure);
                         }
                         zrt::job_succeeded(self, probe_job);
                         log.append(py::make_tuple("succeeded", self.attr("working")));
                     } catch (...) {
                         zrt::job_failed(self, probe_job);
                     }
                     co_return py::str("done");
                 };
                 zrt::start_job(self, probe_job, work(self, step, failure, log).to_python());
                 co_return py::none();
             })
        .def("outcome", [](py::object self) { return zrt::job_outcome(self); })
        .def("ended_or", [](py::object self, py::object other) { return zrt::job_ended_or(self, other); });

    // Awaits `work()` run on a worker thread; `abandoned` as the runtime takes it.
    m.def("await_in_worker_thread", [](py::object work, py::object abandoned) -> zrt::Coro {
        py::object result = co_await zrt::in_worker_thread(work, abandoned);
        co_return result;
    }, py::arg("work"), py::arg("abandoned") = py::none());

    zrt::PyClass(m, "Record").def_fields({{"a"}, {"b", py::int_(2)}});

    m.def("subclass_of", [](py::module_ into, py::object base) {
        zrt::PyClass derived(into, "Derived", py::make_tuple(base));
        derived.def("extra", [](py::object self) { return self.attr("base_value")().cast<int>() * 2; });
        return derived.type();
    });

    // Work off the loop: `seconds` of sleep on a worker thread, then `value`
    // (or OSError(errno) when errno is not 0) on the loop.
    m.def("off_loop", [](py::object value, double seconds, int error_number) {
        return zrt::off_loop(
            [seconds, error_number] {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                return error_number;
            },
            [value](int &error) -> py::object {
                if (error != 0) {
                    zrt::raise(zrt::lookup("builtins", "OSError")(error, "failed off the loop"));
                }
                return value;
            });
    }, py::arg("value"), py::arg("seconds") = 0.0, py::arg("error_number") = 0);

    // Work whose captures alone keep `kept` alive: it must be released with
    // the GIL, like the work's own.
    m.def("off_loop_keeping", [](py::object kept) {
        auto held = std::make_shared<py::object>(std::move(kept));
        return zrt::off_loop([held] { return 0; }, [](int &) -> py::object { return py::none(); });
    });

    // The process's shared off-loop machinery, as every module sees it.
    m.def("open_ports", &zrt::open_ports);
    m.def("executor_threads", &zrt::executor_threads);

    // Work for a thread that is no loop's: the worker writes one byte to
    // `fd`, "w" when it ran on another thread than the caller and without
    // the GIL.
    m.def("off_thread", [](int fd) {
        std::thread::id caller = std::this_thread::get_id();
        zrt::execute([fd, caller] {
            char byte = std::this_thread::get_id() != caller && PyGILState_Check() == 0 ? 'w' : 'c';
            [[maybe_unused]] auto written = ::write(fd, &byte, 1);
        });
    });

    register_per_process(m);
    register_linger(m);
    register_idle_wait(m);
}
