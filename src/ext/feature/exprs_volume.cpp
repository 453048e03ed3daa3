// Engine forms of the trade-flow families: volume, directional_volume and
// count_volume, each for the trade market and, when given, the reference
// market with the comparisons of the two.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

// For nonnegative a and b the result lies in [-1, 1]; for example, 3 and 1 give 0.5.
py::object balance(const py::object& a, const py::object& b) { return (a - b) / (a + b); }

// Rolling means of the buy and sell notionals (open-bar sums adjusted).
std::pair<py::object, py::object> notional_means(const Exprs& e, py::handle market) {
    py::object bpq = e.in(market, "bpq"), spq = e.in(market, "spq");
    // The open bar's running sums are adjusted before they join the rolling mean, so they enter as
    // a full bar.
    auto c = e.adjust({e.in(market, "cbpq"), e.in(market, "cspq")});
    return {e.mean(bpq, c[0]), e.mean(spq, c[1])};
}

py::object volume(Args a) {
    Exprs e("volume", a);
    auto [r_bpq, r_spq] = notional_means(e, e.call().market());
    py::object imbalance = balance(r_bpq, r_spq);
    e.put("imbalance", imbalance);
    // With a reference market, its outputs carry its short name, and the comparisons are keyed
    // "em-ref_em".
    if (e.has_ref()) {
        const std::string ref_em = e.short_name(e.ref());
        auto [ref_bpq, ref_spq] = notional_means(e, e.ref());
        py::object ref_imbalance = balance(ref_bpq, ref_spq);
        e.put("imbalance", ref_em, ref_imbalance);
        e.put("imbalance_diff", e.em() + "-" + ref_em, imbalance - ref_imbalance);
        // This is the reference's mean notional over the trade market's; for example, 200 against
        // 100 gives 2.
        e.put("ref_trade_ratio", e.em() + "-" + ref_em, (ref_bpq + ref_spq) / (r_bpq + r_spq));
    }
    return e.done();
}

py::object directional_imbalance(const Exprs& e, py::handle market) {
    py::object open = e.in(market, "open"), close = e.in(market, "close");
    py::object bpq = e.in(market, "bpq"), spq = e.in(market, "spq");
    py::object copen = e.in(market, "copen"), cclose = e.in(market, "cclose");
    auto c = e.adjust({e.in(market, "cbpq"), e.in(market, "cspq")});
    // A bar's notional counts as up when close > open and as down when close < open; flat bars add
    // to neither mean, so they do not move the balance.
    py::object is_up = gt(close, open), is_down = lt(close, open);
    py::object is_cup = gt(cclose, copen), is_cdown = lt(cclose, copen);
    py::object pq = bpq + spq, cpq = c[0] + c[1];
    return balance(e.mean(pq * is_up, cpq * is_cup), e.mean(pq * is_down, cpq * is_cdown));
}

py::object directional_volume(Args a) {
    Exprs e("directional_volume", a);
    py::object imbalance = directional_imbalance(e, e.call().market());
    e.put("imbalance", imbalance);
    if (e.has_ref()) {
        const std::string ref_em = e.short_name(e.ref());
        py::object ref_imbalance = directional_imbalance(e, e.ref());
        e.put("imbalance", ref_em, ref_imbalance);
        e.put("imbalance_diff", e.em() + "-" + ref_em, imbalance - ref_imbalance);
    }
    return e.done();
}

// imbalance0 (trade counts) and imbalance1 (notional per trade) of a market.
std::pair<py::object, py::object> count_imbalances(const Exprs& e, py::handle market) {
    py::object bc = e.in(market, "bc"), sc = e.in(market, "sc"), bpq = e.in(market, "bpq"), spq = e.in(market, "spq");
    auto c = e.adjust({e.in(market, "cbc"), e.in(market, "csc"), e.in(market, "cbpq"), e.in(market, "cspq")});
    py::object r_bc = e.mean(bc, c[0]), r_sc = e.mean(sc, c[1]), r_bpq = e.mean(bpq, c[2]), r_spq = e.mean(spq, c[3]);
    // imbalance1 compares mean notional per trade on each side. For example, 1000 over 10 buys
    // against 1000 over 40 sells gives 100 against 25, which balances to 0.6.
    return {balance(r_bc, r_sc), balance(r_bpq / r_bc, r_spq / r_sc)};
}

py::object count_volume(Args a) {
    Exprs e("count_volume", a);
    auto [imbalance0, imbalance1] = count_imbalances(e, e.call().market());
    e.put("imbalance0", imbalance0);
    e.put("imbalance1", imbalance1);
    // The reference outputs and the diffs follow the same keying as in volume.
    if (e.has_ref()) {
        const std::string ref_em = e.short_name(e.ref());
        auto [ref0, ref1] = count_imbalances(e, e.ref());
        e.put("imbalance0", ref_em, ref0);
        e.put("imbalance1", ref_em, ref1);
        e.put("imbalance0_diff", e.em() + "-" + ref_em, imbalance0 - ref0);
        e.put("imbalance1_diff", e.em() + "-" + ref_em, imbalance1 - ref1);
    }
    return e.done();
}

Define d1 = define("volume", &volume);
Define d2 = define("directional_volume", &directional_volume);
Define d3 = define("count_volume", &count_volume);

}  // namespace

}  // namespace vx::feature::exprs
