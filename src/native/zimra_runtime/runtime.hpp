// The shared native runtime, compiled into every zimra extension module.
//
// Which mechanism for which need (one each; a new need extends this table):
//
//   need                                          mechanism                         header
//   ---------------------------------------------------------------------------------------------
//   a coroutine Python can await                  zrt::Coro                         coro.hpp
//   native work off the loop, on worker threads   the executor: execute (one pool,  executor.hpp
//     (also a job for a thread of ours that is      usable_cpus threads, shared)
//     no loop's: the job tells of its own end)
//   waking a loop from another thread and         the loop's port: port_of /        port.hpp
//     handing it a result or an exception           post_to (one per loop, shared)
//   per-loop state of a client                    attachment() on the loop's port   port.hpp
//   keeping a per-loop object a moment after its  Linger: a call the loop holds     linger.hpp
//     last user (the next user reuses it)           and then runs or drops
//   many short native jobs (files), awaited       run_batch / run_alone; BatchPool  batch.hpp
//                                                   limits a batch's threads
//   one native job off the loop, result back      off_loop / post_off_loop          offload.hpp
//   a blocking Python call off the loop (or off   in_worker_thread (awaited) /      worker.hpp
//     a thread with no loop, unawaited): a kept     start_worker_thread; Python code:
//     pool of daemon workers, with no bound         system._in_worker_thread; a call
//                                                   often quick: call_in_worker_thread
//   a worker's call that needs the loop: a        wait_on_loop (through the port)   worker.hpp
//     coroutine run there and waited for
//   a Python call on a thread that others hold    python_thread (a                  worker.hpp
//     on to: a streamed video's back-pressure,      threading.Thread); Python code:
//     a video's drawing, raw-code training.         system._python_thread
//     Apart from the workers: callers join the
//     thread or ask whether it is alive, and the
//     training's is no daemon: the process's
//     exit waits for it
//   a long-lived thread of ours (the executor,    ServiceThread: one exit policy,   service.hpp
//     transfers, the writeback pacer, the           one fork policy
//     held-output watch, the HTTP deadlines)
//   state a forked child must not share with its  PerProcess<T>: each process      per_process.hpp
//     parent (a pool's queue, a thread's kept       makes its own; the parent's
//     connections, a service's registry)            copy is never touched
//   letting go of the GIL in native code          without_gil (never back past      wait.hpp
//                                                   the interpreter's exit)
//   taking the GIL on a thread Python did         with_gil                          service.hpp
//     not start
//   waiting for another thread's change, with     Changes: change / wait_until      wait.hpp
//     Ctrl-C honoured
//   waiting for a descriptor in an idle loop's    IdleWait (apart: it reads         idle_wait.hpp
//     place (a download's reply from nearby)        asyncio's private fields; other
//                                                   loops wait as usual)
//   processors the process may use                usable_cpus (affinity)            posix.hpp
//   state shared by every extension module        process_wide (a capsule in the    service.hpp
//                                                   interpreter's dictionary)
//   a function from a few Python steps, kept      function_from_steps               python.hpp
//   an object's long job run as a task            start_job / job_outcome           job.hpp
//   file writes that the kernel keeps flushing    WritebackPacer                    writeback.hpp
//   an error a callback or cleanup cannot pass    discard_as_unraisable (a Ctrl-C   errors.hpp
//     on                                            is raised again, never dropped)
//   Ctrl-C in a command: never in the import      handle_interrupts /               interrupts.hpp
//     system's own steps, never lost                interrupted_since
//   an extension module's definition: its         ZIMRA_MODULE                      module.hpp
//     runtime started, a Ctrl-C in its body
//     left as it came
//   a Python name a function reads at every       imports tables / zrt::global      lookup.hpp
//     call (tests patch it), a lazy import
//   an attribute name on a hot path, made once    "name"_name (zrt::literals)       names.hpp
//   a class that behaves as a Python class        PyClass: made by the metaclass,   pyclass.hpp
//     (Python bases, free attributes, private       C++ methods bound on it
//     names mangled)
//   a function's arguments when some are          bind_arguments (no secret in a    arguments.hpp
//     secrets                                       TypeError's text)
//   trying again: a judged failure, a waited      RetryPolicy / retry_blocking /    retry.hpp
//     interval, a bounded number of attempts        retry_async; the wait looked up
//   the depth of outside JSON, before anything    JsonNesting / json_too_deep_text  json_nesting.hpp
//     recursive reads it                            (one pass, constant memory, one
//                                                   limit)
//   outside JSON as Python's objects: read off    zfs::Json (the file layer) made   json_python.hpp
//     the loop, made into what json.loads makes     into objects by JsonToPython
//   where a subfield's datasets lie below the     dataset_folder                    system_tree.hpp
//     system folder
//   a program the system runs (a command,         subprocess / asyncio's            (Python's)
//     gcloud, docker, a copy)                       create_subprocess_*
//   threads that are not ours: the Socket.IO      the library's own                 (python-socketio)
//     client's (its handlers run on them)
//   file work: open beneath a folder, copy,       the file layer, zfs:: (plain C++, <zimra_fs/fs.hpp>
//     remove, walk, replace whole, read whole,      no Python; linked into every
//     the name rules                                module)
//
// Each file includes the headers of what it uses; this one includes them all
// (the precompiled header).
//
//   ZIMRA_MODULE(operations, m) { m.def(...); }
//
// declares the module and records it for zrt::global() lookups.
//
// Imports. A module's registrar starts with its import table, one line per
// module attribute, and code uses the names through zrt::global(name):
//
//   ZIMRA_MODULE(setup, m) {
//       zrt::imports(m, {
//           {"log", "zimra.__internal.utils.log"},        // import ... as log
//           {"Path", "pathlib:Path"},                     // from pathlib import Path
//           {"yaml", "yaml", zrt::eager},                 // imported with the module
//       });
//       zimra_dataset_setup::register_state(m);
//   }
//
// A name is imported when first used (the module's __getattr__ binds it into
// the module namespace), so importing a module costs only what its callers
// use. Mark a line zrt::eager when the module relies on the import's effect
// at import time (or must fail to import without it); eager lines are bound in
// table order before anything after the table runs; a module whose own
// import-time step must come between two imports calls zrt::imports twice,
// the second table extending the first (the machines module does so to make
// the event loop re-entrant before anything else). Mark it zrt::every_use
// for an import a function makes at each call (a test may swap the module in
// sys.modules between calls). An older-style line
//
//   m.attr("name") = zrt::import("dotted");            ->  {"name", "dotted"},
//   m.attr("name") = zrt::lookup("dotted", "attr");    ->  {"name", "dotted:attr"},
//
// goes into the table as shown. Code that used zrt::import("zimra...")
// inline names the module in the table instead and reads it with
// zrt::global, so that every edge between zimra modules is in some table.
// A missing optional package fails on first use, with a note naming the module
// and attribute that wanted it.
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "batch.hpp"
#include "coro.hpp"
#include "coro_frame.hpp"
#include "errors.hpp"
#include "executor.hpp"
#include "idle_wait.hpp"
#include "interrupts.hpp"
#include "job.hpp"
#include "json_nesting.hpp"
#include "linger.hpp"
#include "lookup.hpp"
#include "module.hpp"
#include "names.hpp"
#include "offload.hpp"
#include "per_process.hpp"
#include "port.hpp"
#include "posix.hpp"
#include "pyclass.hpp"
#include "python.hpp"
#include "retry.hpp"
#include "service.hpp"
#include "system_tree.hpp"
#include "wait.hpp"
#include "worker.hpp"
#include "writeback.hpp"
