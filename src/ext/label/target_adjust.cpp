// Target steps after the horizon limit: the pull-back over missing-price
// runs, validity with deduplication and data-insufficiency issues, and the
// duration limits.
#include "core/labels/target_steps.h"
#include "core/labels/valid_times.h"
#include "ext/label/tables.h"
#include "ext/label/settings.h"

#include <cmath>
#include <memory>

namespace {

using namespace vx::label;
using vx::truth;

// The targets' values to change: the table's own int64 block where
// to_numpy() gives a writable view of it, else a copy written back at the end.
Out<int64_t> writable_targets(py::handle target_time, bool& is_view) {
    // is_view holds only when the array is writable, Fortran-ordered int64 and shares memory with
    // a second to_numpy() call, i.e. to_numpy hands out the table's own block; then edits to
    // target land in the frame directly.
    py::object np = vx::lib("np");
    py::object raw = target_time.attr("to_numpy")();
    is_view = truth(raw.attr("flags").attr("writeable")) && truth(raw.attr("flags").attr("f_contiguous")) &&
              truth(raw.attr("dtype").attr("__eq__")(np.attr("dtype")("int64"))) &&
              truth(np.attr("may_share_memory")(raw, target_time.attr("to_numpy")()));
    // a copy when the table's values are not its own block
    return as_array<int64_t>(is_view ? raw : np.attr("array")(raw, np.attr("int64"), py::arg("order") = "F"));
}

// a[1] is the prepared data and a[2] the target times. The function pulls targets back out of each
// symbol's missing-value runs on threads and returns target_time itself, changed in place.
py::object adjust_target_time_by_missing_value(vx::Args a) {
    py::handle prepared = a[1], target_time = a[2];
    py::object horizon_cs = prepared.attr("horizon_cs");
    py::object segments = prepared.attr("missing_value_segments");
    bool is_view = false;
    Out<int64_t> target = writable_targets(target_time, is_view);
    // horizon_cs is aligned to target_time so column j of cs and of target describe the same
    // symbol.
    Array<double> cs = values<double>(align_like(target_time, horizon_cs), "horizon_cs");
    Array<int64_t> ts = index_times(target_time);
    const py::ssize_t n = target.shape(0);
    lc::RowIndex idx(ts.data(), n);
    // Each column's runs, up to the first column whose runs cannot be read or
    // hold a start that is no row time: that column fails after the ones
    // before it are pulled back, as they would be column after column.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> segs;
    std::unique_ptr<py::error_already_set> failed;
    bool missing_start = false;
    int64_t missing = 0;
    try {
        for (py::handle symbol : target_time.attr("columns")) {
            py::list runs = py::list(segments[symbol]);
            std::vector<std::pair<int64_t, int64_t>> col;
            // Each run's two ends go through as_index, so a float or unreadable end raises here
            // and stops the collection.
            for (py::handle r : runs) col.emplace_back(as_index(r[py::int_(0)]), as_index(r[py::int_(1)]));
            for (const auto& seg : col)
                if (idx.row(seg.first) < 0) {
                    missing_start = true;
                    missing = seg.first;
                    break;
                }
            if (missing_start) break;
            segs.push_back(std::move(col));
        }
    } catch (py::error_already_set& e) {
        failed = std::make_unique<py::error_already_set>(std::move(e));
    }
    // Only the columns collected before a failure are processed; later columns keep their targets.
    const py::ssize_t upto = static_cast<py::ssize_t>(segs.size());
    {
        py::gil_scoped_release nogil;
        each_column(upto, [&](py::ssize_t j) {
            // A column without runs keeps its targets.
            if (segs[j].empty()) return;
            // thread_local vectors keep their capacity across columns, and the resize to n gives
            // each column full-length scratch.
            thread_local std::vector<uint8_t> first;  // this thread's scratch
            thread_local std::vector<std::ptrdiff_t> current;
            first.resize(static_cast<std::size_t>(n));
            current.resize(static_cast<std::size_t>(n));
            lc::first_occurrences(column(cs, j), n, first.data());
            lc::current_valid_rows(first.data(), n, current.data());
            lc::pull_back_missing(idx, current.data(), segs[j], column_out(target, j), 1);
        });
    }
    // The pending read error outranks a missing start. When target is the frame's own block, the
    // earlier columns are already changed when this raises; with a copy, the frame stays as it
    // was.
    if (failed) throw std::move(*failed);
    if (missing_start) vx::raise_key_error(py::int_(missing));
    // A copy is written back through iloc over all rows and columns.
    if (!is_view) target_time.attr("iloc").attr("__setitem__")(py::make_tuple(py::slice(), py::slice()), target);
    return py::reinterpret_borrow<py::object>(target_time);
}

py::object calculate_is_valid(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2], target_time = a[3];
    py::object limits = vx::by_position(self.attr("horizon_limits"));
    const double h = as_double(pred_horizon);
    lc::ValidityRule rule;
    // The limits are multiples of the prediction horizon: limits (0.5, 2) with pred_horizon 600
    // give 300 and 1200.
    rule.min_horizon = as_double(limits[py::int_(0)]) * h;
    rule.max_horizon = as_double(limits[py::int_(1)]) * h;
    rule.pred_horizon = h;
    py::object horizon_cs = prepared.attr("horizon_cs");
    py::object prepared_valid = prepared.attr("is_valid");
    rule.end_time = as_index(prepared.attr("end_time"));
    rule.dedup = dedup_rule(self.attr("deduplication_method"));
    Array<double> cs = values<double>(align_like(target_time, horizon_cs), "horizon_cs");
    // is_valid is aligned to target_time and read as uint8 in place of bool.
    Array<uint8_t> pv = values<uint8_t>(align_like(target_time, prepared_valid), "is_valid");
    Array<int64_t> target = values<int64_t>(target_time, "target_time");
    Array<int64_t> ts = index_times(target_time);
    const py::ssize_t n = target.shape(0), m = target.shape(1);
    lc::RowIndex idx(ts.data(), n);
    auto valid = new_array<uint8_t>(n, m), issue = new_array<uint8_t>(n, m);
    // by_column maps every target time to its row first; a target that is no row time raises
    // KeyError, and validity is not called for that column.
    by_column(idx, {Array<int64_t>(target)}, m, [&](py::ssize_t j, const std::ptrdiff_t* const* rows) {
        lc::validity(idx, column(cs, j), column(pv, j), column(target, j), rows[0], rule, column_out(valid, j),
                     column_out(issue, j));
    });
    // Two bool frames over the new arrays, with target_time's index and columns.
    return py::make_tuple(frame_like(target_time, valid), frame_like(target_time, issue));
}

