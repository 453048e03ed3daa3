// Where a day of a run stops once its run has stopped: the library's steps
// call stop_point() between their parts, and a piece of work split with
// parallel_for is not started. The day then ends with the run's stop
// exception, which the runner's day wrapper takes back (it reaches no
// caller), or with KeyboardInterrupt when a Ctrl-C came to the main thread.
#pragma once

#include "ext/frame/api.h"

namespace vx {

// Raises the stop exception when the run of the day this thread runs (or a
// run that day runs inside of) has stopped; on the main thread, runs the
// signal handlers first (a Ctrl-C raises KeyboardInterrupt here).
void stop_point();

// The stop exception, a BaseException (an `except Exception` in a driver's
// per-date task lets it through), whether `e` is one, and its type.
[[noreturn]] void raise_stopped();
bool is_stopped(const py::error_already_set& e);
py::object stopped_type();

}  // namespace vx
