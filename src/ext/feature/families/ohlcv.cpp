// PYFeatureCalculator.add_ohlcv_features
#include "core/features/volume.h"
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
    const Slot price = in.get(market + ".price");
    const Slot open = in.bar(market, "open"), high = in.bar(market, "high"), low = in.bar(market, "low");
    const Slot bq = in.bar(market, "bq"), sq = in.bar(market, "sq");
    const Slot bpq = in.bar(market, "bpq"), spq = in.bar(market, "spq");
    const Slot copen = in.bar(market, "copen"), chigh = in.bar(market, "chigh"), clow = in.bar(market, "clow");
    const Slot cbq = in.bar(market, "cbq"), csq = in.bar(market, "csq");
    const Slot cbpq = in.bar(market, "cbpq"), cspq = in.bar(market, "cspq");
    famio::first_time(in.anchor());  // the open-bar rescaling starts from the first row of price
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-";
    Outputs out(in);
    cf::Out o = out.add("ohlcv|open" + tail + trade_em), h = out.add("ohlcv|high" + tail + trade_em),
            l = out.add("ohlcv|low" + tail + trade_em), v = out.add("ohlcv|vwap" + tail + trade_em);
    const famio::Out trade_vwap = out.out(3);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::ohlcv_trade(f, price, open, high, low, bq, sq, bpq, spq, copen, chigh, clow, cbq, csq, cbpq, cspq,
                        signal, o, h, l, v);
    }
    out.store(fm);
    const int has_ref = PyObject_IsTrue(ref_arg.ptr());
    if (has_ref < 0) throw py::error_already_set();
    if (has_ref == 0) return py::reinterpret_borrow<py::object>(fm);
    // The reference market, on the union of its tables' axes and the trade
    // price's; rescaled from the trade market's first row.
    const std::string ref_em = short_name(self, ref_arg);
    const std::string ref = vx::str(ref_arg);
    Inputs rin(fm, bar, in.anchor());
    const Slot ref_price = rin.get(ref + ".price");
    const Slot rbq = rin.bar(ref, "bq"), rsq = rin.bar(ref, "sq"), rbpq = rin.bar(ref, "bpq"),
               rspq = rin.bar(ref, "spq");
    const Slot rcbq = rin.bar(ref, "cbq"), rcsq = rin.bar(ref, "csq"), rcbpq = rin.bar(ref, "cbpq"),
               rcspq = rin.bar(ref, "cspq");
    const famio::Axes& trade_ax = in.axes();
    const famio::Axes& ref_ax = rin.axes();
    const famio::Out tv =
        famio::same_axes(trade_ax, ref_ax) ? trade_vwap : famio::realign(trade_vwap, trade_ax, ref_ax);
    Outputs rout(rin);
    cf::Out rv = rout.add("ohlcv|vwap" + tail + ref_em);
    const famio::Out ref_vwap = rout.out(0);
    famio::Out diff = famio::new_out(ref_ax);  // the gap on the reference axes
    cf::Frame rf = rin.frame();
    {
        py::gil_scoped_release nogil;
        cf::ohlcv_reference(rf, ref_price, rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq, signal, tv.p, rv,
                            diff.core());
    }
    rout.store(fm);
    // the gap covers both markets' axes
    const std::string diff_key = "ohlcv|vwap_diff" + tail + trade_em + "-" + ref_em;
    const famio::Axes both = famio::union_of(trade_ax, ref_ax);
    if (famio::same_axes(both, ref_ax)) {
        famio::store(fm, diff_key, famio::to_frame(diff, ref_ax));
        return py::reinterpret_borrow<py::object>(fm);
    }
    const famio::Out t = famio::realign(trade_vwap, trade_ax, both), r = famio::realign(ref_vwap, ref_ax, both);
    diff = famio::new_out(both);
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t j = 0; j < both.cols; ++j) cf::difference(t.col(j), r.col(j), both.rows, diff.col(j));
    }
    famio::store(fm, diff_key, famio::to_frame(diff, both));
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_ohlcv_features",
             "self, features_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''",
             &add_ohlcv_features);

}  // namespace
}  // namespace vx::price_families
