// PYFeatureCalculator.add_price_volume_corr_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_price_volume_corr_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], signal_time = a[3], em_arg = a[4];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t signal = bar.window_of(signal_time);
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot mclose = in.bar(market, "mclose"), cmclose = in.bar(market, "cmclose");
    const Slot bpq = in.bar(market, "bpq"), spq = in.bar(market, "spq");
    const Slot cbpq = in.bar(market, "cbpq"), cspq = in.bar(market, "cspq");
    famio::first_time(in.anchor());  // the open-bar rescaling starts from the first row of mclose
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-" + em;
    Outputs out(in);
    cf::Out c0 = out.add("price_volume_corr|corr0" + tail), c1 = out.add("price_volume_corr|corr1" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::price_volume_corr(f, mclose, cmclose, bpq, spq, cbpq, cspq, signal, c0, c1);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_price_volume_corr_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_price_volume_corr_features);

}  // namespace
}  // namespace vx::price_families
