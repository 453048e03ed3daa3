// PYFeatureCalculator.add_high_low_time_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_high_low_time_features(Args a) {
    WindowCall c(a, 4);
    const double seconds = PyFloat_AsDouble(c.signal_time.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const Slot high = c.in.bar(c.market, "high"), low = c.in.bar(c.market, "low");
    const Slot chigh = c.in.bar(c.market, "chigh"), clow = c.in.bar(c.market, "clow");
    Outputs out(c.in);
    cf::Out h0 = out.add("high_low_time|high_time0" + c.tail), l0 = out.add("high_low_time|low_time0" + c.tail),
            d = out.add("high_low_time|high_low_time_diff" + c.tail), h1 = out.add("high_low_time|high_time1" + c.tail),
            l1 = out.add("high_low_time|low_time1" + c.tail);
    cf::Frame f = c.in.frame();
    {
        py::gil_scoped_release nogil;
        cf::high_low_time(f, high, low, chigh, clow, c.signal, seconds, h0, l0, d, h1, l1);
    }
    out.store(c.fm);
    return py::reinterpret_borrow<py::object>(c.fm);
}

vx::Define d("PYFeatureCalculator", "add_high_low_time_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_high_low_time_features);

}  // namespace
}  // namespace vx::price_families
