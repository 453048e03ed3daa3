// The last target step, selection on the path between a row and its target,
// with the compressor of raw returns; and the six-step target pipeline.
#include "core/labels/selection.h"
#include "ext/label/tables.h"
#include "ext/label/settings.h"

#include <cmath>

namespace {

using namespace vx::label;
using vx::truth;

// A compressor: a callable that applies one kind with the min_ret it was
// made with; the identity returns the table it is given.
py::object make_compressor(bool identity, lc::Compression kind, double min_ret) {
    // Returns its argument object itself; calculate_raw_return's identity test depends on this.
    if (identity) return py::cpp_function([](py::object df) { return df; }, py::arg("df"));
    // The closure keeps its own copies of kind and min_ret. Each call returns a new table with the
    // input's index and columns.
    return py::cpp_function(
        [kind, min_ret](py::object df) {
            Array<double> x = values<double>(df, "raw returns");
            const py::ssize_t n = x.shape(0), m = x.shape(1);
            auto out = new_array<double>(n, m);
            {
                py::gil_scoped_release nogil;
                each_column(m, [&](py::ssize_t j) { lc::compress(column(x, j), n, min_ret, kind, column_out(out, j)); });
            }
            return frame_like(df, out);
        },
        py::arg("df"));
}

// Asks _engine.find_first_hitting_time for the first hit at min_ret upward (1) and downward (-1).
// It is given the index times and the log price aligned to target_time. choose_hitting then
// combines both with the original target in each column.
py::object hitting_targets(py::handle log_price, py::handle target_time, double min_ret) {
    py::object ts = index_times(target_time);
    py::object lp = align_like(target_time, log_price).attr("to_numpy")();
    py::object hit = vx::unit("_engine", "find_first_hitting_time");
    auto rise = as_array<int64_t>(hit(ts, lp, min_ret, 1));
    auto fall = as_array<int64_t>(hit(ts, lp, min_ret, -1));
    Array<int64_t> target = values<int64_t>(target_time, "target_time");
    const py::ssize_t n = target.shape(0), m = target.shape(1);
    auto out = new_array<int64_t>(n, m);
    {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            lc::choose_hitting(column(rise, j), column(fall, j), column(target, j), n, column_out(out, j));
        });
    }
    return frame_like(target_time, out);
}

// Time of the path's high (sign 1) or low (sign -1) per symbol, through the
// instance's find_extreme_time.
Out<int64_t> extreme_table(py::handle self, py::handle ts, py::handle endpoint, py::handle lp, int sign) {
    // Calls find_extreme_time once per column with the shared index times and that column's
    // endpoints and log prices. Each result must be one-dimensional with n entries.
    const py::ssize_t n = py::len(endpoint.attr("index")), m = py::len(endpoint.attr("columns"));
    auto out = new_array<int64_t>(n, m);
    py::object find = self.attr("find_extreme_time");
    py::object iloc_t = endpoint.attr("iloc"), iloc_p = lp.attr("iloc");
    for (py::ssize_t j = 0; j < m; ++j) {
        py::tuple col = py::make_tuple(py::slice(), j);
        py::object t = iloc_t[col].attr("to_numpy")();
        py::object p = iloc_p[col].attr("to_numpy")();
        auto r = as_vector<int64_t>(find(ts, t, p, sign));
        if (r.ndim() != 1 || r.shape(0) != n) vx::raise_value_error("only support one extreme time per row");
        std::copy(r.data(), r.data() + n, column_out(out, j));
    }
    return out;
}

py::object extreme_targets(py::handle self, py::handle log_price, py::handle endpoint, double min_ret, lc::Choice choice) {
    py::object ts = index_times(endpoint);
    py::object lp_df = align_like(endpoint, log_price);
    Out<int64_t> high = extreme_table(self, ts, endpoint, lp_df, 1);
    Out<int64_t> low = extreme_table(self, ts, endpoint, lp_df, -1);
    Array<int64_t> end = values<int64_t>(endpoint, "target_time");
    Array<double> lp = values<double>(lp_df, "log_price");
    Array<int64_t> tsv = ts;
    const py::ssize_t n = end.shape(0), m = end.shape(1);
    lc::RowIndex idx(tsv.data(), n);
    auto out = new_array<int64_t>(n, m);
    // rows[0], rows[1] and rows[2] are the row positions of the high, low and endpoint times, in
    // the order the three tables are passed.
    by_column(idx, {Array<int64_t>(high), Array<int64_t>(low), Array<int64_t>(end)}, m, [&](py::ssize_t j, const std::ptrdiff_t* const* rows) {
        lc::choose_extreme(column(lp, j), column(high, j), column(low, j), column(end, j), rows[0], rows[1], rows[2], n,
                           min_ret, choice, column_out(out, j));
    });
    return frame_like(endpoint, out);
}

