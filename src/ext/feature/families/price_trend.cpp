// PYFeatureCalculator.add_price_trend_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_price_trend_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], signal_time = a[3], em_arg = a[4];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t signal = bar.window_of(signal_time);
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot mclose = in.bar(market, "mclose"), cmclose = in.bar(market, "cmclose");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-" + em;
    Outputs out(in);
    cf::Out slope = out.add("price_trend|slope" + tail), r2 = out.add("price_trend|r2" + tail),
            prediction = out.add("price_trend|prediction" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::price_trend(f, mclose, cmclose, signal, slope, r2, prediction);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_price_trend_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_price_trend_features);

}  // namespace
}  // namespace vx::price_families
