// Look-back rules of the time, macd, rsi and high/low quantile families: for
// every key the direct family writes, the seconds of history before the day's
// first row that the key's first value reads.
#include "ext/feature/look_back.h"

namespace {

using vx::feature::look_back::Rule;

py::object zero() { return py::int_(0); }

py::object add_time(vx::Args a) {
    py::object map = py::reinterpret_borrow<py::object>(a[1]);
    for (const char* key : {"time|day_of_week", "time|time_of_day0", "time|time_of_day1"}) map[py::str(key)] = zero();
    return map;
}

// macd: the longer of the two averages, and the signal average over values
// that each read it.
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

py::object add_rsi(vx::Args a) {
    Rule r("rsi", a);
    std::string em = r.short_name(2);
    py::object need = r.need(r.start(r.arg(0), r.arg(1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), em});
    r.set("rsi0", tail, need);
    r.set("rsi1", tail, need);
    return r.done();
}

// The low level of a quantile level q: 1 - q rounded to q's decimals.
std::string complement(py::handle q) {
    std::string text = vx::str(q);
    auto dot = text.find('.');
    bool plain = dot != std::string::npos && dot + 1 < text.size();
    for (std::size_t i = 0; plain && i < text.size(); ++i)
        if (i != dot && !(text[i] >= '0' && text[i] <= '9')) plain = false;
    if (!plain)
        vx::raise_value_error("only support quantile levels written as decimals with digits after the point, got " +
                              vx::repr(q));
    py::object low = py::int_(1) - q;
    return vx::str(py::module_::import("builtins").attr("round")(low, py::int_(text.size() - dot - 1)));
}

py::object add_high_low_quantile(vx::Args a) {
    Rule r("high_low_quantile", a);
    std::string em = r.short_name(3);
    py::object need = r.need(r.start(r.arg(0), r.window(0, 1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), em});
    for (py::handle q : r.arg(2)) {
        std::string low = complement(q);
        r.set("high_" + vx::str(q), tail, need);
        r.set("low_" + low, tail, need);
    }
    return r.done();
}

vx::Define d1("LookBackCalculator", "add_time_look_back", "self, look_back_map", &add_time);
vx::Define d2("LookBackCalculator", "add_macd_look_back",
              "self, look_back_map, merge_step, fast_step, slow_step, signal_step, exchange_market", &add_macd);
vx::Define d3("LookBackCalculator", "add_rsi_look_back", "self, look_back_map, merge_step, signal_step, exchange_market",
              &add_rsi);
vx::Define d7("LookBackCalculator", "add_high_low_quantile_look_back",
              "self, look_back_map, merge_step, signal_time, quantiles, exchange_market", &add_high_low_quantile);

}  // namespace
