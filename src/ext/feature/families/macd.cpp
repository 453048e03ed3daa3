// PYFeatureCalculator.add_macd_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_macd_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], em_arg = a[6];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t fast = step_arg(a[3], "fast_step"), slow = step_arg(a[4], "slow_step"),
                  signal = step_arg(a[5], "signal_step");
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot price = in.get(market + ".price");
    const Slot mclose = in.bar(market, "mclose");
    const Slot cmclose = in.bar(market, "cmclose");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(a[3]) + "-" + vx::str(a[4]) + "-" +
                             vx::str(a[5]) + "-" + em;
    Outputs out(in);
    cf::Out m0 = out.add("macd|macd0" + tail), m1 = out.add("macd|macd1" + tail), m2 = out.add("macd|macd2" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::macd(f, price, mclose, cmclose, fast, slow, signal, m0, m1, m2);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_macd_features",
             "self, features_map, merge_step, fast_step, slow_step, signal_step, exchange_market", &add_macd_features);

}  // namespace
}  // namespace vx::price_families
