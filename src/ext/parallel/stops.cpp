#include "ext/parallel/stops.h"

#include "ext/frame/api.h"

#include <Python.h>

#include <map>
#include <mutex>

namespace vx::parallel {

namespace {

namespace ct = vx::core::threads;

// The runs of this process whose stop is known here: those driven here
// (while they run) and those with days here (while a day runs). A run's entry
// goes with the last holder of its stop.
struct Known {
    std::weak_ptr<ct::Stop> stop;
    unsigned long driver = 0;  // the thread that drives it here, or 0
    bool interrupted = false;  // its stop came from an interrupt
};

std::mutex& known_mutex() {
    static auto* m = new std::mutex;  // kept for the process's life
    return *m;
}

std::map<std::string, Known>& known() {
    static auto* runs = new std::map<std::string, Known>;
    return *runs;
}

// The days threads of this process run, in the order they started.
std::vector<detail::DayOfThread>& days_here() {
    static auto* days = new std::vector<detail::DayOfThread>;
    return *days;
}

void forget_ended() {
    for (auto it = known().begin(); it != known().end();)
        it = it->second.stop.expired() ? known().erase(it) : std::next(it);
}

}  // namespace

RunStop::RunStop(const std::string& token, std::shared_ptr<const ct::Stop> enclosing) : token_(token) {
    stop_ = std::make_shared<ct::Stop>(std::move(enclosing));
    std::lock_guard<std::mutex> g(known_mutex());
    forget_ended();
    known()[token_] = Known{stop_, PyThread_get_thread_ident()};
}

RunStop::~RunStop() {
    std::lock_guard<std::mutex> g(known_mutex());
    auto it = known().find(token_);
    if (it != known().end() && it->second.driver == PyThread_get_thread_ident()) it->second.driver = 0;
}

void request_stop(const std::string& token, bool interrupted) {
    std::lock_guard<std::mutex> g(known_mutex());
    auto it = known().find(token);
    if (it == known().end()) return;
    if (auto stop = it->second.stop.lock()) {
        it->second.interrupted = interrupted;
        stop->request();
    }
}

bool stopped_by_an_interrupt(const ct::Stop& run) {
    const ct::Stop* outermost = nullptr;
    for (const ct::Stop* s = run.enclosing().get(); s != nullptr; s = s->enclosing().get())
        if (s->requested_here()) outermost = s;
    if (outermost == nullptr) return false;
    std::lock_guard<std::mutex> g(known_mutex());
    for (const auto& [token, entry] : known())
        if (entry.stop.lock().get() == outermost) return entry.interrupted;
    return false;
}

bool stop_requested_here(const std::string& token) {
    std::lock_guard<std::mutex> g(known_mutex());
    auto it = known().find(token);
    if (it == known().end()) return false;
    auto stop = it->second.stop.lock();
    return stop && stop->requested_here();
}

bool drives_run(const std::string& token) {
    std::lock_guard<std::mutex> g(known_mutex());
    auto it = known().find(token);
    return it != known().end() && it->second.driver != 0 && it->second.driver == PyThread_get_thread_ident();
}

namespace {

// The run's stop, made here where no thread of this process drives the run
// (a worker process's day).
std::shared_ptr<const ct::Stop> stop_of(const std::string& token) {
    std::lock_guard<std::mutex> g(known_mutex());
    Known& entry = known()[token];
    std::shared_ptr<ct::Stop> stop = entry.stop.lock();
    if (!stop) {
        forget_ended();
        stop = std::make_shared<ct::Stop>(ct::current_stop());
        known()[token].stop = stop;
    }
    return stop;
}

}  // namespace

DayOnThread::DayOnThread(const std::string& token) : scope_(stop_of(token)) {
    std::lock_guard<std::mutex> g(known_mutex());
    days_here().push_back({PyThread_get_thread_ident(), ct::current_stop().get()});
}

DayOnThread::~DayOnThread() {
    std::lock_guard<std::mutex> g(known_mutex());
    auto& days = days_here();
    const unsigned long me = PyThread_get_thread_ident();
    for (auto it = days.rbegin(); it != days.rend(); ++it)
        if (it->thread == me) {
            days.erase(std::next(it).base());
            break;
        }
}

std::vector<detail::DayOfThread> detail::days_of_threads() {
    std::lock_guard<std::mutex> g(known_mutex());
    return days_here();
}

// ------------------------------------------------------ where threads start

namespace {

// A thread's mark: a capsule holding a weak handle to the run it carries, or
// None for no run; no mark where the start is not known.
constexpr const char* kStartedIn = "_velmora_started_in";
constexpr const char* kHandle = "velmora.run";

py::object handle_of(const std::shared_ptr<const ct::Stop>& run) {
    auto* held = new std::weak_ptr<const ct::Stop>(run);
    PyObject* capsule = PyCapsule_New(held, kHandle, [](PyObject* c) {
        delete static_cast<std::weak_ptr<const ct::Stop>*>(PyCapsule_GetPointer(c, kHandle));
    });
    if (capsule == nullptr) {
        delete held;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

// Marks `thread`, about to start, with the run it carries (Thread.start's
// wrapper calls it in the starting thread). A mark that cannot be set leaves
// the thread unmarked: its start goes on.
py::object mark_thread_start(vx::Args a) {
    try {
        py::object carried;
        if (const auto& day = ct::current_stop()) {
            carried = handle_of(day);
        } else {
            py::object starter = py::module_::import("threading").attr("current_thread")();
            if (!py::hasattr(starter, kStartedIn)) return py::none();
            carried = starter.attr(kStartedIn);
        }
        py::setattr(a[0], kStartedIn, carried);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}
vx::DefineHelper d_mark("_mark_thread_start", "thread", &mark_thread_start);

// Thread.start wrapped once per process, after which the threads running
// then are marked with no run (none of them was started by a day).
const char* const kCarryRuns = R"(
import functools, threading

def carry(mark, name):
    start = threading.Thread.start
    if getattr(start, "carries_runs", False):
        return

    @functools.wraps(start)
    def start_carrying_runs(self, *args, **kwargs):
        mark(self)
        return start(self, *args, **kwargs)

    start_carrying_runs.carries_runs = True
    threading.Thread.start = start_carrying_runs
    for thread in threading.enumerate():
        if not hasattr(thread, name):
            try:
                setattr(thread, name, None)
            except Exception:
                pass
)";

}  // namespace

void carry_runs_into_threads() {
    static bool carried = false;  // for the process's life (a fork's copy has it too)
    if (carried) return;
    py::dict scope;
    py::module_::import("builtins").attr("exec")(kCarryRuns, scope);
    scope["carry"](vx::lib("_mark_thread_start"), kStartedIn);
    carried = true;
}

ThreadStart start_of_this_thread() {
    py::object thread = py::module_::import("threading").attr("current_thread")();
    if (!py::hasattr(thread, kStartedIn)) return {};
    ThreadStart start;
    start.known = true;
    py::object carried = thread.attr(kStartedIn);
    if (PyCapsule_IsValid(carried.ptr(), kHandle))
        start.run = static_cast<std::weak_ptr<const ct::Stop>*>(PyCapsule_GetPointer(carried.ptr(), kHandle))->lock();
    return start;
}

}  // namespace vx::parallel
