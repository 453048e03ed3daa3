#include "ext/parallel/stops.h"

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

void request_stop(const std::string& token) {
    std::lock_guard<std::mutex> g(known_mutex());
    auto it = known().find(token);
    if (it == known().end()) return;
    if (auto stop = it->second.stop.lock()) stop->request();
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

const ct::Stop* day_stop_of_this_thread() { return ct::current_stop().get(); }

}  // namespace vx::parallel
