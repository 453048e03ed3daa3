// PYFeatureCalculator.add_price_volume_corr_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_price_volume_corr_features(Args a) {
    WindowCall c(a, 4);
    const Slot mclose = c.in.bar(c.market, "mclose"), cmclose = c.in.bar(c.market, "cmclose");
    const Slot bpq = c.in.bar(c.market, "bpq"), spq = c.in.bar(c.market, "spq");
    const Slot cbpq = c.in.bar(c.market, "cbpq"), cspq = c.in.bar(c.market, "cspq");
    famio::first_time(c.in.anchor());  // the open-bar rescaling starts from the first row of mclose
    Outputs out(c.in);
    cf::Out c0 = out.add("price_volume_corr|corr0" + c.tail), c1 = out.add("price_volume_corr|corr1" + c.tail);
    cf::Frame f = c.in.frame();
    {
        py::gil_scoped_release nogil;
        cf::price_volume_corr(f, mclose, cmclose, bpq, spq, cbpq, cspq, c.signal, c0, c1);
    }
    out.store(c.fm);
    return py::reinterpret_borrow<py::object>(c.fm);
}

vx::Define d("PYFeatureCalculator", "add_price_volume_corr_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_price_volume_corr_features);

}  // namespace
}  // namespace vx::price_families
