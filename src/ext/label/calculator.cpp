// ReturnCalculator: its options, the horizon limits of each return rule and
// the extreme-time search on one symbol's path.
#include "core/labels/extreme_time.h"
#include "ext/label/tables.h"

#include <limits>

namespace {

using namespace vx::label;

// Seventeen option names, in the order of __init__'s parameters after self (see d1) and of the
// calculator arguments p[6] to p[22] in calculate_return.
const char* const kOptions[] = {
    "direction",          "horizon_limits",          "n_multi",
    "multi_limits",       "half_life",               "duration_handling_method",
    "duration_vlimits",   "duration_qlimits",        "is_duration_qlimits_shared",
    "target_time_selection_method", "candidate_significance", "candidate_compression_side",
    "deduplication_method", "is_funding_adjusting",  "is_horizon_adjusting",
    "is_discrete",        "neutralization_method"};

py::object init(vx::Args a) {
    // a[0] is self, so option i comes from a[i + 1]: a[1] becomes self.direction and a[17] becomes
    // self.neutralization_method. The bound 17 must match both kOptions and d1's signature.
    for (int i = 0; i < 17; ++i) a[0].attr(kOptions[i]) = a[i + 1];
    return py::none();
}

bool less(py::handle x, py::handle y) {
    // Returns -1 with a Python exception set when the comparison fails, 1 when x < y, and 0
    // otherwise.
    int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Replaces self.horizon_limits with a two-item list chosen by prepared_data.return_type: time
// gives [1, 1], barrier gives [1, inf], and any other rule derives the list from direction and the
// current limits.
py::object update_horizon_limits(vx::Args a) {
    py::handle self = a[0];
    py::object rule = a[1].attr("return_type");
    py::list limits;
    py::int_ one(1);
    if (equals(rule, "time")) {
        limits.append(one);
        limits.append(one);
    } else if (equals(rule, "barrier")) {
        limits.append(one);
        limits.append(py::float_(std::numeric_limits<double>::infinity()));
    } else {
        py::object direction = self.attr("direction");
        py::object current = vx::by_position(self.attr("horizon_limits"));
        auto lower = [&] { return current[py::int_(0)]; };
        auto upper = [&] { return current[py::int_(1)]; };
        if (equals(direction, "forward")) {
            limits.append(one);
            limits.append(upper());
        } else if (equals(direction, "backward")) {
            limits.append(lower());
            limits.append(one);
        } else if (equals(direction, "nearest")) {
            // nearest widens the limits to include 1: (0.5, 3) stays [0.5, 3], while (2, 0.8)
            // becomes [1, 1].
            py::object lo = lower(), up = upper();
            limits.append(less(one, lo) ? py::object(one) : lo);  // min(lower, 1): the given entry on a tie
            limits.append(less(up, one) ? py::object(one) : up);  // max(upper, 1)
        } else {
            check_direction(direction);
        }
    }
    self.attr("horizon_limits") = limits;
    return py::none();
}

py::object find_extreme_time(vx::Args a) {
    auto current = as_vector<int64_t>(a[0]);
    auto target = as_vector<int64_t>(a[1]);
    auto lp = as_vector<double>(a[2]);
    const int64_t sign = as_index(a[3]);
    const double dti = dump_time_interval();
    if (current.ndim() != 1 || target.ndim() != 1 || lp.ndim() != 1)
        vx::raise_value_error("only support one-dimensional current_tvalues, target_tvalues and log_pvalues");
    const py::ssize_t n = lp.shape(0);
    if (current.shape(0) != n || target.shape(0) != n)
        vx::raise_value_error("only support one current and one target time per log price");
    // The output array is made before the GIL is released, since creating it needs Python; the
    // kernel then works only on raw buffers while other threads run.
    py::array_t<int64_t> out(n);
    std::ptrdiff_t bad;
    {
        py::gil_scoped_release nogil;
        bad = lc::extreme_times(current.data(), {target.data(), 1}, {lp.data(), 1}, n, sign, dti, out.mutable_data());
    }
    // Only a negative kernel result lets out be returned; any index at or above zero raises
    // ValueError.
    if (bad >= 0) vx::raise_value_error("only support target times on the gap-free rows of current_tvalues");
    return out;
}

vx::Define d1("ReturnCalculator", "__init__",
              "self, direction, horizon_limits, n_multi, multi_limits, half_life, duration_handling_method, "
              "duration_vlimits, duration_qlimits, is_duration_qlimits_shared, target_time_selection_method, "
              "candidate_significance, candidate_compression_side, deduplication_method, is_funding_adjusting, "
              "is_horizon_adjusting, is_discrete, neutralization_method",
              &init);
// This signature has no self, matching the static kind the unit table gives the method.
vx::Define d2("ReturnCalculator", "find_extreme_time", "current_tvalues, target_tvalues, log_pvalues, sign",
              &find_extreme_time);
vx::Define d3("ReturnCalculator", "update_horizon_limits", "self, prepared_data", &update_horizon_limits);

}  // namespace
