// The stage stopwatch and the shared task-run record: created before the pool
// starts, updated by each worker around its task, copied out at the end.
#include "ext/parallel/common.h"

namespace vx::parallel {

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(obj)) {
        if (items.size() == n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
        throw py::error_already_set();
    }
    return items;
}

}  // namespace vx::parallel

namespace {

using vx::parallel::fresh_dict;
using vx::parallel::Held;
using vx::parallel::now;

py::object recorder_init(vx::Args a) {
    py::setattr(a[0], "last_time", now(false));
    py::setattr(a[0], "durations", py::dict());
    return py::none();
}
vx::Define d_rinit("DurationRecorder", "__init__", "self", &recorder_init);

py::object recorder_record(vx::Args a) {
    py::object current = now(false);
    auto diff = py::reinterpret_steal<py::object>(
        PyNumber_Subtract(current.ptr(), py::getattr(a[0], "last_time").ptr()));
    if (!diff) throw py::error_already_set();
    py::getattr(a[0], "durations")[a[1]] = diff;
    py::setattr(a[0], "last_time", current);
    return py::none();
}
vx::Define d_record("DurationRecorder", "record", "self, stage", &recorder_record);

// A manager's proxy connects this thread to the manager at its first call,
// from inside the handler of the AttributeError that finding no connection
// raises: an interrupt while it connects would carry that error along. The
// record's proxy connects here first, outside of any handler.
void connect_here(const py::object& proxy) {
    py::object local = py::getattr(proxy, "_tls", py::none());
    if (local.is_none() || py::hasattr(local, "connection") || !py::hasattr(proxy, "_connect")) return;
    proxy.attr("_connect")();
}

py::object initialize_task_runs(vx::Args a) {
    py::object task_runs = a[0].attr("dict")();
    connect_here(task_runs);
    py::list dates = py::module_::import("builtins").attr("list")(a[1]);
    py::dict overall;
    overall["N"] = py::int_(py::len(dates));
    overall["n_completed"] = py::int_(0);
    overall["start_time"] = now(true);
    overall["end_time"] = py::none();
    overall["total"] = py::none();
    task_runs[py::str("overall")] = overall;
    for (py::handle date : dates) {
        py::dict entry;
        for (const char* k : {"pid", "start_time", "end_time", "total"}) entry[k] = py::none();
        task_runs[date] = entry;
    }
    return task_runs;
}
vx::Define d_init("", "initialize_task_runs", "manager, dates", &initialize_task_runs);

// A day can run again: dask runs a day once more elsewhere when the worker
// that ran it is lost before its result reached the driver, also after the
// day recorded its end. The record keeps one run of each day, its latest, and
// counts a day once: a day that starts again after it was recorded finished
// goes back to started (its finish no longer counted), and a run that ends
// after another run of its day already recorded its end counts nothing more.
//
// An update reads what it needs, then writes all it changes in one call: a
// worker lost in the middle of an update leaves the record as it was or with
// the whole update, never a count without its day's entry.
bool finished(const py::dict& entry) { return !entry.attr("get")("end_time").is_none(); }

py::dict empty_entry() {
    py::dict entry;
    for (const char* k : {"pid", "start_time", "end_time", "total"}) entry[k] = py::none();
    return entry;
}

// The "overall" entry with its count moved by `step`.
py::dict counted(py::handle task_runs, int step) {
    py::dict overall = fresh_dict(task_runs[py::str("overall")]);
    auto count = py::reinterpret_steal<py::object>(PyNumber_Add(overall["n_completed"].ptr(), py::int_(step).ptr()));
    if (!count) throw py::error_already_set();
    overall["n_completed"] = count;
    return overall;
}

void write_changes(py::handle task_runs, const py::dict& changes) {
    if (py::hasattr(task_runs, "update")) {
        task_runs.attr("update")(changes);
        return;
    }
    for (auto item : changes) task_runs[item.first] = item.second;
}

py::object before_running(vx::Args a) {
    py::handle date = a[0], task_runs = a[1];
    Held held(a[2]);
    py::dict entry = fresh_dict(task_runs[date]);
    py::dict changes;
    if (finished(entry)) {
        changes["overall"] = counted(task_runs, -1);
        entry = empty_entry();
    }
    entry["pid"] = vx::lib("os").attr("getpid")();
    entry["start_time"] = now(true);
    changes[date] = entry;
    write_changes(task_runs, changes);
    return py::none();
}
vx::Define d_before("", "update_task_runs_before_running", "date, task_runs, progress_lock", &before_running);

py::object after_running(vx::Args a) {
    py::handle date = a[0], task_runs = a[1];
    Held held(a[4]);
    py::dict entry = fresh_dict(task_runs[date]);
    py::dict changes;
    if (!finished(entry)) changes["overall"] = counted(task_runs, 1);
    entry.attr("update")(a[3]);
    entry["end_time"] = now(true);
    entry["total"] = a[2];
    changes[date] = entry;
    write_changes(task_runs, changes);
    a[5].attr("set")();
    return py::none();
}
vx::Define d_after("", "update_task_runs_after_running",
                   "date, task_runs, total_duration, durations, progress_lock, progress_update_event",
                   &after_running);

py::object finalize_task_runs(vx::Args a) {
    py::dict plain;
    for (auto item : a[0].attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        plain[kv[0]] = fresh_dict(kv[1]);
    }
    py::dict overall = plain["overall"];
    py::dict reduced;
    reduced["start_time"] = overall["start_time"];
    reduced["end_time"] = now(true);
    reduced["total"] = a[1];
    plain["overall"] = reduced;
    return plain;
}
vx::Define d_final("", "finalize_task_runs", "task_runs, total_duration", &finalize_task_runs);

}  // namespace
