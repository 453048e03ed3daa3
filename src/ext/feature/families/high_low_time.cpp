// PYFeatureCalculator.add_high_low_time_features
#include "ext/feature/families/price_family_io.h"

namespace vx::price_families {
namespace {

py::object add_high_low_time_features(Args a) {
    py::handle self = a[0], fm = a[1], merge_step = a[2], signal_time = a[3], em_arg = a[4];
    BarLength bar(merge_step);
    const std::string em = short_name(self, em_arg);
    const int64_t signal = bar.window_of(signal_time);
    const double seconds = PyFloat_AsDouble(signal_time.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const std::string market = vx::str(em_arg);
    Inputs in(fm, bar);
    const Slot high = in.bar(market, "high"), low = in.bar(market, "low");
    const Slot chigh = in.bar(market, "chigh"), clow = in.bar(market, "clow");
    const std::string tail = "|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-" + em;
    Outputs out(in);
    cf::Out h0 = out.add("high_low_time|high_time0" + tail), l0 = out.add("high_low_time|low_time0" + tail),
            d = out.add("high_low_time|high_low_time_diff" + tail), h1 = out.add("high_low_time|high_time1" + tail),
            l1 = out.add("high_low_time|low_time1" + tail);
    cf::Frame f = in.frame();
    {
        py::gil_scoped_release nogil;
        cf::high_low_time(f, high, low, chigh, clow, signal, seconds, h0, l0, d, h1, l1);
    }
    out.store(fm);
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d("PYFeatureCalculator", "add_high_low_time_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_high_low_time_features);

}  // namespace
}  // namespace vx::price_families
