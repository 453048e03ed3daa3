// Engine form of the kline engulfing family: for each of the last kline_step
// bars, whether the last complete bar's (and the open bar's) body engulfs it,
// weighted by that bar's notional share, up minus down.
#include "ext/feature/exprs.h"

#include <algorithm>
#include <string>

namespace vx::feature::exprs {

namespace {

// Every pass adds its own expressions (about eighty nodes, which an engine
// holds and evaluates one by one), so kline_step is bounded here, before any
// is built: at the merged bars of a leap year, more than any plan whose
// look-back fits in a year of loaded days can ask for, and at most a leap
// year's hourly bars at any merge step, a graph an engine evaluates on a day
// of base rows in seconds and bounded memory. The direct form needs no bound
// (passes before the table's first row cost nothing there).
constexpr int64_t kMostDays = 366;
constexpr int64_t kMostPasses = kMostDays * 24;

py::object kline_engulfing(Args a) {
    Exprs e("kline_engulfing", a);
    const int64_t m = e.merge_step(), k = e.call().arg("kline_step"), n = e.call().arg("signal_step");
    const int64_t most = std::clamp<int64_t>(kMostDays * 86400 / e.call().dti() / m, 1, kMostPasses);
    if (k > most)
        raise_value_error("only support kline_step of at most the merged bars of " + std::to_string(kMostDays) +
                          " days and at most " + std::to_string(kMostPasses) + " in engine expressions (" +
                          std::to_string(most) + " at merge_step " + std::to_string(m) + "), got " +
                          vx::repr(a[3]));
    py::object open = e.in("open"), high = e.in("high"), low = e.in("low"), close = e.in("close");
    py::object bpq = e.in("bpq"), spq = e.in("spq"), copen = e.in("copen"), cclose = e.in("cclose");
    auto c = e.adjust({e.in("cbpq"), e.in("cspq")});
    py::object is_up = gt(close, open), is_down = lt(close, open);
    py::object is_cup = gt(cclose, copen), is_cdown = lt(cclose, copen);
    py::object pq = bpq + spq, cpq = c[0] + c[1];
    py::object r_pq = e.merge("mean", pq, k, cpq) * py::int_(k);
    py::object up_oc = py::int_(0), down_oc = py::int_(0), up_hl = py::int_(0), down_hl = py::int_(0);
    py::object cup_oc = py::int_(0), cdown_oc = py::int_(0), cup_hl = py::int_(0), cdown_hl = py::int_(0);
    for (int64_t i = 0; i < k; ++i) {
        auto back = [&](const py::object& x) { return i == 0 ? x : e.op("shift", {x, py::int_(i * m)}); };
        py::object ratio = back(pq) / r_pq;
        py::object h_open = back(open), h_close = back(close), h_high = back(high), h_low = back(low);
        up_oc = up_oc + ratio * is_up * lt(open, h_open) * lt(open, h_close) * gt(close, h_open) * gt(close, h_close);
        down_oc = down_oc + ratio * is_down * gt(open, h_open) * gt(open, h_close) * lt(close, h_open) * lt(close, h_close);
        up_hl = up_hl + ratio * is_up * lt(open, h_low) * gt(close, h_high);
        down_hl = down_hl + ratio * is_down * gt(open, h_high) * lt(close, h_low);
        cup_oc = cup_oc + ratio * is_cup * lt(copen, h_open) * lt(copen, h_close) * gt(cclose, h_open) * gt(cclose, h_close);
        cdown_oc = cdown_oc + ratio * is_cdown * gt(copen, h_open) * gt(copen, h_close) * lt(cclose, h_open) *
                                  lt(cclose, h_close);
        cup_hl = cup_hl + ratio * is_cup * lt(copen, h_low) * gt(cclose, h_high);
        cdown_hl = cdown_hl + ratio * is_cdown * gt(copen, h_high) * lt(cclose, h_low);
    }
    e.put("oc_imbalance", e.merge("mean", up_oc, n, cup_oc) - e.merge("mean", down_oc, n, cdown_oc));
    e.put("hl_imbalance", e.merge("mean", up_hl, n, cup_hl) - e.merge("mean", down_hl, n, cdown_hl));
    return e.done();
}

Define d = define("kline_engulfing", &kline_engulfing);

}  // namespace

}  // namespace vx::feature::exprs
