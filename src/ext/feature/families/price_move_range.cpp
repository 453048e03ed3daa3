// PYFeatureCalculator.add_price_move_range_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_price_move_range_features(Args a) {
    WindowCall c(a, 4);
    const Slot price = c.in.get(c.market + ".price");
    const Slot mhigh = c.in.bar(c.market, "mhigh"), mlow = c.in.bar(c.market, "mlow");
    const Slot cmhigh = c.in.bar(c.market, "cmhigh"), cmlow = c.in.bar(c.market, "cmlow");
    Outputs out(c.in);
    cf::Out r0 = out.add("price_move_range|range0" + c.tail), r1 = out.add("price_move_range|range1" + c.tail);
    cf::Frame f = c.in.frame();
    {
        py::gil_scoped_release nogil;
        cf::price_move_range(f, price, mhigh, mlow, cmhigh, cmlow, c.signal, r0, r1);
    }
    out.store(c.fm);
    return py::reinterpret_borrow<py::object>(c.fm);
}

vx::Define d("PYFeatureCalculator", "add_price_move_range_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_price_move_range_features);

}  // namespace
}  // namespace vx::price_families
