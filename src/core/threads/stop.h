// A cooperative stop of the work one caller started (the days of a run): set
// once from any thread, seen by every thread that does a share of that work,
// which stops at its next check. The work a thread does is given its stop with
// StopScope; parallel_for checks the calling thread's stop before each piece.
// No Python.
#pragma once

#include <atomic>
#include <exception>
#include <memory>

namespace vx::core::threads {

class Stop {
public:
    // `enclosing`: the stop of the work this work runs inside of (a run started
    // in a day of another run), which stops it as well.
    explicit Stop(std::shared_ptr<const Stop> enclosing = nullptr) : enclosing_(std::move(enclosing)) {}
    void request() noexcept { requested_.store(true, std::memory_order_release); }
    // This stop was requested.
    bool requested_here() const noexcept { return requested_.load(std::memory_order_acquire); }
    // This stop or an enclosing one was requested.
    bool requested() const noexcept {
        for (const Stop* s = this; s != nullptr; s = s->enclosing_.get())
            if (s->requested_here()) return true;
        return false;
    }
    const std::shared_ptr<const Stop>& enclosing() const noexcept { return enclosing_; }

private:
    std::atomic<bool> requested_{false};
    const std::shared_ptr<const Stop> enclosing_;
};

// Thrown where stopped work notices its stop.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "the work was stopped"; }
};

// The stop of the work this thread does now, or null.
const std::shared_ptr<const Stop>& current_stop() noexcept;

// Gives this thread's work the stop `stop` until the scope ends, then the
// one before. Scopes of one thread end in the reverse order of their start.
class StopScope {
public:
    explicit StopScope(std::shared_ptr<const Stop> stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    friend const std::shared_ptr<const Stop>& current_stop() noexcept;
    std::shared_ptr<const Stop> stop_;
    const StopScope* before_;
};

}  // namespace vx::core::threads
