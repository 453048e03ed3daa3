// PYFeatureCalculator.add_ohlcv_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_ohlcv_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], signal_time = a[3], trade_arg = a[4], ref_arg = a[5];
    BarLength bar(merge_step);
    const std::string trade_em = short_name(self, trade_arg);
    const int64_t signal = bar.window_of(signal_time);
    const std::string market = vx::str(trade_arg);
    Inputs in(fm, bar);
    cf::Table price = in.get(market + ".price");
    cf::Table open = in.bar(market, "open"), high = in.bar(market, "high"), low = in.bar(market, "low");
    cf::Table bq = in.bar(market, "bq"), sq = in.bar(market, "sq");
    cf::Table bpq = in.bar(market, "bpq"), spq = in.bar(market, "spq");
    cf::Table copen = in.bar(market, "copen"), chigh = in.bar(market, "chigh"), clow = in.bar(market, "clow");
    cf::Table cbq = in.bar(market, "cbq"), csq = in.bar(market, "csq");
    cf::Table cbpq = in.bar(market, "cbpq"), cspq = in.bar(market, "cspq");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-";
    Outputs out(in);
    cf::Out o = out.add("ohlcv|open" + tail + trade_em), h = out.add("ohlcv|high" + tail + trade_em),
            l = out.add("ohlcv|low" + tail + trade_em), v = out.add("ohlcv|vwap" + tail + trade_em);
    auto trade_vwap = out.array(3);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::ohlcv_trade(f, price, open, high, low, bq, sq, bpq, spq, copen, chigh, clow, cbq, csq, cbpq, cspq,
                        signal, o, h, l, v);
    }
    out.store(fm);
    if (!PyObject_IsTrue(ref_arg.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fm);
    }
    // the reference market, on the trade market's rows
    const std::string ref_em = short_name(self, ref_arg);
    const std::string ref = vx::str(ref_arg);
    cf::Table ref_price = in.get(ref + ".price");
    cf::Table rbq = in.bar(ref, "bq"), rsq = in.bar(ref, "sq"), rbpq = in.bar(ref, "bpq"), rspq = in.bar(ref, "spq");
    cf::Table rcbq = in.bar(ref, "cbq"), rcsq = in.bar(ref, "csq"), rcbpq = in.bar(ref, "cbpq"),
              rcspq = in.bar(ref, "cspq");
    cf::Out rv = out.add("ohlcv|vwap" + tail + ref_em), d = out.add("ohlcv|vwap_diff" + tail + trade_em + "-" + ref_em);
    const double* tv = trade_vwap.data();
    {
        py::gil_scoped_release nogil;
        cf::ohlcv_reference(f, ref_price, rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq, signal, tv, rv, d);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_ohlcv_features",
             "self, features_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''",
             &add_ohlcv_features);

}  // namespace
}  // namespace vx::price_families
