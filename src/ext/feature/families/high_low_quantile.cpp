// PYFeatureCalculator.add_high_low_quantile_features
#include "ext/feature/families/price_family_io.h"

#include <cctype>

namespace vx::price_families {
namespace {

struct Level {
    double high, low;             // levels on the bar highs and on the bar lows
    std::string high_text, low_text;
};

// Plain decimal text with digits after the point, such as 0.95.
bool plain_decimal(const std::string& t) {
    const auto dot = t.find('.');
    if (dot == std::string::npos || dot + 1 == t.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}

// Every level is checked before anything is read or stored. The low level is
// 1 - level rounded to the level's own number of decimals.
std::vector<Level> levels_of(py::handle quantiles) {
    std::vector<Level> out;
    py::object one = py::int_(1);
    py::object round = py::module_::import("builtins").attr("round");
    for (py::handle q : quantiles) {
        py::object level = py::reinterpret_borrow<py::object>(q);
        py::object complement = one - level;  // a level that is no number fails here
        const std::string text = vx::str(level);
        const double value = PyFloat_AsDouble(level.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!(value > 0.0 && value < 1.0) || !plain_decimal(text))
            vx::raise_value_error("only support quantile levels strictly between 0 and 1 written as decimals "
                                  "with digits after the point, got " + vx::repr(level));
        const auto decimals = static_cast<long>(text.size() - text.find('.') - 1);
        py::object low = round(complement, decimals);
        const double low_value = PyFloat_AsDouble(low.ptr());
        if (low_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back({value, low_value, text, vx::str(low)});
    }
    return out;
}

py::object add_high_low_quantile_features(Args a) {
    WindowCall c(a, 5);
    const std::vector<Level> levels = levels_of(a[4]);
    const Slot price = c.in.get(c.market + ".price");
    const Slot high = c.in.bar(c.market, "high"), low = c.in.bar(c.market, "low");
    const Slot chigh = c.in.bar(c.market, "chigh"), clow = c.in.bar(c.market, "clow");
    cf::Frame f = c.in.frame();
    Outputs out(c.in);
    std::vector<double> q_high, q_low;
    std::vector<cf::Out> norm_high, norm_low;
    for (const Level& lv : levels) {
        q_high.push_back(lv.high);
        q_low.push_back(lv.low);
        norm_high.push_back(out.add("high_low_quantile|high_" + lv.high_text + c.tail));
        norm_low.push_back(out.add("high_low_quantile|low_" + lv.low_text + c.tail));
    }
    {
        py::gil_scoped_release nogil;
        cf::high_low_quantile(f, price, high, low, chigh, clow, c.signal, q_high, q_low, norm_high, norm_low);
    }
    out.store(c.fm);
    return py::reinterpret_borrow<py::object>(c.fm);
}

vx::Define d("PYFeatureCalculator", "add_high_low_quantile_features",
             "self, features_map, merge_step, signal_time, quantiles, exchange_market",
             &add_high_low_quantile_features);

}  // namespace
}  // namespace vx::price_families
