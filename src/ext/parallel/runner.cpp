// The dataset build: one task per date of the run in a pool of worker
// processes, a progress thread in the parent, and the merged results.
#include "ext/frame/build_args.h"
#include "ext/frame/stops.h"
#include "ext/parallel/common.h"
#include "ext/tools/dates.h"
#include "ext/parallel/stops.h"

#include <set>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using vx::parallel::fresh_dict;
using vx::parallel::Steps;

// Run-level data issues: dates in result order (empty ones left out), group
// keys ("..._symbols") before symbols, messages by issue code (stable).
py::object merge_data_issues(const py::list& results) {
    py::dict by_date;
    for (py::handle result : results)
        for (auto item : result[py::int_(3)].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (vx::truth(kv[1])) by_date[kv[0]] = kv[1];
        }
    py::object builtins = py::module_::import("builtins");
    py::object sorted = builtins.attr("sorted");
    py::object ops = py::module_::import("operator");
    py::object key_of_key = py::cpp_function([](py::str key) {
        bool group = vx::truth(key.attr("endswith")("_symbols"));
        return py::make_tuple(group ? 0 : 1, key);
    });
    py::object by_code = ops.attr("itemgetter")(0);
    py::dict merged;
    for (auto item : by_date) {
        py::dict day;
        py::handle issues = item.second;
        for (py::handle key : sorted(issues.attr("keys")(), py::arg("key") = key_of_key)) {
            py::list messages;
            for (py::handle pair : sorted(issues[key], py::arg("key") = by_code)) messages.append(pair[py::int_(1)]);
            day[key] = messages;
        }
        merged[item.first] = day;
    }
    return merged;
}

// The tables one below the other, sorted by index. Days come in date order
// and each is sorted, so the stacked table is usually in order already; it is
// then kept as it is, which is what sorting would give (a copy of it).
py::object concat_sorted(const py::list& results, int pos) {
    py::list tables;
    for (py::handle r : results) tables.append(r[py::int_(pos)]);
    py::object stacked = vx::lib("pd").attr("concat")(tables, py::arg("axis") = 0);
    if (vx::truth(stacked.attr("index").attr("is_monotonic_increasing"))) return stacked;
    return stacked.attr("sort_index")();
}

// What one run starts, stopped on every way out (an exception, KeyboardInterrupt
// included): the progress thread, the run's days in threads of this process,
// the manager's server, and the link to the pool's processes, whose closing
// ends any of them still running.
struct RunServices {
    py::object link_reader, link_writer, manager, manager_process, thread, event;
    py::tuple proxies;  // the run's shared record, lock and event
    std::string token;
    std::function<bool(bool)> close_turn;  // RunTurn::close of the run's turn
    std::function<void()> stop_process_pool_inside;  // RunTurn::stop_process_pool_inside
    Steps steps;
    bool stopped = false;

    // Stops everything; raises an interrupt that arrived meanwhile once done.
    // On a failed run the progress line the bar left open is ended, so that
    // the error's traceback starts on a line of its own.
    void stop(bool failed, py::handle failure = py::handle()) {
        stopped = true;
        // the run's days in threads here, and the runs inside it, stop at their next step
        const bool interrupted = failure && !PyErr_GivenExceptionMatches(failure.ptr(), PyExc_Exception);
        if (!token.empty()) vx::parallel::request_stop(token, interrupted);
        // a run inside this one whose days run in the process pool stops as a Ctrl-C stops a run (looked at
        // again while this run waits below)
        auto stop_pool_inside = [&] {
            if (interrupted && stop_process_pool_inside) steps.run([&] { stop_process_pool_inside(); });
        };
        stop_pool_inside();
        if (thread) {
            steps.run([&] { py::setattr(thread, "stop_requested", py::bool_(true)); });
            if (event) steps.run([&] { event.attr("set")(); });
            steps.wait(5.0, [&](double left) { thread.attr("join")(left); });
            if (failed)
                steps.run([&] {
                    if (vx::truth(py::getattr(thread, "line_open", py::bool_(false))))
                        py::print(py::arg("end") = "\n", py::arg("flush") = true);
                });
        }
        if (!token.empty()) {
            vx::parallel::stop_days(token);
            // as long as they run: the library's day ends at its next step
            py::object sleep = py::module_::import("time").attr("sleep");
            while (vx::parallel::days_running(token) > 0) {
                stop_pool_inside();
                steps.run([&] { sleep(0.01); });
            }
        }
        if (close_turn) {
            // the runs inside this one stop with it where their days run in this process's threads; one whose
            // days run elsewhere (in its pool's processes) does not see the stop of a failed run, and is let go
            // after 5 s
            py::object sleep = py::module_::import("time").attr("sleep");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!close_turn(false) && std::chrono::steady_clock::now() < deadline) {
                stop_pool_inside();
                steps.run([&] { sleep(0.01); });
            }
            close_turn(true);
        }
        if (manager_process) steps.run([&] { vx::parallel::stop_manager(manager_process); });
        // the proxies' releases below then only close this thread's connection, without trying the
        // stopped server (whose refusal an interrupt meanwhile would carry along)
        if (manager)
            steps.run([&] {
                py::object state = py::module_::import("multiprocessing.managers").attr("State");
                manager.attr("_state").attr("value") = state.attr("SHUTDOWN");
            });
        for (py::object* end : {&link_writer, &link_reader})
            if (*end) steps.run([&] { end->attr("close")(); });
        if (!token.empty()) vx::parallel::forget_run(token);
        let_go();
        steps.raise_kept(failure);
    }

    // Lets go of what the run held: the proxies' releases at the manager
    // (ended by now: they only close this thread's connection) are called
    // here, where an interrupt is kept, instead of from their finalizers when
    // they are collected (a Ctrl-C inside a finalizer of the main thread is
    // set pending again for the run's length: InterruptsRedelivered).
    void let_go() {
        for (py::handle proxy : proxies)
            steps.run([&] {
                py::object release = py::getattr(proxy, "_close", py::none());
                if (!release.is_none()) release();
            });
        proxies = py::tuple();
        for (py::object* held : {&thread, &event, &manager, &manager_process, &link_writer, &link_reader})
            *held = py::object();
    }

    // Why the run failed when its manager's server ended before the run did
    // (killed, out of memory): empty while it runs. A lost connection can
    // show before the server's end does; a failure of that kind waits a
    // moment for it.
    std::string manager_lost(py::error_already_set& failure) {
        if (!manager_process) return "";
        py::object code = py::none();
        steps.run([&] { code = manager_process.attr("poll")(); });
        if (code.is_none() && (failure.matches(PyExc_OSError) || failure.matches(PyExc_EOFError)))
            steps.run([&] { code = manager_process.attr("wait")(py::arg("timeout") = 0.5); });
        if (code.is_none()) return "";
        return "the run's manager process was lost (it ended with exit code " + vx::str(code) +
               " while the run went on): the days could no longer record their progress, and the run stops";
    }

    ~RunServices() {
        if (stopped) return;
        py::error_scope keep;  // an exception in flight survives the clean-up
        try {
            stop(true);
        } catch (py::error_already_set&) {
        }
    }
};

