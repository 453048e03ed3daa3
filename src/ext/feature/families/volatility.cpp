// PYFeatureCalculator.add_volatility_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_volatility_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], signal_time = a[3], em_arg = a[4];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t signal = bar.window_of(signal_time);
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot price = in.get(market + ".price");
    const Slot high = in.bar(market, "high"), low = in.bar(market, "low"), close = in.bar(market, "close");
    const Slot chigh = in.bar(market, "chigh"), clow = in.bar(market, "clow"), cclose = in.bar(market, "cclose");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-" + em;
    Outputs out(in);
    cf::Out s = out.add("volatility|ret_std" + tail), h = out.add("volatility|std_norm_high" + tail),
            l = out.add("volatility|std_norm_low" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::volatility(f, price, high, low, close, chigh, clow, cclose, signal, s, h, l);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_volatility_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_volatility_features);

}  // namespace
}  // namespace vx::price_families