// Duration limits per symbol: (lower, upper), NaN where missing.
std::pair<std::vector<double>, std::vector<double>> duration_limits(py::handle self, py::handle prepared,
                                                                    py::handle pred_horizon, const Array<int64_t>& target,
                                                                    const Array<uint8_t>& valid,
                                                                    const Array<int64_t>& ts) {
    const py::ssize_t n = target.shape(0), m = target.shape(1);
    py::object vlimits = vx::held_list(self.attr("duration_vlimits"));
    if (truth(vlimits)) {
        const double dti = dump_time_interval();
        // Under "barrier" the horizon is squared, otherwise taken once: base = sqrt(merge_step) *
        // h^p.
        const double p = equals(prepared.attr("return_type"), "barrier") ? 2.0 : 1.0;
        const double base = std::pow(as_double(prepared.attr("merge_step")), 0.5) * std::pow(as_double(pred_horizon), p);
        // Limits snap inward to the row grid. With merge_step 4, h 600 and a rule other than
        // barrier, base is 1200; vlimits (0.26, 0.9) and an interval of 60 give lower
        // ceil(312/60)*60 = 360 and upper floor(1080/60)*60 = 1080.
        const double lower = std::ceil(as_double(vlimits[py::int_(0)]) * base / dti) * dti;
        const double upper = std::floor(as_double(vlimits[py::int_(1)]) * base / dti) * dti;
        return {std::vector<double>(m, lower), std::vector<double>(m, upper)};
    }
    py::object qlimits = vx::held_list(self.attr("duration_qlimits"));
    const double q0 = as_double(qlimits[py::int_(0)]), q1 = as_double(qlimits[py::int_(1)]);
    for (double q : {q0, q1})
        if (!(q >= 0.0 && q <= 1.0)) vx::raise_value_error("percentiles should all be in the interval [0, 1]");
    const bool shared = truth(self.attr("is_duration_qlimits_shared"));
    auto durations = [&](py::ssize_t j, std::vector<double>& out) {
        for (py::ssize_t i = 0; i < n; ++i)
            if (column(valid, j)[i]) out.push_back(lc::duration_of(column(target, j)[i], ts.data()[i]));
    };
    std::vector<double> lower(m), upper(m), pool, copy;
    // The GIL stays released for the rest of the function, whose code below reads only arrays and
    // vectors.
    py::gil_scoped_release nogil;
    // Shared limits pool every symbol's valid durations into one lower and one upper bound for all
    // symbols.
    if (shared) {
        for (py::ssize_t j = 0; j < m; ++j) durations(j, pool);
        // Each quantile gets its own copy of the durations, so neither call's use of its vector
        // affects the other.
        copy = pool;
        const double lo = lc::quantile_lower(pool, q0), up = lc::quantile_higher(copy, q1);
        return {std::vector<double>(m, lo), std::vector<double>(m, up)};
    }
    each_column(m, [&](py::ssize_t j) {
        thread_local std::vector<double> values, copied;  // this thread's scratch
        // Cleared for each column, since the thread_local vectors outlive the call.
        values.clear();
        durations(j, values);
        copied = values;
        lower[j] = lc::quantile_lower(values, q0);
        upper[j] = lc::quantile_higher(copied, q1);
    });
    return {lower, upper};
}