// Joblib's "multiprocessing" backend is refused before anything starts. Its
// pool (multiprocessing's) never reports a task whose worker was lost: a
// worker killed mid-day leaves the run waiting for ever; and under the
// platform's default start method its workers are forks of the driver, which
// share the driver's threads' locks and streams. Joblib's default backend,
// loky, runs the days in fresh interpreters and ends the run at once when a
// worker is lost.
void refuse_multiprocessing_backend() {
    py::object active = py::module_::import("joblib.parallel").attr("get_active_backend")()[py::int_(0)];
    py::object kind = py::module_::import("joblib._parallel_backends").attr("MultiprocessingBackend");
    if (!py::isinstance(active, kind)) return;
    PyErr_SetString(PyExc_ValueError,
                    "only support joblib backends other than \"multiprocessing\", whose pool never reports a worker "
                    "lost in the middle of a day: use \"loky\", joblib's default backend (no joblib.parallel_config, "
                    "or joblib.parallel_config(backend=\"loky\"))");
    throw py::error_already_set();
}

// A Ctrl-C that lands while the main thread runs a finalizer (a proxy's
// release, a __del__ method, a weak reference's callback) is raised inside
// it, and Python prints such an error and drops it: the run would go on as
// if nothing had been pressed. For the length of a run, such a
// KeyboardInterrupt raised in the main thread is set pending again instead,
// as a Ctrl-C not yet handled, so that it reaches the caller at the next
// point the main thread can raise it; any other error goes to the hook that
// was there. The outermost run of the main thread sets the hook and puts
// back what it found.
class InterruptsRedelivered {
public:
    InterruptsRedelivered() {
        if (!vx::parallel::in_main_thread()) return;
        py::object sys = py::module_::import("sys");
        py::object current = sys.attr("unraisablehook");
        if (installed_ != nullptr && current.ptr() == installed_) return;  // a run around this one has it
        // C++, so that no line of Python runs between the hook and the frame
        // the finalizer interrupted: the Ctrl-C set pending here is raised
        // there (or, in a finalizer again, comes back here)
        py::object previous = current;
        hook_ = py::cpp_function([previous](py::handle unraisable) {
            py::object error = unraisable.attr("exc_value");
            if (PyObject_IsInstance(error.ptr(), PyExc_KeyboardInterrupt) == 1 && vx::parallel::in_main_thread()) {
                PyErr_SetInterruptEx(SIGINT);
                return;
            }
            previous(unraisable);
        });
        sys.attr("unraisablehook") = hook_;
        installed_ = hook_.ptr();
        previous_ = current;
        sys_ = sys;
    }
    ~InterruptsRedelivered() {
        if (!hook_) return;
        py::error_scope keep;  // an exception in flight survives the hook's return
        try {
            if (py::object(sys_.attr("unraisablehook")).is(hook_)) sys_.attr("unraisablehook") = previous_;
        } catch (py::error_already_set&) {
        }
        installed_ = nullptr;
    }
    InterruptsRedelivered(const InterruptsRedelivered&) = delete;
    InterruptsRedelivered& operator=(const InterruptsRedelivered&) = delete;

private:
    static inline PyObject* installed_ = nullptr;  // the hook of the main thread's outermost run
    py::object sys_, hook_, previous_;
};

void stop_if_stopped_at_exit();

