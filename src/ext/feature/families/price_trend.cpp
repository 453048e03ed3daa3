// PYFeatureCalculator.add_price_trend_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_price_trend_features(Args a) {
    WindowCall c(a, 4);
    const Slot mclose = c.in.bar(c.market, "mclose"), cmclose = c.in.bar(c.market, "cmclose");
    Outputs out(c.in);
    cf::Out slope = out.add("price_trend|slope" + c.tail), r2 = out.add("price_trend|r2" + c.tail),
            prediction = out.add("price_trend|prediction" + c.tail);
    cf::Frame f = c.in.frame();
    {
        py::gil_scoped_release nogil;
        cf::price_trend(f, mclose, cmclose, c.signal, slope, r2, prediction);
    }
    out.store(c.fm);
    return py::reinterpret_borrow<py::object>(c.fm);
}

vx::Define d("PYFeatureCalculator", "add_price_trend_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_price_trend_features);

}  // namespace
}  // namespace vx::price_families
