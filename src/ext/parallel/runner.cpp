// The dataset build: one task per date of the run in a pool of worker
// processes, a progress thread in the parent, and the merged results.
#include "ext/parallel/common.h"
#include "ext/tools/dates.h"
#include "ext/parallel/stops.h"

#include <set>

#if !defined(_WIN32)
#include <signal.h>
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
    std::string token;
    Steps steps;
    bool stopped = false;

    // Stops everything; raises an interrupt that arrived meanwhile once done.
    // On a failed run the progress line the bar left open is ended, so that
    // the error's traceback starts on a line of its own.
    void stop(bool failed, py::handle failure = py::handle()) {
        stopped = true;
        if (!token.empty()) vx::parallel::request_stop(token);  // the run's days in threads here stop at their next step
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
            while (vx::parallel::days_running(token) > 0) steps.run([&] { sleep(0.01); });
        }
        if (manager_process) steps.run([&] { vx::parallel::stop_manager(manager_process); });
        for (py::object* end : {&link_writer, &link_reader})
            if (*end) steps.run([&] { end->attr("close")(); });
        if (!token.empty()) vx::parallel::forget_run(token);
        steps.raise_kept(failure);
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

// Runs of one process take turns: joblib's default pool is one executor per
// process, which a run replaces by its own (each run has its own
// initializer), so that a second run at once would shut the first one's
// pool down under it. A run holds the turn for its length; a run of another
// thread waits for it. A run started inside a day of a run that holds the
// turn (a per-date task that builds a table of its own), or by the thread
// that holds it, is part of that turn and starts at once: the run around it
// waits for it to end (its pool is no process pool: joblib runs the pools of
// a nested call in threads or in the calling thread). A process forked
// meanwhile has turns of its own.
class RunTurn {
public:
    explicit RunTurn(const vx::parallel::RunStop& run) : run_(run.stop().get()) {
        State& turn = state();
        const unsigned long me = PyThread_get_thread_ident();
        nested_ = turn.holder == me || inside_the_turn(turn, run_);
        if (!nested_) {
            turn.lock.attr("acquire")();
            turn.holder = me;
        }
        turn.runs.insert(run_);
    }
    ~RunTurn() {
        State& turn = state();
        turn.runs.erase(run_);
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
    // Touched only with the GIL held.
    struct State {
        long long pid = -1;
        py::object lock;
        unsigned long holder = 0;  // the thread that took the turn, or 0
        std::set<const vx::core::threads::Stop*> runs;  // the runs in the turn
    };
    static State& state() {
        static State* turn = nullptr;
        long long pid = py::module_::import("os").attr("getpid")().cast<long long>();
        if (turn == nullptr || turn->pid != pid) {
            if (turn != nullptr) (void)turn->lock.release();  // a fork's copy, whose holder is in the parent
            turn = new State;  // kept for the process's life
            turn->pid = pid;
            turn->lock = py::module_::import("threading").attr("Lock")();
        }
        return *turn;
    }
    // The thread runs a day of a run in the turn (or of a run inside of one).
    static bool inside_the_turn(const State& turn, const vx::core::threads::Stop* run) {
        for (const vx::core::threads::Stop* s = run->enclosing().get(); s != nullptr; s = s->enclosing().get())
            if (turn.runs.count(s)) return true;
        return false;
    }

    const vx::core::threads::Stop* run_;
    bool nested_ = false;
};

// Joblib's default pool flushes sys.stdout and sys.stderr as it starts a
// worker, and a driver started without such a stream (its descriptor closed,
// `1>&-`) has None there. The run gives it a stand-in that writes nowhere,
// as the missing stream does, and puts None back at its end.
class StandInStreams {
public:
    StandInStreams() {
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
    }
    StandInStreams(const StandInStreams&) = delete;
    StandInStreams& operator=(const StandInStreams&) = delete;

private:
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

// The date list: a list of date texts (any iterable of them), each once; a
// text would run one day per character, and a date listed twice would build
// its day twice and fail in its sampling, after its labels.
py::list run_dates() {
    py::object dates = vx::constant("DATES");
    if (PyUnicode_Check(dates.ptr()))
        vx::raise_type_error("only support a list of date texts for DATES, got the text " + vx::repr(dates) +
                             " (a text would make one day of each character)");
    py::list listed = py::module_::import("builtins").attr("list")(dates);
    vx::refuse_repeated_dates(listed);
    return listed;
}

// The run from its set-up to its results; `services` holds what it starts.
py::tuple build(vx::Args a, const py::list& dates, RunServices& services, py::list& outcomes) {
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
    py::object pool = vx::lib("Parallel")(py::arg("n_jobs") = a[6],
                                          py::arg("initializer") = vx::parallel::pool_initializer(
                                              services.token, services.link_reader, carried_initializer));
    py::list results;
    {
        SigintHeld sigint(hold_sigint_for(pool));
        results = pool(calls);
    }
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
    py::list dates = run_dates();
    // No date, nothing to build: the concatenation's own error, before any process starts.
    if (py::len(dates) == 0) vx::lib("pd").attr("concat")(py::list());
    refuse_multiprocessing_backend();

    const std::string token = vx::parallel::new_run_token();
    vx::parallel::RunStop stop(token);
    RunTurn turn(stop);
    StandInStreams streams;
    RunServices services;
    services.token = token;
    py::tuple result;
    py::list outcomes;
    try {
        result = build(a, dates, services, outcomes);
    } catch (py::error_already_set& e) {
        std::string lost = e.matches(PyExc_Exception) ? services.manager_lost(e) : "";
        services.stop(true, e.value());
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