py::object adjust_target_time_by_limit_duration(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2], target_time = a[3], is_valid = a[4];
    Array<int64_t> target = values<int64_t>(target_time, "target_time");
    Array<int64_t> ts = index_times(target_time);
    const py::ssize_t n = target.shape(0), m = target.shape(1);
    py::object method = self.attr("duration_handling_method");
    // Without a method, both tables are returned unchanged.
    if (!truth(method)) return py::make_tuple(target_time, is_valid);
    // The limits are checked here as well because the steps below read them straight from self.
    check_duration_limits(method, self.attr("duration_vlimits"), self.attr("duration_qlimits"));
    Array<uint8_t> valid = values<uint8_t>(is_valid, "is_valid");
    if (valid.shape(0) != n || valid.shape(1) != m) vx::raise_value_error("only support is_valid of the shape of target_time");
    auto [lower, upper] = duration_limits(self, prepared, pred_horizon, target, valid, ts);
    lc::RowIndex idx(ts.data(), n);
    if (equals(method, "clip")) {
        // Any symbol with lower above upper fails before clipping. With vlimits (0.51, 0.52), base
        // 1200 and an interval of 60, lower snaps to 660 and upper to 600.
        for (py::ssize_t j = 0; j < m; ++j)
            if (lower[j] > upper[j]) vx::raise_value_error("only support duration limits with lower at most upper");
        auto out = new_array<int64_t>(n, m);
        {
            py::gil_scoped_release nogil;
            each_column(m, [&](py::ssize_t j) {
                lc::clip_durations(idx, column(target, j), lower[j], upper[j], column_out(out, j));
            });
        }
        // "clip" gives new target times and keeps is_valid; "drop" keeps the targets and gives new
        // validity.
        return py::make_tuple(frame_like(target_time, out), is_valid);
    }
    if (equals(method, "drop")) {
        auto out = new_array<uint8_t>(n, m);
        {
            py::gil_scoped_release nogil;
            each_column(m, [&](py::ssize_t j) {
                lc::drop_durations(idx, column(target, j), column(valid, j), lower[j], upper[j], column_out(out, j));
            });
        }
        return py::make_tuple(target_time, frame_like(target_time, out));
    }
    vx::raise_value_error("only support clip and drop");
}

// Each function is bound by name under ReturnCalculator with the parameter list shown, and a[0],
// a[1] and the rest follow that order.
vx::Define d1("ReturnCalculator", "adjust_target_time_by_missing_value", "self, prepared_data, target_time",
              &adjust_target_time_by_missing_value);
vx::Define d2("ReturnCalculator", "calculate_is_valid", "self, prepared_data, pred_horizon, target_time",
              &calculate_is_valid);
vx::Define d3("ReturnCalculator", "adjust_target_time_by_limit_duration",
              "self, prepared_data, pred_horizon, target_time, is_valid", &adjust_target_time_by_limit_duration);

}  // namespace
