// Engine form of the ohlcv family: rolling open, high and low against the
// price, and the window's volume-weighted price of the trade market and,
// when given, of the reference market.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

// log(window vwap / price) of a market, its open-bar sums adjusted.
py::object norm_vwap(const Exprs& e, py::handle market, const py::object& price) {
    py::object bq = e.in(market, "bq"), sq = e.in(market, "sq"), bpq = e.in(market, "bpq"), spq = e.in(market, "spq");
    auto c = e.adjust({e.in(market, "cbq"), e.in(market, "csq"), e.in(market, "cbpq"), e.in(market, "cspq")});
    py::object r_q = e.mean(bq + sq, c[0] + c[1]), r_pq = e.mean(bpq + spq, c[2] + c[3]);
    return e.op("log", {r_pq / r_q / price});
}

py::object ohlcv(Args a) {
    Exprs e("ohlcv", a);
    py::handle trade = e.call().market();
    py::object price = e.in("price"), open = e.in("open"), high = e.in("high"), low = e.in("low");
    py::object copen = e.in("copen"), chigh = e.in("chigh"), clow = e.in("clow");
    py::object vwap = norm_vwap(e, trade, price);
    e.put("open", e.op("log", {e.mean(open, copen) / price}));
    e.put("high", e.op("log", {e.merge("max", high, e.window(), chigh) / price}));
    e.put("low", e.op("log", {e.merge("min", low, e.window(), clow) / price}));
    e.put("vwap", vwap);
    if (e.has_ref()) {
        const std::string ref_em = e.short_name(e.ref());
        py::object ref_vwap = norm_vwap(e, e.ref(), e.in(e.ref(), "price"));
        e.put("vwap", ref_em, ref_vwap);
        e.put("vwap_diff", e.em() + "-" + ref_em, vwap - ref_vwap);
    }
    return e.done();
}

Define d = define("ohlcv", &ohlcv);

}  // namespace

}  // namespace vx::feature::exprs
