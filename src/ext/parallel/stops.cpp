#include "ext/parallel/stops.h"

#include "ext/frame/api.h"

#include <Python.h>

#include <map>
#include <mutex>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__APPLE__)
#include <mach/mach.h>
#include <pthread.h>
#else
#include <pthread.h>
#include <time.h>
#endif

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
std::vector<DayOfThread>& days_here() {
    static auto* days = new std::vector<DayOfThread>;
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
    static unsigned long long started = 0;
    days_here().push_back({PyThread_get_thread_ident(), ct::current_stop().get(), ++started, -1.0});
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

namespace {

// The CPU time, in seconds, that the running thread `thread` (its
// PyThread_get_thread_ident) has used, or -1 where the system does not tell.
double cpu_seconds(unsigned long thread) {
#if defined(_WIN32)
    HANDLE handle = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (handle == nullptr) return -1.0;
    FILETIME created, exited, kernel, user;
    const BOOL got = GetThreadTimes(handle, &created, &exited, &kernel, &user);
    CloseHandle(handle);
    if (!got) return -1.0;
    auto ticks = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 1e-7;  // 100-ns ticks
#elif defined(__APPLE__)
    mach_port_t port = pthread_mach_thread_np((pthread_t)thread);
    thread_basic_info_data_t info;
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    if (thread_info(port, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS)
        return -1.0;
    return info.user_time.seconds + info.system_time.seconds +
           (info.user_time.microseconds + info.system_time.microseconds) * 1e-6;
#else
    clockid_t clock;
    struct timespec used;
    if (pthread_getcpuclockid((pthread_t)thread, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1.0;
    return static_cast<double>(used.tv_sec) + used.tv_nsec * 1e-9;
#endif
}

}  // namespace

// A thread reads another one's CPU time only while it holds the lock that
// the day's end takes, so that the thread still runs its day.
std::vector<DayOfThread> days_with_cpu(const std::function<bool(const ct::Stop*)>& of_run) {
    std::vector<DayOfThread> days;
    std::lock_guard<std::mutex> g(known_mutex());
    for (const DayOfThread& day : days_here())
        for (const ct::Stop* s = day.stop; s != nullptr; s = s->enclosing().get())
            if (of_run(s)) {
                days.push_back(day);
                days.back().cpu = cpu_seconds(day.thread);
                break;
            }
    return days;
}

bool days_run_here() {
    std::lock_guard<std::mutex> g(known_mutex());
    return !days_here().empty();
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

// The mark of a thread that this thread starts now, as a 1-tuple: the run of
// the day this thread runs, else the mark this thread carries; an empty tuple
// where this thread's own start is not known (its thread stays unmarked).
py::object mark_of_a_start(vx::Args) {
    if (const auto& day = ct::current_stop()) return py::make_tuple(handle_of(day));
    py::object starter = py::module_::import("threading").attr("current_thread")();
    if (!py::hasattr(starter, kStartedIn)) return py::tuple();
    return py::make_tuple(starter.attr(kStartedIn));
}
vx::DefineHelper d_mark("_mark_of_thread_start", "thread", &mark_of_a_start);

// Thread.start wrapped, whatever it is at the time, unless it is one of the
// wrappers made before (`wrappers`); `mark_running`: the threads running
// then are marked with no run (none of them was started by a day). A start
// that one wrapper marks passes through the others (`starting`, by thread).
// A thread started before is not marked (its start fails as it does); a mark
// is put back where the start fails before the thread runs.
const char* const kCarryRuns = R"(
import functools, threading

def carry(mark_of, name, wrappers, starting, mark_running):
    start = threading.Thread.start
    if any(start is wrapper for wrapper in wrappers):
        return
    missing = object()

    @functools.wraps(start)
    def start_carrying_runs(self, *args, **kwargs):
        key = id(self)
        try:
            fresh = key not in starting and self.ident is None
        except Exception:
            fresh = False
        if not fresh:
            return start(self, *args, **kwargs)
        starting.add(key)
        try:
            before, marked = vars(self).get(name, missing), False
            try:
                mark = mark_of(self)
                if mark:
                    setattr(self, name, mark[0])
                    marked = True
            except Exception:
                pass
            try:
                return start(self, *args, **kwargs)
            except Exception:
                if marked and self.ident is None and self not in threading.enumerate():
                    try:
                        if before is missing:
                            delattr(self, name)
                        else:
                            setattr(self, name, before)
                    except Exception:
                        pass
                raise
        finally:
            starting.discard(key)

    wrappers.append(start_carrying_runs)
    threading.Thread.start = start_carrying_runs
    if mark_running:
        for thread in threading.enumerate():
            if not hasattr(thread, name):
                try:
                    setattr(thread, name, None)
                except Exception:
                    pass
)";

}  // namespace

void carry_runs_into_threads(bool no_run_here) {
    // for the process's life (a fork's copy has them too, with its copy of threading)
    static PyObject *wrap = nullptr, *wrappers = nullptr, *starting = nullptr;
    const bool first = wrap == nullptr;
    if (first) {
        py::dict scope;
        py::module_::import("builtins").attr("exec")(kCarryRuns, scope);
        wrap = py::object(scope["carry"]).release().ptr();
        wrappers = py::list().release().ptr();
        starting = py::set().release().ptr();
    }
    // the usual case: the last wrapping is still in place
    const Py_ssize_t n = PyList_GET_SIZE(wrappers);
    py::object start = py::module_::import("threading").attr("Thread").attr("start");
    if (n > 0 && start.ptr() == PyList_GET_ITEM(wrappers, n - 1)) return;
    py::handle carry_runs(wrap);
    carry_runs(vx::lib("_mark_of_thread_start"), kStartedIn, py::handle(wrappers), py::handle(starting),
               py::bool_(first || no_run_here));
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
