// Cross-sectional neutralization of time-by-symbol tables and recency weights
// of the run's dates. Both work on whole tables through the table library.
#include "ext/frame/api.h"
#include "ext/tools/dates.h"

#include <cmath>

namespace {

using vx::is_text;
using vx::truth;

py::object calculate_cross_sectional_neutralization(vx::Args a) {
    py::handle data = a[0];
    py::handle method = a[1];
    py::object result = data.attr("copy")();
    if (!truth(method)) return result;
    if (py::len(data.attr("columns")) < 2) throw py::value_error("only support multiple symbols");

    py::object aligned_data;
    py::object zero_mask;  // unset: nothing to zero
    if (truth(a[2])) {
        aligned_data = data.attr("ffill")();
        // Rows still incomplete after the forward fill: every cell with a value becomes 0.
        py::object incomplete = aligned_data.attr("isna")().attr("any")(py::arg("axis") = 1);
        zero_mask = aligned_data.attr("notna")().attr("mul")(incomplete, py::arg("axis") = 0).attr("astype")("bool");
    } else {
        aligned_data = data.attr("copy")();
    }

    bool mean = is_text(method, "mean") || is_text(method, "mean_std");
    bool median = is_text(method, "median") || is_text(method, "median_std");
    if (!mean && !median) throw py::value_error("only support mean, median, mean_std and median_std");
    py::object centre = aligned_data.attr(mean ? "mean" : "median")(py::arg("axis") = 1, py::arg("skipna") = false);
    result = data.attr("sub")(centre, py::arg("axis") = 0);
    if (is_text(method, "mean_std") || is_text(method, "median_std")) {
        py::object spread =
            aligned_data.attr("std")(py::arg("axis") = 1, py::arg("skipna") = false, py::arg("ddof") = 1);
        result = result.attr("div")(spread, py::arg("axis") = 0);
    }
    if (zero_mask) result = result.attr("mask")(zero_mask, 0.0);
    return result;
}
vx::Define d_neutral("", "calculate_cross_sectional_neutralization", "data, neutralization_method, align=False",
                     &calculate_cross_sectional_neutralization);

py::object calculate_date_weight(vx::Args a) {
    py::handle method = a[0];
    py::handle limit = a[1];
    py::object np = vx::lib("np");
    py::object dates = vx::constant("DATES");
    py::ssize_t n = py::len(dates);
    py::object weights;
    if (!truth(method)) return vx::lib("pd").attr("Series")(np.attr("ones")(n), py::arg("index") = dates);
    bool linear = is_text(method, "linear");
    if (!linear && !is_text(method, "exponential")) throw py::value_error("only support linear and exponential");
    // The weights rise along the list: a list newest first would favour the earliest days.
    vx::refuse_unordered_dates(dates);
    // A zero or negative limit would give infinite, NaN or negative weights.
    // An infinite one gives all-missing weights.
    const double lim = vx::real_arg(limit, "recency_limit");
    if (!(lim > 0.0) || std::isinf(lim)) throw py::value_error("only support positive recency_limit");
    if (linear) weights = np.attr("linspace")(1, limit, n);
    else weights = np.attr("exp")(np.attr("linspace")(0, np.attr("log")(limit), n));
    py::object series = vx::lib("pd").attr("Series")(weights, py::arg("index") = dates);
    return series.attr("__truediv__")(series.attr("mean")());
}
vx::Define d_weight("", "calculate_date_weight", "recency_method, recency_limit", &calculate_date_weight);

}  // namespace
