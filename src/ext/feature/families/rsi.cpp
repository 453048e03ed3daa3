// PYFeatureCalculator.add_rsi_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_rsi_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], em_arg = a[4];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t signal = step_arg(a[3], "signal_step");
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot mopen = in.bar(market, "mopen"), mclose = in.bar(market, "mclose");
    const Slot cmopen = in.bar(market, "cmopen"), cmclose = in.bar(market, "cmclose");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(a[3]) + "-" + em;
    Outputs out(in);
    cf::Out r0 = out.add("rsi|rsi0" + tail), r1 = out.add("rsi|rsi1" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::rsi(f, mopen, mclose, cmopen, cmclose, signal, r0, r1);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_rsi_features", "self, features_map, merge_step, signal_step, exchange_market",
             &add_rsi_features);

}  // namespace
}  // namespace vx::price_families
