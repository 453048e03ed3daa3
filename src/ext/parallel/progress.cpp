// The text progress bar and the body of the parent's progress thread, which
// redraws the bar whenever a worker announces a finished task.
#include "ext/parallel/common.h"

#include <string>

namespace {

py::object bar_init(vx::Args a) {
    py::setattr(a[0], "N", a[1]);
    return py::none();
}
vx::Define d_binit("ProgressBar", "__init__", "self, N", &bar_init);

py::object bar_update(vx::Args a) {
    py::handle n = a[1];
    py::object N = py::getattr(a[0], "N");
    auto hundred_n = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(100).ptr(), n.ptr()));
    if (!hundred_n) throw py::error_already_set();
    auto ratio = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(hundred_n.ptr(), N.ptr()));
    if (!ratio) throw py::error_already_set();
    long long percent = py::int_(ratio).cast<long long>();
    std::string line = std::to_string(percent) + "% |";
    for (long long i = 0; i < percent; ++i) line += "\u2588";
    for (long long i = percent < 0 ? 0 : percent; i < 100; ++i) line += " ";
    line += "| " + vx::str(n) + "/" + vx::str(N);
    int less = PyObject_RichCompareBool(n.ptr(), N.ptr(), Py_LT);
    if (less < 0) throw py::error_already_set();
    py::print(line, py::arg("end") = less ? "\r" : "\n", py::arg("flush") = true);
    return py::none();
}
vx::Define d_bupdate("ProgressBar", "update", "self, n", &bar_update);

// The runner asks a progress thread to end early (a failed run) through the
// thread's `stop_requested` attribute; the loop looks at it on every wake-up.
bool stop_requested(const py::object& thread) {
    return py::hasattr(thread, "stop_requested") && vx::truth(py::getattr(thread, "stop_requested"));
}

// Draws the lines for the counts `from` to `to`; false when the bar cannot be
// drawn (standard output gone: a closed pipe, a closed file). The runner's
// thread notes whether its last line is left open (ends in "\r"), for the
// runner to end it on a failed run.
bool draw(const py::object& bar, const py::object& thread, long long from, long long to, const py::object& N) {
    const bool runners = py::hasattr(thread, "stop_requested");
    try {
        for (long long i = from; i <= to; ++i) {
            if (runners) py::setattr(thread, "line_open", py::bool_(false));
            bar.attr("update")(py::int_(i));
            if (runners) {
                int less = PyObject_RichCompareBool(py::int_(i).ptr(), N.ptr(), Py_LT);
                if (less < 0) throw py::error_already_set();
                py::setattr(thread, "line_open", py::bool_(less == 1));
            }
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The body of the progress thread. A bar that cannot be drawn stops drawing
// and the thread goes on to the run's end. A failure to reach the manager
// ends the thread quietly: the manager is gone (the runner says so) or, once
// the runner has asked the thread to end, stopped by the run's end.
py::object update_progress_bar(vx::Args a) {
    py::handle task_runs = a[0], event = a[1];
    py::object thread = py::module_::import("threading").attr("current_thread")();
    py::object N;
    try {
        N = task_runs[py::str("overall")][py::str("N")];
    } catch (py::error_already_set& e) {  // a run stopped before the thread's first look
        if (stop_requested(thread) || e.matches(PyExc_EOFError) || e.matches(PyExc_OSError)) return py::none();
        throw;
    }
    py::object bar = vx::unit("_parallel", "ProgressBar")(N);
    long long last_n = -1;
    bool drawing = true;
    for (;;) {
        try {
            event.attr("wait")(0.1);
            event.attr("clear")();
            if (stop_requested(thread)) return py::none();
            py::object count = task_runs[py::str("overall")][py::str("n_completed")];
            long long n = count.cast<long long>();
            if (n > last_n) {
                if (drawing) drawing = draw(bar, thread, last_n + 1, n, N);
                last_n = n;
            }
            int done = PyObject_RichCompareBool(count.ptr(), N.ptr(), Py_EQ);
            if (done < 0) throw py::error_already_set();
            if (done) return py::none();
        } catch (py::error_already_set& e) {
            if (stop_requested(thread) || e.matches(PyExc_EOFError) || e.matches(PyExc_OSError)) return py::none();
            throw;
        }
    }
}
vx::Define d_progress("", "update_progress_bar", "task_runs, progress_update_event", &update_progress_bar);

}  // namespace