// With a falsy method, the targets come back unchanged with the identity compressor. Otherwise
// min_ret = significance * merge_step^0.25 * sqrt(pred_horizon) / 10000. For example, 2, 16 and
// 100 give 2 * 2 * 10 / 10000 = 0.004. A truthy side swaps in a compressor of the matching kind.
// side is checked before method, so a bad side raises even under the hitting method.
py::object select_target_time_on_path(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2], target_time = a[3];
    py::object method = self.attr("target_time_selection_method");
    py::object significance = self.attr("candidate_significance");
    py::object side = self.attr("candidate_compression_side");
    py::object merge_step = prepared.attr("merge_step");
    py::object log_price = prepared.attr("log_price");
    py::object compressor = make_compressor(true, lc::Compression::clip, 0.0);
    if (!truth(method)) return py::make_tuple(target_time, compressor);
    check_candidate_significance(method, significance);
    const double min_ret =
        as_double(significance) * std::pow(as_double(merge_step), 0.25) * std::pow(as_double(pred_horizon), 0.5) / 10000;
    // A copy of the targets feeds the extreme search; the hitting method uses target_time itself.
    py::object endpoint = target_time.attr("copy")();
    if (truth(side)) {
        lc::Compression kind;
        if (equals(side, "valid")) kind = lc::Compression::clip;
        else if (equals(side, "invalid")) kind = lc::Compression::zero_small;
        else if (equals(side, "both")) kind = lc::Compression::both;
        else vx::raise_value_error("only support valid, invalid and both");
        compressor = make_compressor(false, kind, min_ret);
    }
    if (equals(method, "hitting")) return py::make_tuple(hitting_targets(log_price, target_time, min_ret), compressor);
    lc::Choice choice;
    if (equals(method, "first")) choice = lc::Choice::first;
    else if (equals(method, "last")) choice = lc::Choice::last;
    else if (equals(method, "dominant")) choice = lc::Choice::dominant;
    else if (equals(method, "endpoint")) choice = lc::Choice::endpoint;
    else vx::raise_value_error("only support hitting, first, last, dominant and endpoint");
    return py::make_tuple(extreme_targets(self, log_price, endpoint, min_ret, choice), compressor);
}

// Runs the target steps in a fixed order, each taking the previous target table. The validity made
// by calculate_is_valid is replaced by the one returned from the limit-duration step. The tuple's
// order matches calculate_raw_return's unpacking: target, is_valid, is_issue, compressor.
py::object calculate_target_time(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2];
    py::object target = self.attr("initialize_target_time")(prepared, pred_horizon);
    target = self.attr("adjust_target_time_by_limit_horizon")(prepared, pred_horizon, target);
    target = self.attr("adjust_target_time_by_missing_value")(prepared, target);
    std::vector<py::object> vi = unpack(self.attr("calculate_is_valid")(prepared, pred_horizon, target), 2);
    py::object is_valid = vi[0], is_issue = vi[1];
    std::vector<py::object> tv = unpack(self.attr("adjust_target_time_by_limit_duration")(prepared, pred_horizon, target, is_valid), 2);
    target = tv[0];
    is_valid = tv[1];
    std::vector<py::object> tc = unpack(self.attr("select_target_time_on_path")(prepared, pred_horizon, target), 2);
    return py::make_tuple(tc[0], is_valid, is_issue, tc[1]);
}

vx::Define d1("ReturnCalculator", "select_target_time_on_path", "self, prepared_data, pred_horizon, target_time",
              &select_target_time_on_path);
vx::Define d2("ReturnCalculator", "calculate_target_time", "self, prepared_data, pred_horizon", &calculate_target_time);

}  // namespace
