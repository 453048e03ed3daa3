// Look-back rules of the families with their own bar arithmetic: time (no
// history), macd (two averages and a signal average over their difference),
// kline engulfing (bar comparisons averaged) and fixed start (the last
// complete bar and the open one).
#include "ext/feature/look_back.h"

namespace {

using vx::feature::look_back::Rule;

py::object add_time(vx::Args a) {
    py::object map = py::reinterpret_borrow<py::object>(a[1]);
    for (const char* key : {"time|day_of_week", "time|time_of_day0", "time|time_of_day1"}) map[py::str(key)] = py::int_(0);
    return map;
}

// The longer of the two averages, and the signal average over values that
// each read it.
py::object add_macd(vx::Args a) {
    Rule r("macd", a);
    std::string em = r.short_name(4);
    py::handle ms = r.arg(0), fast = r.arg(1), slow = r.arg(2), signal = r.arg(3);
    py::handle longer = (slow > fast) ? slow : fast;
    py::object s0 = r.start(ms, longer);
    py::object s1 = r.nested(ms, signal, longer);
    std::string tail = Rule::tail({r.text(0), r.text(1), r.text(2), r.text(3), em});
    r.set("macd0", tail, r.need(s0));
    r.set("macd1", tail, r.need(s1));
    r.set("macd2", tail, r.need(Rule::earlier(s0, s1)));
    return r.done();
}

// Each bar's value compares kline_step bars; the values are averaged over
// signal_step bars.
py::object add_kline_engulfing(vx::Args a) {
    Rule r("kline_engulfing", a);
    std::string em = r.short_name(3);
    py::object need = r.need(r.nested(r.arg(0), r.arg(2), r.arg(1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), r.text(2), em});
    r.set("oc_imbalance", tail, need);
    r.set("hl_imbalance", tail, need);
    return r.done();
}

// The "0" outputs read the last complete bar, the others the open bar
// (imbalance2 too, although it compares both).
py::object add_fixedstart(vx::Args a) {
    Rule r("fixedstart", a);
    std::string em = r.short_name(1);
    py::object last_bar = r.need(r.start(r.arg(0), py::int_(1)));
    py::object open_bar = r.need(r.start(r.arg(0), py::int_(0)));
    std::string tail = Rule::tail({r.text(0), em});
    for (const char* name : {"open", "high", "low", "imbalance"}) {
        r.set(std::string(name) + "0", tail, last_bar);
        r.set(std::string(name) + "1", tail, open_bar);
    }
    r.set("imbalance2", tail, open_bar);
    return r.done();
}

vx::Define d1("LookBackCalculator", "add_time_look_back", "self, look_back_map", &add_time);
vx::Define d2("LookBackCalculator", "add_macd_look_back",
              "self, look_back_map, merge_step, fast_step, slow_step, signal_step, exchange_market", &add_macd);
vx::Define d3("LookBackCalculator", "add_kline_engulfing_look_back",
              "self, look_back_map, merge_step, kline_step, signal_step, exchange_market", &add_kline_engulfing);
vx::Define d4("LookBackCalculator", "add_fixedstart_look_back", "self, look_back_map, merge_step, exchange_market",
              &add_fixedstart);

}  // namespace
