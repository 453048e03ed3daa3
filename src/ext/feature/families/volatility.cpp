// PYFeatureCalculator.add_volatility_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_volatility_features(Args a) {
    WindowCall c(a, 4);
    const Slot price = c.in.get(c.market + ".price");
    const Slot high = c.in.bar(c.market, "high"), low = c.in.bar(c.market, "low");
    const Slot close = c.in.bar(c.market, "close");
    const Slot chigh = c.in.bar(c.market, "chigh"), clow = c.in.bar(c.market, "clow");
    const Slot cclose = c.in.bar(c.market, "cclose");
    Outputs out(c.in);
    cf::Out s = out.add("volatility|ret_std" + c.tail), h = out.add("volatility|std_norm_high" + c.tail),
            l = out.add("volatility|std_norm_low" + c.tail);
    cf::Frame f = c.in.frame();
    {
        py::gil_scoped_release nogil;
        cf::volatility(f, price, high, low, close, chigh, clow, cclose, c.signal, s, h, l);
    }
    out.store(c.fm);
    return py::reinterpret_borrow<py::object>(c.fm);
}

vx::Define d("PYFeatureCalculator", "add_volatility_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_volatility_features);

}  // namespace
}  // namespace vx::price_families
