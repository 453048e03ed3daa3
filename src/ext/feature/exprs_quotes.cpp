// Engine forms of the quote and level families: spread, bbo_idq,
// funding_rate, index and basis.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

// (ask - bid) / ((bid + ask) / 2)
py::object relative_spread(const py::object& bid, const py::object& ask) {
    // For example, bid 99 and ask 101 give 2 / 100 = 0.02.
    return (ask - bid) / ((bid + ask) / py::int_(2));
}

py::object spread(Args a) {
    Exprs e("spread", a);
    py::object bid_p = e.in("bid_p"), ask_p = e.in("ask_p"), cbid_p = e.in("cbid_p"), cask_p = e.in("cask_p");
    // spread0 uses the latest open-bar quotes carried forward by ffill. spread1 is the rolling
    // mean, so spread2 shows how far the current spread sits from its recent level.
    py::object bid_p0 = e.op("ffill", {cbid_p}), ask_p0 = e.op("ffill", {cask_p});
    py::object spread0 = relative_spread(bid_p0, ask_p0);
    py::object r_spread = e.mean(relative_spread(bid_p, ask_p), relative_spread(cbid_p, cask_p));
    e.put("spread0", spread0);
    e.put("spread1", r_spread);
    e.put("spread2", spread0 - r_spread);
    return e.done();
}

py::object bbo_idq(Args a) {
    Exprs e("bbo_idq", a);
    py::object bid = e.in("bid_idq"), ask = e.in("ask_idq");
    auto c = e.adjust({e.in("cbid_idq"), e.in("cask_idq")});
    py::object r_bid = e.mean(bid, c[0]), r_ask = e.mean(ask, c[1]);
    // Dividing by the sum of absolute means keeps the value within [-1, 1] even when a mean is
    // negative; for example, means 3 and 1 give 0.5.
    e.put("imbalance", (r_bid - r_ask) / (e.op("abs", {r_bid}) + e.op("abs", {r_ask})));
    return e.done();
}

py::object funding_rate(Args a) {
    Exprs e("funding_rate", a);
    // rate0 is read under ".funding_rate", while the rolling mean uses the bar inputs funding_rate
    // and cfunding_rate.
    py::object rate0 = e.in(".funding_rate");
    py::object r_rate = e.mean(e.in("funding_rate"), e.in("cfunding_rate"));
    e.put("rate0", rate0);
    e.put("rate1", r_rate);
    e.put("rate2", rate0 - r_rate);
    return e.done();
}

// price / other - 1 now, and the rolling mean of the same ratio at bar closes.
py::object premium(const Exprs& e, const py::object& price, const py::object& other, const py::object& mclose,
                   const py::object& other_close, const py::object& cmclose, const py::object& other_cclose,
                   const std::string& em) {
    // All three outputs are put on e here and e.done() is returned, so the callers return this
    // result directly. For example, price 101 against 100 gives basis0 0.01.
    py::object one = py::int_(1);
    py::object basis0 = price / other - one;
    py::object r_basis = e.mean(mclose / other_close - one, cmclose / other_cclose - one);
    e.put("basis0", em, basis0);
    e.put("basis1", em, r_basis);
    e.put("basis2", em, basis0 - r_basis);
    return e.done();
}

py::object index(Args a) {
    Exprs e("index", a);
    // The index price takes the role of the other price, with its bar values index_price and
    // cindex_price.
    return premium(e, e.in("price"), e.in(".index_price"), e.in("mclose"), e.in("index_price"), e.in("cmclose"),
                   e.in("cindex_price"), e.em());
}

py::object basis(Args a) {
    Exprs e("basis", a);
    // The "@" inputs are the reference market's, so basis is the trade price's premium over the
    // reference price, keyed by the trade market's short name only.
    py::object price = e.in("price"), ref_price = e.in("@price");
    py::object mclose = e.in("mclose"), cmclose = e.in("cmclose");
    return premium(e, price, ref_price, mclose, e.in("@mclose"), cmclose, e.in("@cmclose"), e.em());
}

Define d1 = define("spread", &spread);
Define d2 = define("bbo_idq", &bbo_idq);
Define d3 = define("funding_rate", &funding_rate);
Define d4 = define("index", &index);
Define d5 = define("basis", &basis);

}  // namespace

}  // namespace vx::feature::exprs
