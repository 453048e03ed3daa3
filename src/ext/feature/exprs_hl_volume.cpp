// Engine forms of the families that read values at a located bar of the
// window: price_hl_volume (the notional traded at the window's highest and
// lowest prices) and volume_spike_ohlcv (the prices of the bar with the
// largest notional), each for the trade market and, when given, the
// reference market with the comparisons of the two.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

// merge_loc_<kind>(key, merge_step, window, True, value, ckey, cvalue): `value`
// at the row where `key` is highest ("max") or lowest ("min") in the window.
py::object loc(const Exprs& e, const char* kind, const py::object& key, const py::object& value,
               const py::object& ckey, const py::object& cvalue) {
    return e.op((std::string("merge_loc_") + kind).c_str(),
                {key, py::int_(e.merge_step()), py::int_(e.window()), py::bool_(true), value, ckey, cvalue});
}

// Quantity and notional of the last complete bar and of the open bar (its
// running sums scaled to a full bar).
struct Flow {
    py::object q, pq, cq, cpq;
};

Flow flow(const Exprs& e, py::handle market) {
    py::object bq = e.in(market, "bq"), sq = e.in(market, "sq"), bpq = e.in(market, "bpq"), spq = e.in(market, "spq");
    auto c = e.adjust({e.in(market, "cbq"), e.in(market, "csq"), e.in(market, "cbpq"), e.in(market, "cspq")});
    return {bq + sq, bpq + spq, c[0] + c[1], c[2] + c[3]};
}

py::object balance(const py::object& a, const py::object& b) { return (a - b) / (a + b); }

// imbalance0 (notional at the highest high against the lowest low) and
// imbalance1 (at the highest against the lowest average price) of a market.
std::pair<py::object, py::object> hl_imbalances(const Exprs& e, py::handle market) {
    py::object high = e.in(market, "high"), low = e.in(market, "low");
    py::object chigh = e.in(market, "chigh"), clow = e.in(market, "clow");
    Flow f = flow(e, market);
    py::object vwap = f.pq / f.q, cvwap = f.cpq / f.cq;
    py::object hh = loc(e, "max", high, f.pq, chigh, f.cpq);
    py::object ll = loc(e, "min", low, f.pq, clow, f.cpq);
    py::object vh = loc(e, "max", vwap, f.pq, cvwap, f.cpq);
    py::object vl = loc(e, "min", vwap, f.pq, cvwap, f.cpq);
    return {balance(hh, ll), balance(vh, vl)};
}

py::object price_hl_volume(Args a) {
    Exprs e("price_hl_volume", a);
    auto [imbalance0, imbalance1] = hl_imbalances(e, e.call().market());
    e.put("imbalance0", imbalance0);
    e.put("imbalance1", imbalance1);
    if (e.has_ref()) {
        const std::string ref_em = e.short_name(e.ref());
        auto [ref0, ref1] = hl_imbalances(e, e.ref());
        e.put("imbalance0", ref_em, ref0);
        e.put("imbalance1", ref_em, ref1);
        e.put("imbalance0_diff", e.em() + "-" + ref_em, imbalance0 - ref0);
        e.put("imbalance1_diff", e.em() + "-" + ref_em, imbalance1 - ref1);
    }
    return e.done();
}

// log(vwap / price) of the bar with the window's largest notional.
py::object spike_vwap(const Exprs& e, const Flow& f, const py::object& price) {
    py::object vs_q = loc(e, "max", f.pq, f.q, f.cpq, f.cq);
    py::object vs_pq = loc(e, "max", f.pq, f.pq, f.cpq, f.cpq);
    return e.op("log", {vs_pq / vs_q / price});
}

py::object volume_spike_ohlcv(Args a) {
    Exprs e("volume_spike_ohlcv", a);
    py::object price = e.in("price");
    static const char* const kPrices[] = {"open", "high", "low", "close"};
    std::vector<py::object> bars, open_bars;
    for (const char* p : kPrices) bars.push_back(e.in(p));
    for (const char* p : kPrices) open_bars.push_back(e.in(std::string("c") + p));
    Flow f = flow(e, e.call().market());
    for (std::size_t i = 0; i < 4; ++i)
        e.put(kPrices[i], e.op("log", {loc(e, "max", f.pq, bars[i], f.cpq, open_bars[i]) / price}));
    py::object vwap = spike_vwap(e, f, price);
    e.put("vwap", vwap);
    if (e.has_ref()) {
        const std::string ref_em = e.short_name(e.ref());
        py::object ref_price = e.in(e.ref(), "price");
        py::object ref_vwap = spike_vwap(e, flow(e, e.ref()), ref_price);
        e.put("vwap", ref_em, ref_vwap);
        e.put("vwap_diff", e.em() + "-" + ref_em, vwap - ref_vwap);
    }
    return e.done();
}

Define d1 = define("price_hl_volume", &price_hl_volume);
Define d2 = define("volume_spike_ohlcv", &volume_spike_ohlcv);

}  // namespace

}  // namespace vx::feature::exprs
