// The stop of a run, as its days in this process see it, and the days a
// thread runs.
//
// A run owns a stop from its start to its end; it is requested once the run
// fails or is interrupted. A day of the run that a thread of this process
// runs (joblib's "threading" backend, dask in the driver's process, a day in
// the driver itself) stops at its next step (vx::stop_point, and the pieces
// of parallel_for). A run started in a day of another run (the per-date task
// runs a build of its own) is stopped with that run too.
#pragma once

#include "core/threads/stop.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::parallel {

// A run's own stop, for the length of the run: started in the thread that
// drives the run, inside `enclosing`: the stop of the day that thread runs if
// it runs one, or of the run of the day that started this thread.
class RunStop {
public:
    RunStop(const std::string& token, std::shared_ptr<const core::threads::Stop> enclosing);
    ~RunStop();
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;
    const std::shared_ptr<core::threads::Stop>& stop() const { return stop_; }

private:
    std::string token_;
    std::shared_ptr<core::threads::Stop> stop_;
};

// Requests the stop of the run `token` in this process (nothing where no stop
// of it is known here); `interrupted`: the run stops for an interrupt (a
// Ctrl-C, the interpreter's end), not for a failure.
void request_stop(const std::string& token, bool interrupted);

// For a run stopped by a run it runs inside of: whether the outermost of
// those that stopped stopped for an interrupt.
bool stopped_by_an_interrupt(const core::threads::Stop& run);

// Whether the run `token` itself was stopped here (not a run it runs inside of).
bool stop_requested_here(const std::string& token);

// Whether this thread is the one that drives the run `token`.
bool drives_run(const std::string& token);

// A day of the run `token` on this thread, from its start to its end: the
// library's steps in it see the run's stop.
class DayOnThread {
public:
    explicit DayOnThread(const std::string& token);
    ~DayOnThread();
    DayOnThread(const DayOnThread&) = delete;
    DayOnThread& operator=(const DayOnThread&) = delete;

private:
    core::threads::StopScope scope_;
};

// Where a thread was started. Once carry_runs_into_threads has run in a
// process (every run does it as it starts), every thread started through
// Python's threading module carries from its start the run of the day that
// started it: the day the starting thread ran then, or else what the starting
// thread itself carries (a thread of a pool that a day made carries the
// day's run). A start that fails (a thread started twice) changes nothing. A
// thread started otherwise (_thread.start_new_thread, a thread of C code, or
// while a driver had put back a Thread.start of its own that does not call
// the one in place before) carries nothing: where it was started is not
// known.
//
// Each run looks whether threading.Thread.start is still its wrapping, and
// wraps it again (whatever is there now) where it is not; a start that goes
// through several wrappings is marked once. Threads that run as the first
// run wraps it, or as a run wraps it again while no run or day goes on in
// the process (`no_run_here`), carry no run.
void carry_runs_into_threads(bool no_run_here);
struct ThreadStart {
    bool known = false;
    std::shared_ptr<const core::threads::Stop> run;  // null: no day's run, or that run has ended
};
ThreadStart start_of_this_thread();

// Whether a thread of this process runs a day of any run.
bool days_run_here();

// A day that a thread of this process runs: the thread, the day's run, the
// day's number among the days started in this process, and the CPU time in
// seconds that the thread has used so far (negative where the system does not
// tell).
struct DayOfThread {
    unsigned long thread;
    const core::threads::Stop* stop;
    unsigned long long serial;
    double cpu;
};
// The days of this process's threads that belong to a run for which `of_run`
// holds (the day's run or a run it runs inside of), each with its thread's CPU
// time, read while the thread still runs the day. Called with the GIL held,
// so that `of_run` may read what the GIL guards.
std::vector<DayOfThread> days_with_cpu(const std::function<bool(const core::threads::Stop*)>& of_run);

}  // namespace vx::parallel
