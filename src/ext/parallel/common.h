// Helpers shared by the parallel unit's sources.
#pragma once

#include "ext/frame/api.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vx::parallel {

// The wall-clock text (is_log true) or a monotonic reading in seconds.
inline py::object now(bool is_log) { return vx::unit("_tools", "get_current_time")(py::bool_(is_log)); }

// A new plain mapping with the items of `obj`, in their order.
inline py::dict fresh_dict(py::handle obj) {
    return py::module_::import("builtins").attr("dict")(obj);
}

// Whether this is the interpreter's main thread, where Ctrl-C arrives.
inline bool in_main_thread() noexcept {
    py::error_scope keep;
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    PyObject* main = threading != nullptr ? PyObject_GetAttrString(threading, "_main_thread") : nullptr;
    PyObject* ident = main != nullptr ? PyObject_GetAttrString(main, "_ident") : nullptr;
    const bool here = ident != nullptr && PyLong_Check(ident) &&
                      PyLong_AsUnsignedLong(ident) == PyThread_get_thread_ident();
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    PyErr_Clear();
    return here;
}

// A with-block over a lock proxy: acquired on construction, released on
// every way out, whatever interrupt arrives meanwhile.
//
// An interrupt inside a manager proxy's call can come after its request left
// and before its answer came back: the lock may be held or free, and the
// connection is out of step. This thread's connection to the lock's manager
// is then closed (at the descriptor, which no interrupt stops): the run's
// manager frees a lock whose holding connection ends, and the next call
// connects again. An interrupt in the release is raised once the release is
// done; on a way out with an error of its own, a KeyboardInterrupt there is
// handed back as a pending Ctrl-C (main thread), which the caller gets next.
class Held {
public:
    explicit Held(py::handle lock)
        : lock_(py::reinterpret_borrow<py::object>(lock)), unwinding_(std::uncaught_exceptions()) {
        try {
            lock_.attr("acquire")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) drop_connection();
            throw;
        }
    }
    ~Held() noexcept(false) {
        std::optional<py::error_already_set> interrupt;
        {
            py::error_scope keep;  // an exception in flight survives the release
            try {
                lock_.attr("release")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) {
                    interrupt = e;
                    drop_connection();
                }
            }
        }
        if (!interrupt) return;
        if (std::uncaught_exceptions() == unwinding_) throw *interrupt;
        if (interrupt->matches(PyExc_KeyboardInterrupt) && in_main_thread()) PyErr_SetInterrupt();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    // Closes this thread's connection to the manager of a lock proxy; nothing
    // for other locks.
    void drop_connection() noexcept {
        py::error_scope keep;
        PyObject* local = PyObject_GetAttrString(lock_.ptr(), "_tls");
        if (local == nullptr) {
            PyErr_Clear();
            return;
        }
        PyObject* connection = PyObject_GetAttrString(local, "connection");
        if (connection == nullptr || PyObject_DelAttrString(local, "connection") < 0) PyErr_Clear();
        Py_DECREF(local);
        if (connection == nullptr) return;
        PyObject* handle = PyObject_GetAttrString(connection, "_handle");
        if (handle == nullptr) PyErr_Clear();
#if !defined(_WIN32)
        long fd = handle != nullptr && PyLong_Check(handle) ? PyLong_AsLong(handle) : -1;
        if (fd >= 0 && PyObject_SetAttrString(connection, "_handle", Py_None) == 0) {
            ::close(static_cast<int>(fd));
        } else
#endif
        {
            PyErr_Clear();
            for (int attempt = 0; attempt < 100; ++attempt) {  // the close itself may be interrupted
                PyObject* done = PyObject_CallMethod(connection, "close", nullptr);
                if (done != nullptr) {
                    Py_DECREF(done);
                    break;
                }
                const bool interrupted = !PyErr_ExceptionMatches(PyExc_Exception);
                PyErr_Clear();
                if (!interrupted) break;
            }
        }
        Py_XDECREF(handle);
        Py_DECREF(connection);
    }

    py::object lock_;
    int unwinding_;
};

