// PYFeatureCalculator.add_price_move_range_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_price_move_range_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], signal_time = a[3], em_arg = a[4];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t signal = bar.window_of(signal_time);
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot price = in.get(market + ".price");
    const Slot mhigh = in.bar(market, "mhigh"), mlow = in.bar(market, "mlow");
    const Slot cmhigh = in.bar(market, "cmhigh"), cmlow = in.bar(market, "cmlow");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-" + em;
    Outputs out(in);
    cf::Out r0 = out.add("price_move_range|range0" + tail), r1 = out.add("price_move_range|range1" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::price_move_range(f, price, mhigh, mlow, cmhigh, cmlow, signal, r0, r1);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_price_move_range_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_price_move_range_features);

}  // namespace
}  // namespace vx::price_families
