// The shared steps of the look-back rules: one family call's start time,
// window, short market names, key texts and the seconds stored per key.
#pragma once

#include "ext/feature/args.h"
#include "ext/feature/pynum.h"

#include <string>
#include <vector>

namespace vx::feature::look_back {

class Rule {
public:
    // `a` holds self, look_back_map, then the plan arguments.
    Rule(const char* family, vx::Args a) : family_(family), a_(a), map_(py::reinterpret_borrow<py::object>(a[1])) {
        T = a[0].attr("start_time");
    }

    py::handle arg(int i) const { return a_[2 + i]; }
    // The short name of the market argument i.
    std::string short_name(int i) const {
        return vx::str(a_[0].attr("get_exchange_market_short_name")(arg(i)));
    }
    // signal_time // (DUMP_TIME_INTERVAL * merge_step), the window in bars.
    py::object window(int merge_step_i, int signal_time_i) const {
        return floordiv(arg(signal_time_i), py::int_(dump_time_interval()) * arg(merge_step_i));
    }
    // calculate_start_time through the instance.
    py::object start(py::handle time, py::handle merge_step, py::handle steps, bool raw) const {
        return a_[0].attr("calculate_start_time")(time, merge_step, steps, py::bool_(raw));
    }
    py::object start(py::handle merge_step, py::handle steps) const { return start(T, merge_step, steps, true); }
    // The start of b bars of history before the earliest of n bars: each of
    // the window's values reads b bars.
    py::object nested(py::handle merge_step, py::handle n, py::handle b) const {
        return start(start(T, merge_step, n, false), merge_step, b, true);
    }
    static py::object earlier(py::object a, py::object b) { return (b < a) ? b : a; }
    py::object need(py::handle start_time) const { return T - start_time; }

    // The argument texts joined by "-" (plan arguments, then short names).
    // Integer arguments print as the direct families print them: a whole
    // value as a decimal integer.
    static std::string tail(std::initializer_list<std::string> pieces) {
        std::string out;
        for (const auto& p : pieces) out += (out.empty() ? "" : "-") + p;
        return out;
    }
    std::string text(int i) const { return std::to_string(read_int(arg(i), "plan argument")); }

    void set(const std::string& output, const std::string& tail, py::handle value) const {
        map_[py::str(std::string(family_) + "|" + output + "|" + tail)] = value;
    }
    py::object done() const { return map_; }

    py::object T;

private:
    const char* family_;
    vx::Args a_;
    py::object map_;
};

}  // namespace vx::feature::look_back