// A clean-up (of a run, of its manager) goes to its end whatever arrives
// meanwhile: an interrupt (KeyboardInterrupt, or any other exception that is
// no Exception) raised in one of its steps is kept, the steps go on, and the
// first one kept is raised once everything has stopped. A step's own failure (an Exception)
// is dropped: what it stops may be gone already.
class Steps {
public:
    template <class F>
    bool run(F&& step) {
        try {
            step();
            return true;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) return false;
            ++interrupts_;
            if (!interrupt_) interrupt_ = e;
            return false;
        }
    }
    // Runs `wait(seconds left)` until it completes, for at most `seconds` in
    // all, again after an interrupt.
    template <class F>
    void wait(double seconds, F&& wait_for) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            const int had = interrupts_;
            if (run([&] { wait_for(left > 0 ? left : 0.0); })) return;
            if (had == interrupts_ || left <= 0) return;  // not interrupted, or out of time
        }
    }
    // Raises the kept interrupt, if any; `context` is the failure it ends.
    void raise_kept(py::handle context = py::handle()) {
        if (!interrupt_) return;
        py::error_already_set e = *interrupt_;
        interrupt_.reset();
        if (context && !e.value().is(context)) {
            PyObject* had = PyException_GetContext(e.value().ptr());
            if (had != nullptr)
                Py_DECREF(had);
            else  // as an exception raised while handling another one
                PyException_SetContext(e.value().ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
        }
        throw e;
    }

private:
    std::optional<py::error_already_set> interrupt_;
    int interrupts_ = 0;
};

// Exactly n items of an iterable, with the host's unpacking errors.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// ----------------------------------------------------------- a run's workers
//
// A run has a token. The driver's process counts as started for it; any other
// process that runs one of its tasks first runs the driver's initializer once
// (the pool does it at a worker's start where it can, the task itself where
// the pool does not), so tasks see the driver's settings in every process.

// A new token for one run, and the process marks for it.
std::string new_run_token();
void mark_started(const std::string& token);
void forget_run(const std::string& token);

// Days of the run in threads of this process: after stop_days no day of the
// run starts here; days_running counts those still running.
void stop_days(const std::string& token);
int days_running(const std::string& token);

// A driver's callable wrapped for the trip to the workers (pickled with the
// module's submodules reached by path); None stays None.
py::object carry(py::handle callable);

// The pool initializer and the per-date callable of one run, over carried
// callables. `parent_link` is the reading end of a pipe the driver keeps open
// for the run: the processes the pool starts for the run end when it closes,
// or when the driver's process is gone. A worker whose initializer raises
// raises that exception from its first task.
py::object pool_initializer(const std::string& token, py::handle parent_link, py::handle initializer);
py::object day_task(const std::string& token, py::handle initializer, py::handle parallel_function);

// A manager proxy wrapped for the trip to the workers, with the run's key.
py::object carry_shared(py::handle proxy);

// ------------------------------------------------------ what a day's steps left
//
// A day that runs as a task of a run tells the run which step dropped each
// symbol that gave no row, and which step left a day without rows; the run
// warns of a build without rows and of static symbols without rows.

// Whether the day running in this thread runs as a run's task.
bool collecting_day_outcome();
// The day's outcome: a day without trade symbols; a day that ran every step,
// with its settings, its sampled direct map, its label tables as they were
// before sampling, and its direct table.
void note_day_without_symbols();
void note_day_outcome(py::handle data_params, py::handle return_params, py::handle sampler_params,
                      py::handle features_map, py::handle labels, py::handle full_features_df);
// The run's task over `task`: its results come back as (the task's result,
// the day's outcome or None); take_day_outcomes splits them.
py::object with_day_outcome(py::handle task);
py::list take_day_outcomes(const py::list& results, py::list& outcomes);
// The run's warnings: no date gave a row, or static symbols gave none.
void warn_of_rows_left(const py::object& full_features_df, const py::object& data_issues, const py::list& dates,
                       const py::list& outcomes, py::handle data_params);

// A multiprocessing manager with a key of its own, whose server runs in a new
// interpreter (not a fork of the driver): (connected manager, server process).
// The server ends when stop_manager closes its input, or when the driver dies.
// stop_manager returns once the server has ended (killed after 10 s); an
// interrupt that arrived meanwhile does not cut the wait short and is raised
// then.
py::tuple start_manager();
void stop_manager(py::handle process);

}  // namespace vx::parallel