// A warning that never costs the run: where a warnings filter turns it into
// an exception, it is shown as Python shows a warning instead.
void warn_without_failing(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    try {
        py::object filename = py::str("<unknown>");
        int lineno = 0;
        if (PyFrameObject* frame = PyEval_GetFrame()) {  // the caller's
            py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
            filename = code.attr("co_filename");
            lineno = PyFrame_GetLineNumber(frame);
        }
        py::object category = py::reinterpret_borrow<py::object>(PyExc_RuntimeWarning);
        py::module_::import("warnings").attr("showwarning")(category(message), category, filename, lineno);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Runs of one process take turns: joblib's default pool is one executor per
// process, which a run replaces by its own (each run has its own
// initializer), so that a second run at once would shut the first one's
// pool down under it. A run holds the turn for its length; a run of another
// thread waits for it. A run started inside a day of a run that holds the
// turn (a per-date task that builds a table of its own), or by the thread
// that holds it, is part of that turn and starts at once: the run around it
// waits for it to end (joblib mostly runs the pools of a nested call in
// threads or in the calling thread; where a run inside the turn does use the
// process pool, it takes that pool's own lock, RunTurn::ProcessPool). A
// process forked meanwhile has turns of its own.
//
// A day can also build in a thread it starts and wait for it, on anything (a
// thread of its own and a lock, a ThreadPoolExecutor, a joblib pool of
// threads): that thread's run would wait for the turn of the run whose day
// waits for it, for ever. Every thread started through Python's threading
// module carries the run of the day that started it, directly or through the
// threads it started (vx::parallel::start_of_this_thread). A run of a thread
// that carries a run in the turn is part of that run's turn and starts at
// once. The run around it waits for it before it ends (and says after 10 s
// which runs it waits for), so that it never stops because that run ended;
// it stops with that run when that run fails or is interrupted. A run of any
// other thread (the driver's, a thread of a pool made outside the day, a
// thread whose start is not known) waits for its turn: it is never let in on
// a guess. A day may be waiting for it all the same, and then neither run
// ever ends: where the turn's days that this process's threads run have all
// waited for seconds without computing (DaysAtWork), the waiting run says so
// once, and goes on waiting.
//
// Runs inside a turn can still meet at joblib's default pool: a thread that
// a day started has no joblib settings of its own, so that its run uses that
// pool, as the runs in other such threads do. Within one process one run at
// a time uses it (ProcessPool): a run that would while another one does
// waits, without a word, for that one's pool to return; so does a later run
// of another thread while a run that a failed run let go (RunServices::stop)
// still uses it. The run that holds it runs its days in other processes and
// waits for nothing in this one, so that the wait always ends; an interrupt
// of a run around it ends its pool (ProcessPool).
class RunTurn {
public:
    RunTurn() : enclosing_(vx::core::threads::current_stop()) {
        State& turn = state();
        vx::parallel::carry_runs_into_threads(turn.runs.empty() && turn.holder == 0 &&
                                              !vx::parallel::days_run_here());
        const unsigned long me = PyThread_get_thread_ident();
        nested_ = turn.holder == me || in_the_turn(turn, enclosing_);
        if (nested_) return;
        const vx::parallel::ThreadStart start = vx::parallel::start_of_this_thread();
        if (std::shared_ptr<const Stop> run = in_the_turn(turn, start.run)) {
            nested_ = started_by_a_day_ = true;
            enclosing_ = run;
            return;
        }
        py::object acquire = turn.lock.attr("acquire");
        py::object monotonic = py::module_::import("time").attr("monotonic");
        DaysAtWork days(monotonic().cast<double>());
        bool said = false;
        while (!vx::truth(acquire(true, 0.05))) {
            stop_if_stopped_at_exit();
            if (!said && days.idle_for(turn, monotonic().cast<double>()) >= kIdleDays) {
                said = true;
                say_the_wait_may_not_end(turn, start.known);
            }
        }
        turn.holder = me;
    }
    // Enters the run whose stop is `run` (made inside enclosing()) into the turn.
    void enter(const std::shared_ptr<vx::core::threads::Stop>& run) {
        run_ = run;
        state().runs[run_.get()] = PyThread_get_thread_ident();
    }
    const std::shared_ptr<const vx::core::threads::Stop>& enclosing() const { return enclosing_; }
    // The run is part of the turn of the run of the day that started its thread.
    bool started_by_a_day() const { return started_by_a_day_; }
    // Takes the run out of the turn's runs, so that no run joins it any more,
    // once no run inside it goes on (or at once: `now`); returns whether it did.
    bool close(bool now) {
        if (!run_) return true;
        if (!now && !threads_of_runs_inside().empty()) return false;
        state().runs.erase(run_.get());
        return true;
    }
    // close() once the runs inside this one have ended (a Ctrl-C or the
    // interpreter's end cuts the wait short). Those are runs started from
    // threads that its days started, which may run for long or wait for
    // something that never comes: after kInsideWait seconds the run says
    // once which runs it waits for.
    void close_once_alone() {
        py::object sleep = py::module_::import("time").attr("sleep");
        py::object monotonic = py::module_::import("time").attr("monotonic");
        const double since = monotonic().cast<double>();
        bool said = false;
        while (!close(false)) {
            stop_if_stopped_at_exit();
            if (!said && monotonic().cast<double>() - since >= kInsideWait) {
                said = true;
                say_what_it_waits_for();
            }
            sleep(0.02);
        }
    }

    // Joblib's default pool, held by one run of this process at a time for
    // the length of its pool call; `wanted`: the run's pool is that one. A
    // run that waits for it stops with its run `run` (or one around it) and
    // at the interpreter's end. A run of the thread that holds it (should a
    // day of the holder run in that thread after all) does not wait.
    //
    // Its days run in other processes, which a stop does not reach. Where a
    // run around it stops for an interrupt (stop_process_pool_inside), the
    // stop is raised in the thread that waits for the pool's days, which
    // ends them as a Ctrl-C in that thread would: joblib then ends the
    // pool's processes.
    class ProcessPool {
    public:
        ProcessPool(bool wanted, const vx::core::threads::Stop& run) {
            const unsigned long me = PyThread_get_thread_ident();
            if (!wanted || state().pool_holder == me) return;
            if (run.requested()) vx::raise_stopped();
            py::object lock = state().pool_lock;
            py::object acquire = lock.attr("acquire");
            while (!vx::truth(acquire(true, 0.05))) {
                // a Ctrl-C that came between two tries is raised here (in the main thread)
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                stop_if_stopped_at_exit();
                if (run.requested()) vx::raise_stopped();
            }
            held_ = lock;
            state().pool_holder = me;
            state().pool_run = &run;
        }
        // The joblib call that runs the days (looked at before the stop is raised again).
        void runs_in(py::handle parallel) {
            if (held_) state().pool_parallel = py::reinterpret_borrow<py::object>(parallel);
        }
        // The run's stop was raised in this thread: its pool returns no result.
        bool stopped() const { return held_ && state().pool_stopped; }
        ~ProcessPool() {
            if (!held_) return;
            py::error_scope keep;  // an exception in flight survives the release
            State& turn = state();
            // a stop raised as the pool returned, not yet seen, is not seen after it
            if (turn.pool_stopped) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
            turn.pool_holder = 0;
            turn.pool_run = nullptr;
            turn.pool_parallel = py::object();
            turn.pool_stopped = false;
            try {
                held_.attr("release")();
            } catch (py::error_already_set&) {
            }
        }
        ProcessPool(const ProcessPool&) = delete;
        ProcessPool& operator=(const ProcessPool&) = delete;

    private:
        py::object held_;
    };
    // After an interrupt stopped this run: the run inside it that uses the
    // process pool, if any, stops too (ProcessPool). The stop is raised again
    // where that run still waits for its pool 2 s later and its joblib call
    // has not seen an exception: a finalizer that ran in its thread as the
    // stop arrived (a __del__ method, a weak reference's callback) got it
    // instead, and Python drops an error raised there. Once the call has seen
    // it, it is ending its pool, which nothing interrupts.
    void stop_process_pool_inside() const {
        State& turn = state();
        if (turn.pool_run == nullptr || !run_ || turn.pool_holder == PyThread_get_thread_ident()) return;
        const auto now = std::chrono::steady_clock::now();
        if (turn.pool_stopped && now - turn.pool_stopped_at < std::chrono::seconds(2)) return;
        if (turn.pool_stopped && turn.pool_parallel && pool_call_failed(turn.pool_parallel)) return;
        for (const Stop* s = turn.pool_run->enclosing().get(); s != nullptr; s = s->enclosing().get())
            if (s == run_.get()) {
                turn.pool_stopped = true;
                turn.pool_stopped_at = now;
                PyThreadState_SetAsyncExc(turn.pool_holder, vx::stopped_type().ptr());
                return;
            }
    }
    // Whether the joblib call `parallel` has seen an exception (and aborts).
    static bool pool_call_failed(const py::object& parallel) {
        bool failed = true;
        try {
            failed = vx::truth(py::getattr(parallel, "_exception", py::bool_(false))) ||
                     vx::truth(py::getattr(parallel, "_aborting", py::bool_(false)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return failed;
    }
    ~RunTurn() {
        State& turn = state();
        turn.runs.erase(run_.get());
        if (nested_) return;
        turn.holder = 0;
        py::error_scope keep;  // an exception in flight survives the release
        try {
            turn.lock.attr("release")();
        } catch (py::error_already_set&) {
        }
    }
    RunTurn(const RunTurn&) = delete;
    RunTurn& operator=(const RunTurn&) = delete;

private:
    using Stop = vx::core::threads::Stop;
    // Touched only with the GIL held.
    struct State {
        long long pid = -1;
        py::object lock;
        unsigned long holder = 0;  // the thread that took the turn, or 0
        std::map<const Stop*, unsigned long> runs;  // the runs in the turn (each held by its RunTurn), by thread
        py::object pool_lock;  // held by the run that uses joblib's default pool (ProcessPool)
        unsigned long pool_holder = 0;  // the thread of that run, or 0
        const Stop* pool_run = nullptr;  // that run's stop
        py::object pool_parallel;  // the joblib call that runs its days
        bool pool_stopped = false;  // the stop was raised in its thread
        std::chrono::steady_clock::time_point pool_stopped_at;  // last at that time
    };
    static State& state() {
        static State* turn = nullptr;
        long long pid = py::module_::import("os").attr("getpid")().cast<long long>();
        if (turn == nullptr || turn->pid != pid) {
            if (turn != nullptr) {  // a fork's copy, whose holders are in the parent
                (void)turn->lock.release();
                (void)turn->pool_lock.release();
            }
            turn = new State;  // kept for the process's life
            turn->pid = pid;
            py::object lock = py::module_::import("threading").attr("Lock");
            turn->lock = lock();
            turn->pool_lock = lock();
        }
        return *turn;
    }
    // The threads driving runs inside this one (started from threads that its days started).
    std::vector<unsigned long> threads_of_runs_inside() const {
        std::vector<unsigned long> threads;
        for (const auto& [other, thread] : state().runs)
            for (const Stop* s = other->enclosing().get(); s != nullptr; s = s->enclosing().get())
                if (s == run_.get()) {
                    threads.push_back(thread);
                    break;
                }
        return threads;
    }
    static std::string thread_name(unsigned long thread, const char* unknown) {
        py::object found = py::module_::import("threading").attr("_active").attr("get")(py::int_(thread));
        return found.is_none() ? unknown : "thread " + vx::repr(found.attr("name"));
    }
    static std::string this_threads_name() {
        return vx::repr(py::module_::import("threading").attr("current_thread")().attr("name"));
    }
    // A run waits this long (in seconds) for the runs inside it before it says so.
    static constexpr int kInsideWait = 10;
    void say_what_it_waits_for() const {
        std::string names;
        std::set<std::string> named;
        const std::vector<unsigned long> threads = threads_of_runs_inside();
        for (unsigned long thread : threads) {
            std::string name = thread_name(thread, "a thread");
            if (named.insert(name).second) names += (names.empty() ? "" : ", ") + name;
        }
        if (names.empty()) return;  // they have just ended
        const bool one = named.size() == 1;
        warn_without_failing("the run of thread " + this_threads_name() + " has waited " +
                             std::to_string(kInsideWait) + " s for the " +
                             (one ? "run in " : "runs in ") + names + " that " +
                             (one ? "one of its days" : "its days") +
                             " started: a run returns once the runs started from threads that its days started have "
                             "ended, and it goes on waiting");
    }
    // Whether `run` or a run it runs inside of is in the turn.
    static bool in_the_turn(const State& turn, const Stop* run) {
        for (; run != nullptr; run = run->enclosing().get())
            if (turn.runs.count(run)) return true;
        return false;
    }
    // The first of `run` and the runs it runs inside of that is in the turn, or null.
    static std::shared_ptr<const Stop> in_the_turn(const State& turn, std::shared_ptr<const Stop> run) {
        for (; run; run = run->enclosing())
            if (turn.runs.count(run.get())) return run;
        return nullptr;
    }
    // A run that waits for its turn says so once the days of the turn's runs
    // that this process's threads run have all waited this long (in seconds)
    // without computing: one of them may wait for this run, and then neither
    // run ever ends.
    static constexpr double kIdleDays = 5.0;
    // Whether those days are at work, looked at every half second: a day
    // whose thread used less than kBusy of that time computing waits (on a
    // lock, a future, a sleep, a loop that polls); a day that starts or ends
    // is at work, and so are they all while a run of the turn has its days in
    // the process pool (they are at work there, or it stops). Where the
    // system does not tell a thread's CPU time, its day counts as waiting.
    class DaysAtWork {
    public:
        explicit DaysAtWork(double now) : looked_(now), since_(now) {}
        // Seconds for which every such day has waited (0 while none runs here).
        double idle_for(const State& turn, double now) {
            if (now - looked_ >= 0.5) {
                std::vector<vx::parallel::DayOfThread> days =
                    vx::parallel::days_with_cpu([&](const Stop* s) { return turn.runs.count(s) > 0; });
                bool working = days.size() != last_.size();
                for (std::size_t i = 0; i < days.size() && !working; ++i) {
                    const auto &was = last_[i], &is = days[i];
                    working = is.serial != was.serial ||
                              (is.cpu >= 0 && was.cpu >= 0 && is.cpu - was.cpu >= kBusy * (now - looked_));
                }
                if (working || days.empty() || in_the_turn(turn, turn.pool_run)) since_ = now;
                last_ = std::move(days);
                looked_ = now;
            }
            return last_.empty() ? 0.0 : now - since_;
        }

    private:
        static constexpr double kBusy = 0.05;
        double looked_, since_;
        std::vector<vx::parallel::DayOfThread> last_;
    };
    static void say_the_wait_may_not_end(const State& turn, bool known_start) {
        warn_without_failing(
            "a run started in thread " + this_threads_name() + " waits for the run of " +
            thread_name(turn.holder, "another thread") +
            ", whose days run in this process's threads, to end: runs of one process take turns, and those days "
            "have all waited for " + std::to_string(static_cast<int>(kIdleDays)) + " s without computing. " +
            (known_start
                 ? "This thread was not started by a day of that run, nor by a thread that one of its days started: "
                   "if a day waits for this run (a build handed to a pool of threads made outside the day, such as "
                   "an executor or a pool kept from before the run or from an earlier run), neither run ever ends. "
                   "Make the pool inside the day, or build in the day's own thread"
                 : "Where this thread was started is not known (outside Python's threading module, as with "
                   "_thread.start_new_thread or a thread of C code, or while threading.Thread.start was a function "
                   "that does not call the one in place before): if a day waits for this run, neither run ever "
                   "ends. Start this thread with threading.Thread or a pool of threads made inside the day, or "
                   "build in the day's own thread") +
            "; this run goes on waiting");
    }

    std::shared_ptr<const Stop> enclosing_;
    std::shared_ptr<const Stop> run_;
    bool nested_ = false, started_by_a_day_ = false;
};

// A run that is part of the turn of the run of the day that started its
// thread, stopped because that run (or one around it) stopped: no day of
// this thread takes the run's stop exception back, so the run ends with
// KeyboardInterrupt where an interrupt stopped that run, else with an error
// that says why.
[[noreturn]] void raise_stop_from_the_run_around(const vx::core::threads::Stop& run) {
    if (vx::parallel::stopped_by_an_interrupt(run)) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else {
        PyErr_SetString(PyExc_RuntimeError,
                        "the run stopped: it was part of the run of the day that started its thread, and that run "
                        "failed");
    }
    throw py::error_already_set();
}

// Joblib's default pool starts a worker with the driver's descriptors 1 and
// 2 as they are to a new process, and cannot start one without descriptor 2.
// A descriptor the driver holds but does not pass on (a log file the driver
// opened after it was started without stderr, which took descriptor 2, or any
// file Python opened: they are not inheritable) is none to the worker. Where
// the driver's descriptor 1 or 2 is not one the worker would get, the pool
// starts the worker with the null device there instead, leaving the driver's
// own descriptors as they are; otherwise it starts it as it does.
const char* const kWorkerStreams = R"(
import os, subprocess

def _passed_on(fd):
    try:
        return os.get_inheritable(fd)
    except OSError:
        return False

def give_streams(module):
    start = module.fork_exec
    if getattr(start, "gives_streams", False):
        return

    def fork_exec(cmd, keep_fds, env=None):
        missing = [fd for fd in (1, 2) if not _passed_on(fd)]
        if not missing:
            return start(cmd, keep_fds, env=env)
        streams = {("stdout" if fd == 1 else "stderr"): subprocess.DEVNULL for fd in missing}
        child = subprocess.Popen(cmd, close_fds=True, pass_fds=tuple(sorted(map(int, keep_fds))),
                                 env={**os.environ, **(env or {})}, restore_signals=False, **streams)
        child._child_created = False  # the pool waits for it, not subprocess
        return child.pid

    fork_exec.gives_streams = True
    module.fork_exec = fork_exec
)";

void give_workers_streams() {
#if !defined(_WIN32)
    static bool given = false;  // for the process's life
    if (given) return;
    py::object module;
    try {
        module = py::module_::import("joblib.externals.loky.backend.fork_exec");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;  // a joblib without it starts its workers its own way
    }
    py::dict scope;
    py::module_::import("builtins").attr("exec")(kWorkerStreams, scope);
    scope["give_streams"](module);
    given = true;
#endif
}

// Joblib's default pool flushes sys.stdout and sys.stderr as it starts a
// worker, and a driver started without such a stream (its descriptor closed,
// `1>&-`) has None there. The run gives it a stand-in that writes nowhere,
// as the missing stream does, and puts None back at its end.
class StandInStreams {
public:
    StandInStreams() {
        hold_descriptors();  // first: the stand-in stream below would take the lowest free descriptor
        give_workers_streams();
        sys_ = py::module_::import("sys");
        for (const char* name : {"stdout", "stderr"}) {
            if (!py::getattr(sys_, name).is_none()) continue;
            if (!standin_)
                standin_ = py::module_::import("builtins").attr("open")(py::module_::import("os").attr("devnull"), "w");
            py::setattr(sys_, name, standin_);
            replaced_.push_back(name);
        }
    }
    ~StandInStreams() {
        py::error_scope keep;
        try {
            for (const char* name : replaced_)
                if (py::getattr(sys_, name).is(standin_)) py::setattr(sys_, name, py::none());
            if (standin_) standin_.attr("close")();
        } catch (py::error_already_set&) {
        }
        let_go_of_descriptors();
    }
    StandInStreams(const StandInStreams&) = delete;
    StandInStreams& operator=(const StandInStreams&) = delete;

private:
    // The processes the run starts (the pool's workers, the manager) inherit
    // the driver's descriptors, and joblib's default pool cannot start a
    // worker without descriptor 2 (it writes a crash's traceback there); a
    // process without descriptor 1 or 2 would also write that stream into the
    // first file it opens. Where the driver has none, the null device stands
    // in for the run's length and is closed again at its end, if nothing
    // replaced it meanwhile.
    void hold_descriptors() {
#if !defined(_WIN32)
        for (int fd : {1, 2}) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);  // fd itself when it is the lowest free one
            if (null < 0) return;
            // else the lowest free descriptor from fd on, inherited
            const int placed = null == fd ? (fcntl(fd, F_SETFD, 0) == 0 ? fd : -1) : fcntl(null, F_DUPFD, fd);
            struct stat st;
            if (placed == fd && fstat(fd, &st) == 0)
                held_.push_back({fd, st.st_dev, st.st_ino});
            else if (placed >= 0 && placed != null)
                close(placed);  // another thread took fd meanwhile
            if (null != placed) close(null);
        }
#endif
    }
    void let_go_of_descriptors() {
#if !defined(_WIN32)
        for (const HeldDescriptor& h : held_) {
            struct stat st;
            if (fstat(h.fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino) close(h.fd);
        }
        held_.clear();
#endif
    }

#if !defined(_WIN32)
    struct HeldDescriptor {
        int fd;
        dev_t dev;
        ino_t ino;
    };
    std::vector<HeldDescriptor> held_;
#endif
    py::object sys_, standin_;
    std::vector<const char*> replaced_;
};

// A Ctrl-C to the driver's process group reaches the pool's workers too: one
// still starting dies in its imports with a traceback of its own, one in a
// day sends the driver a KeyboardInterrupt of its own. The driver's interrupt
// alone ends the run (and the run's end ends the workers), so the workers
// never take SIGINT: a process starts with the signal mask of the thread
// that starts it, and joblib's default pool starts its workers from the
// thread that runs the pool, or from the pool's own threads, which that
// thread starts. While the pool runs, this thread blocks SIGINT. The driver
// still gets the interrupt: the kernel hands the signal to a thread that
// does not block it (the run's progress thread at least), and Python raises
// KeyboardInterrupt in the main thread, where the pool waits in short sleeps.
class SigintHeld {
public:
    explicit SigintHeld(bool wanted) {
#if !defined(_WIN32)
        if (!wanted) return;
        sigset_t sigint, before;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        held_ = pthread_sigmask(SIG_BLOCK, &sigint, &before) == 0 && !sigismember(&before, SIGINT);
#else
        (void)wanted;
#endif
    }
    // An interrupt that came while every thread blocked SIGINT arrives now.
    ~SigintHeld() {
#if !defined(_WIN32)
        if (!held_) return;
        sigset_t sigint;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
#endif
    }
    SigintHeld(const SigintHeld&) = delete;
    SigintHeld& operator=(const SigintHeld&) = delete;

private:
    bool held_ = false;
};

// Whether the pool starts processes of joblib's default pool (more than one
// job), for SigintHeld. The two resource trackers that pool starts with its
// first workers block SIGINT for their own start and then unblock it in the
// thread that starts them: they are started here first, so that they are
// running by the time the thread holds SIGINT.
bool hold_sigint_for(const py::object& pool) {
    py::object backend = py::getattr(pool, "_backend", py::none());
    py::object loky = py::module_::import("joblib._parallel_backends").attr("LokyBackend");
    if (!py::isinstance(backend, loky) || !py::hasattr(pool, "_effective_n_jobs")) return false;
    try {
        if (!vx::truth(pool.attr("_effective_n_jobs")().attr("__gt__")(1))) return false;
        py::module_::import("joblib.externals.loky.backend.resource_tracker").attr("ensure_running")();
        py::module_::import("multiprocessing.resource_tracker").attr("ensure_running")();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // the pool's own call raises it, or runs without
    }
}

// A dask cluster can lose every worker in the middle of a run: dask's worker
// processes end on a Ctrl-C to their process group (a driver with a SIGINT
// handler of its own goes on), and their nannies then close instead of
// starting them again. Dask reruns the days of a lost worker on the workers
// it has, and a cluster that starts workers anew gets them back; with no
// worker at all, its tasks would wait for ever. While the pool runs under
// joblib's dask backend, a thread of the driver looks at the cluster's
// workers every half second: once the cluster has had none for 30 s after it
// had some, the days still due fail with an error that says so, and the run
// ends with it. The thread runs Python code only and ends within half a
// second of the pool's return.
const char* const kWatchWorkers = R"(
import time

def watch(backend, stopped, grace, message):
    client, had, gone_since = backend.client, False, None
    while True:
        time.sleep(0.5)
        if stopped:
            return
        try:
            workers = client.scheduler_info()["workers"]
        except Exception:
            continue
        if workers:
            had, gone_since = True, None
        elif had and gone_since is None:
            gone_since = time.monotonic()
        elif had and time.monotonic() - gone_since >= grace and not stopped:
            for callback in list(backend._callbacks.values()):  # the pool's record of each batch still due
                try:
                    callback(RuntimeError(message))
                except Exception:
                    pass
            return
)";

class LostWorkersWatch {
public:
    explicit LostWorkersWatch(const py::object& pool) {
        py::object modules = py::module_::import("sys").attr("modules");
        if (!modules.contains("joblib._dask")) return;
        py::object backend = py::getattr(pool, "_backend", py::none());
        if (!py::isinstance(backend, modules["joblib._dask"].attr("DaskDistributedBackend")) ||
            !py::hasattr(backend, "_callbacks"))
            return;
        static PyObject* watch = nullptr;  // kept for the process's life
        if (watch == nullptr) {
            py::dict scope;
            py::module_::import("builtins").attr("exec")(kWatchWorkers, scope);
            watch = py::object(scope["watch"]).release().ptr();
        }
        stopped_ = py::list();
        py::str message(
            "the run's dask workers were lost: the cluster has had no worker for 30 s while days of the run were "
            "left, and the run stops (dask's worker processes end, for one, when a Ctrl-C reaches their process "
            "group)");
        vx::lib("Thread")(py::arg("target") = py::handle(watch),
                          py::arg("args") = py::make_tuple(backend, stopped_, 30.0, message),
                          py::arg("name") = "velmora-run-workers", py::arg("daemon") = true)
            .attr("start")();
    }
    ~LostWorkersWatch() {
        if (stopped_ && PyList_Append(stopped_.ptr(), Py_True) < 0) PyErr_Clear();
    }
    LostWorkersWatch(const LostWorkersWatch&) = delete;
    LostWorkersWatch& operator=(const LostWorkersWatch&) = delete;

private:
    py::list stopped_{py::reinterpret_steal<py::list>(py::handle())};
};

// Runs driven from threads other than the main one. Python gives Ctrl-C to
// the main thread only, and ends the interpreter once the main thread is done
// (a KeyboardInterrupt there included), stopping every thread still running
// where it next waits for the interpreter: a daemon thread, or one whose
// join a Ctrl-C cut short (the thread then counts as ended). A thread stopped
// that way inside a run would leave the run's processes and shared objects
// behind, and its frames here would be unwound without the interpreter's
// lock, which aborts the process. So the interpreter's end, before it joins
// the threads and runs the exit handlers (which let go of the manager's
// objects), waits for the runs of other threads: a run in a daemon thread is
// stopped at once; another one is waited for, as Python waits for such a
// thread, until a Ctrl-C stops it. A run stopped there gets a
// KeyboardInterrupt in its thread and ends as it ends after a Ctrl-C.
//
// The wait runs first among the hooks of the threads' join (joblib's default
// pool registers one with each pool it starts, which waits for every day
// queued in it), and again among the exit handlers: there, the join was cut
// short by a Ctrl-C, and every run still going is stopped. A stopped run that
// has not ended 60 s after the first stop ends the process: its thread would
// be stopped in the middle of the run as the interpreter goes on.
struct RunsOfThreads {
    struct Run {
        unsigned long thread;
        std::string name;
        bool daemon;
        bool stopped;
    };
    long long pid = -1;
    long long next = 0;
    std::map<long long, Run> runs;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // 60 s after the first stop
};

RunsOfThreads& runs_of_threads() {
    static RunsOfThreads* runs = nullptr;  // kept for the process's life; touched with the GIL held
    long long pid = py::module_::import("os").attr("getpid")().cast<long long>();
    if (runs == nullptr || runs->pid != pid) {  // a fork's copy holds the parent's threads
        runs = new RunsOfThreads;
        runs->pid = pid;
    }
    return *runs;
}

// Ends the process when a stopped run did not end in time, with a line on
// stderr and the streams flushed, without the interpreter's further end.
[[noreturn]] void give_up_on_runs(const RunsOfThreads& all) {
    std::string names;
    for (const auto& [id, run] : all.runs) names += (names.empty() ? "" : ", ") + run.name;
    const std::string line = "velmora: the run in thread " + names +
                             " did not end within 60 s of its stop as the interpreter ended; the process ends "
                             "without it (exit code 1)\n";
    py::object sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        try {
            py::object stream = py::getattr(sys, name, py::none());
            if (stream.is_none()) continue;
            if (std::string(name) == "stderr") stream.attr("write")(line);
            stream.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

// At the interpreter's end: runs the runs of other threads to their end;
// `cut_short`: the threads' join was cut short, every run stops now.
py::object end_runs_of_threads(bool cut_short) {
    RunsOfThreads& all = runs_of_threads();
    py::object sleep = py::module_::import("time").attr("sleep");
    auto stop = [&](bool every) {
        for (auto& [id, run] : all.runs)
            if (!run.stopped && (every || run.daemon)) {
                run.stopped = true;
                PyThreadState_SetAsyncExc(run.thread, PyExc_KeyboardInterrupt);
            }
    };
    if (cut_short) stop(true);
    while (!all.runs.empty()) {
        stop(false);
        bool stopping = false;
        for (auto& [id, run] : all.runs) stopping = stopping || run.stopped;
        if (stopping && !all.deadline) all.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (all.deadline && std::chrono::steady_clock::now() > *all.deadline) give_up_on_runs(all);
        try {
            sleep(0.02);
            // a Ctrl-C that another thread took is raised here: no Python code runs between the sleeps
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) throw;
            stop(true);  // the Ctrl-C goes to the runs
        }
    }
    return py::none();
}
vx::DefineHelper d_end_runs("_end_runs_of_threads", "cut_short",
                            [](vx::Args a) { return end_runs_of_threads(vx::truth(a[0])); });

// Puts the wait for the runs of threads last among the hooks of the threads'
// join, which run last first: after those a pool registered meanwhile.
void exit_hook_last() {
    try {
        py::object threading = py::module_::import("threading");
        if (vx::truth(py::getattr(threading, "_SHUTTING_DOWN", py::bool_(false)))) return;
        py::object hooks = py::getattr(threading, "_threading_atexits", py::none());
        py::object hook = vx::lib("_end_runs_of_threads");
        py::object partial = py::module_::import("functools").attr("partial");
        auto ours = [&](py::handle h) { return py::isinstance(h, partial) && py::object(h.attr("func")).is(hook); };
        if (PyList_Check(hooks.ptr())) {
            const Py_ssize_t n = PyList_GET_SIZE(hooks.ptr());
            if (n > 0 && ours(PyList_GET_ITEM(hooks.ptr(), n - 1))) return;
            py::list kept;
            for (py::handle h : hooks)
                if (!ours(h)) kept.append(h);
            hooks[py::slice(0, n, 1)] = kept;
        }
        threading.attr("_register_atexit")(partial(hook, false));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A run of this thread that the interpreter's end stopped while it waits for
// its turn ends here: the KeyboardInterrupt set in its thread would be raised
// only once the thread next runs Python code.
void stop_if_stopped_at_exit() {
    const unsigned long me = PyThread_get_thread_ident();
    for (const auto& [id, run] : runs_of_threads().runs)
        if (run.thread == me && run.stopped) {
            PyThreadState_SetAsyncExc(me, nullptr);
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
}

// A run's entry in the runs of other threads, from its start to its return.
class RunOfThread {
public:
    RunOfThread() {
        if (vx::parallel::in_main_thread()) return;
        RunsOfThreads& all = runs_of_threads();
        py::object thread = py::module_::import("threading").attr("current_thread")();
        bool daemon = vx::truth(thread.attr("daemon"));
        if (all.next == 0)  // the exit handlers, should a Ctrl-C cut the threads' join short
            py::module_::import("atexit").attr("register")(vx::lib("_end_runs_of_threads"), true);
        exit_hook_last();
        id_ = ++all.next;
        all.runs[id_] = {PyThread_get_thread_ident(), vx::repr(thread.attr("name")), daemon, false};
    }
    ~RunOfThread() {
        if (id_ != 0) runs_of_threads().runs.erase(id_);
    }
    bool here() const { return id_ != 0; }
    RunOfThread(const RunOfThread&) = delete;
    RunOfThread& operator=(const RunOfThread&) = delete;

private:
    long long id_ = 0;
};

// The date list: a list of date texts "YYYYMMDD" (any iterable of them),
// each once; a text would run one day per character, a number or another
// form fails in the data step of every day, and a date listed twice would
// build its day twice and fail in its sampling, after its labels. With the
// sampler's recency weights the dates go in increasing order.
py::list run_dates(py::handle sampler_params) {
    py::list listed = vx::listed_dates(vx::constant("DATES"));
    vx::refuse_repeated_dates(listed);
    if (vx::sets_recency(sampler_params)) vx::refuse_unordered_dates(listed);
    return listed;
}

// The run from its set-up to its results; `services` holds what it starts.
py::tuple build(vx::Args a, const py::list& dates, RunServices& services, py::list& outcomes, bool in_thread,
                const vx::core::threads::Stop& run) {
    py::handle initializer = a[0], parallel_function = a[1];
    py::tuple link = py::module_::import("multiprocessing").attr("Pipe")(py::arg("duplex") = false);
    services.link_reader = link[0];
    services.link_writer = link[1];
    py::tuple started = vx::parallel::start_manager();
    services.manager = started[0];
    services.manager_process = started[1];
    py::object task_runs = vx::unit("_parallel", "initialize_task_runs")(services.manager, dates);
    py::object recorder = vx::unit("_parallel", "DurationRecorder")();
    py::object lock = services.manager.attr("Lock")();
    services.event = services.manager.attr("Event")();
    services.proxies = py::make_tuple(task_runs, lock, services.event);
    services.thread = vx::lib("Thread")(py::arg("target") = vx::unit("_parallel", "update_progress_bar"),
                                        py::arg("args") = py::make_tuple(task_runs, services.event),
                                        py::arg("daemon") = true);
    py::setattr(services.thread, "stop_requested", py::bool_(false));
    services.thread.attr("start")();

    // The pool is joblib's: its default process pool, or the backend the
    // caller configured (joblib.parallel_config). This process has the
    // driver's settings already; a process the pool runs tasks in gets them
    // from the driver's initializer, run once before its first task there.
    vx::parallel::mark_started(services.token);
    py::object carried_initializer = vx::parallel::carry(initializer);
    py::object task = vx::parallel::with_day_outcome(
        vx::parallel::day_task(services.token, carried_initializer, vx::parallel::carry(parallel_function)));
    py::object delayed = vx::lib("delayed");
    py::object shared_runs = vx::parallel::carry_shared(task_runs), shared_lock = vx::parallel::carry_shared(lock),
               shared_event = vx::parallel::carry_shared(services.event);
    py::list calls;
    for (py::handle date : dates)
        calls.append(delayed(task)(date, a[2], a[3], a[4], a[5], shared_runs, shared_lock, shared_event));
    py::object pool_initializer =
        vx::parallel::pool_initializer(services.token, services.link_reader, carried_initializer);
    py::object pool = vx::lib("Parallel")(py::arg("n_jobs") = a[6], py::arg("initializer") = pool_initializer);
    py::list results;
    bool pool_stopped = false;
    {
        const bool processes = hold_sigint_for(pool);
        RunTurn::ProcessPool one_run_at_a_time(processes, run);
        SigintHeld sigint(processes);
        LostWorkersWatch watch(pool);
        if (processes && in_thread) {
            // The pool's exit hook comes with its start, which the pool's
            // generator form returns after: the wait for this run at the
            // interpreter's end goes after that hook, to run before it.
            pool = vx::lib("Parallel")(py::arg("n_jobs") = a[6], py::arg("initializer") = pool_initializer,
                                       py::arg("return_as") = "generator");
            one_run_at_a_time.runs_in(pool);
            py::object started = pool(calls);
            exit_hook_last();
            results = py::list(started);
        } else {
            one_run_at_a_time.runs_in(pool);
            results = pool(calls);
        }
        pool_stopped = one_run_at_a_time.stopped();
    }
    if (pool_stopped) vx::raise_stopped();  // the stop came as the pool returned
    results = vx::parallel::take_day_outcomes(results, outcomes);

    py::dict overall = fresh_dict(task_runs[py::str("overall")]);
    int equal = PyObject_RichCompareBool(overall["n_completed"].ptr(), overall["N"].ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (!equal) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    services.event.attr("set")();
    services.thread.attr("join")(2.0);

    py::object full_features_df = concat_sorted(results, 0);
    py::object vorn_full_features_df = concat_sorted(results, 1);
    // The first date's plan, or the first one a day produced (a day without
    // symbols has none).
    py::object plan = py::none();
    for (py::handle r : results) {
        py::object p = r[py::int_(2)];
        if (!p.is_none()) {
            plan = p;
            break;
        }
    }
    py::object data_issues = merge_data_issues(results);
    recorder.attr("record")("total");
    py::object total = recorder.attr("durations")[py::str("total")];
    py::object finalized = vx::unit("_parallel", "finalize_task_runs")(task_runs, total);
    return py::make_tuple(full_features_df, vorn_full_features_df, plan, data_issues, finalized);
}

py::object prepare_full_features_df(vx::Args a) {
    InterruptsRedelivered redelivered;
    RunOfThread in_thread;
    py::list dates = run_dates(a[5]);
    vx::check_build_settings(a[2], a[3], a[4], a[5]);  // the mappings' forms, before any process starts
    // No date, nothing to build: the concatenation's own error, before any process starts.
    if (py::len(dates) == 0) vx::lib("pd").attr("concat")(py::list());
    refuse_multiprocessing_backend();

    const std::string token = vx::parallel::new_run_token();
    RunTurn turn;
    vx::parallel::RunStop stop(token, turn.enclosing());
    turn.enter(stop.stop());
    StandInStreams streams;
    RunServices services;
    services.token = token;
    services.close_turn = [&turn](bool now) { return turn.close(now); };
    services.stop_process_pool_inside = [&turn] { turn.stop_process_pool_inside(); };
    py::tuple result;
    py::list outcomes;
    try {
        result = build(a, dates, services, outcomes, in_thread.here(), *stop.stop());
        turn.close_once_alone();  // a run started from a thread that a day started goes on to its end
    } catch (py::error_already_set& e) {
        std::string lost = e.matches(PyExc_Exception) ? services.manager_lost(e) : "";
        services.stop(true, e.value());
        if (turn.started_by_a_day() && vx::is_stopped(e)) raise_stop_from_the_run_around(*stop.stop());
        if (lost.empty()) throw;
        py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(lost);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());  // raised from the lost connection's error
        PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        throw py::error_already_set();
    } catch (...) {
        services.stop(true);
        throw;
    }
    services.stop(false);
    vx::parallel::warn_of_rows_left(result[0], result[3], dates, outcomes, a[2]);
    return result;
}
vx::Define d_run("", "prepare_full_features_df",
                 "initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, "
                 "sampler_params_dict, n_jobs",
                 &prepare_full_features_df);

}  // namespace
