// The dataset build: one task per date of the run in a pool of worker
// processes, a progress thread in the parent, and the merged results.
#include "ext/parallel/common.h"

namespace {

using vx::parallel::fresh_dict;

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
// included): the progress thread, the manager's server, and the link to the
// pool's processes, whose closing ends any of them still running.
struct RunServices {
    py::object link_reader, link_writer, manager, manager_process, thread, event;
    std::string token;
    ~RunServices() {
        py::error_scope keep;  // an exception in flight survives the clean-up
        try {
            if (thread) {
                py::setattr(thread, "stop_requested", py::bool_(true));
                try {
                    if (event) event.attr("set")();
                } catch (py::error_already_set&) {
                }
                thread.attr("join")(5.0);
            }
        } catch (py::error_already_set&) {
        }
        if (manager_process) vx::parallel::stop_manager(manager_process);
        for (py::object* end : {&link_writer, &link_reader}) {
            try {
                if (*end) end->attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        if (!token.empty()) vx::parallel::forget_run(token);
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

py::object prepare_full_features_df(vx::Args a) {
    py::handle initializer = a[0], parallel_function = a[1];
    py::list dates = py::module_::import("builtins").attr("list")(vx::constant("DATES"));
    py::object pd = vx::lib("pd");
    // No date, nothing to build: the concatenation's own error, before any process starts.
    if (py::len(dates) == 0) pd.attr("concat")(py::list());
    refuse_multiprocessing_backend();

    RunServices services;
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
    services.thread.attr("start")();

    // The pool is joblib's: its default process pool, or the backend the
    // caller configured (joblib.parallel_config). This process has the
    // driver's settings already; a process the pool runs tasks in gets them
    // from the driver's initializer, run once before its first task there.
    services.token = vx::parallel::new_run_token();
    vx::parallel::mark_started(services.token);
    py::object carried_initializer = vx::parallel::carry(initializer);
    py::object task = vx::parallel::day_task(services.token, carried_initializer, vx::parallel::carry(parallel_function));
    py::object delayed = vx::lib("delayed");
    py::object shared_runs = vx::parallel::carry_shared(task_runs), shared_lock = vx::parallel::carry_shared(lock),
               shared_event = vx::parallel::carry_shared(services.event);
    py::list calls;
    for (py::handle date : dates)
        calls.append(delayed(task)(date, a[2], a[3], a[4], a[5], shared_runs, shared_lock, shared_event));
    py::object pool_initializer =
        vx::parallel::pool_initializer(services.token, services.link_reader, carried_initializer);
    py::list results = vx::lib("Parallel")(py::arg("n_jobs") = a[6], py::arg("initializer") = pool_initializer)(calls);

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
vx::Define d_run("", "prepare_full_features_df",
                 "initializer, parallel_function, data_params_dict, feature_params_dict, return_params_dict, "
                 "sampler_params_dict, n_jobs",
                 &prepare_full_features_df);

}  // namespace
