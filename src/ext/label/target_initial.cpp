// First target times of a horizon (barrier hitting times or the as-of search
// along the horizon clock) and the horizon limit of the nearest direction.
#include "core/labels/asof.h"
#include "core/labels/target_steps.h"
#include "core/labels/valid_times.h"
#include "ext/label/tables.h"

#include <cmath>

namespace {

using namespace vx::label;

// Runs the engine's find_first_hitting_time twice over the same times and log prices, once with 1
// and once with -1, and keeps the elementwise smaller of the two results, framed like the input
// log prices.
py::object barrier_targets(py::handle log_price, double threshold) {
    py::object np = vx::lib("np");
    py::object ts = index_times(log_price);
    py::object lp = log_price.attr("to_numpy")();
    py::object hit = vx::unit("_engine", "find_first_hitting_time");
    py::object up = hit(ts, lp, threshold, 1);
    py::object down = hit(ts, lp, threshold, -1);
    return frame_like(log_price, np.attr("minimum")(up, down));
}

// The three accepted texts are distinct, so the order of the tests does not matter; any other
// value is passed to check_direction.
lc::AsofDirection asof_direction(py::handle direction) {
    if (equals(direction, "backward")) return lc::AsofDirection::backward;
    if (equals(direction, "forward")) return lc::AsofDirection::forward;
    if (equals(direction, "nearest")) return lc::AsofDirection::nearest;
    check_direction(direction);  // raises: no other value is a direction
    return lc::AsofDirection::nearest;
}

// ok falls through with no effect, so the caller can run this over every column's status and only
// a failing status raises.
void raise_asof(lc::AsofStatus st) {
    switch (st) {
        case lc::AsofStatus::left_null: vx::raise_value_error("Merge keys contain null values on left side");
        case lc::AsofStatus::left_unsorted: vx::raise_value_error("left keys must be sorted");
        case lc::AsofStatus::right_null: vx::raise_value_error("Merge keys contain null values on right side");
        case lc::AsofStatus::right_unsorted: vx::raise_value_error("right keys must be sorted");
        case lc::AsofStatus::ok: break;
    }
}

py::object initialize_target_time(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2];
    vx::constant("INDEX_NAME");
    py::object direction = self.attr("direction");
    py::object rule = prepared.attr("return_type");
    py::object log_price = prepared.attr("log_price");
    py::object horizon_cs = prepared.attr("horizon_cs");
    // The barrier rule never reads direction, so an invalid direction raises only on the as-of
    // path below.
    if (equals(rule, "barrier")) {
        py::int_ bp(10000);
        // Python true division, so an integer horizon still gives a fraction: a horizon of 25
        // gives a threshold of 0.0025. The call returns a new reference, hence the steal; null
        // means a Python error is already set.
        auto threshold = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(pred_horizon.ptr(), bp.ptr()));
        if (!threshold) throw py::error_already_set();
        // The log prices are aligned to horizon_cs first, so the barrier times come out in the
        // horizon frame's rows and columns.
        return barrier_targets(align_like(horizon_cs, log_price), as_double(threshold));
    }
    const lc::AsofDirection dir = asof_direction(direction);
    const double horizon = as_double(pred_horizon);
    Array<double> cs = values<double>(horizon_cs, "horizon_cs");
    Array<int64_t> ts = index_times(horizon_cs);
    // cs is n rows by m columns, and ts holds one time per row; out has the same shape as cs.
    const py::ssize_t n = cs.shape(0), m = cs.shape(1);
    auto out = new_array<int64_t>(n, m);
    // With no rows the column search is skipped, and an empty frame shaped like horizon_cs is
    // returned.
    if (n > 0) {
        // The row index is built once and shared read-only by every column's search.
        lc::RowIndex idx(ts.data(), n);
        // the first column that fails decides the error, as a column-by-column search would
        std::vector<lc::AsofStatus> status(static_cast<std::size_t>(m), lc::AsofStatus::ok);
        {
            // The GIL is released for the column work, so nothing inside may raise; failures are
            // stored in status and raised only after the GIL is held again.
            py::gil_scoped_release nogil;
            each_column(m, [&](py::ssize_t j) {
                // If the monotonic search handles the column it returns true and has filled the
                // output, so the general search and its scratch are skipped.
                if (lc::asof_targets_monotonic(idx, column(cs, j), horizon, dir, column_out(out, j))) return;
                // Each thread reuses one buffer across all the columns it handles, and it is
                // resized to n before each use.
                thread_local std::vector<uint8_t> first;  // this thread's scratch
                first.resize(static_cast<std::size_t>(n));
                lc::first_occurrences(column(cs, j), n, first.data());
                // Each j is written by exactly one call, so the shared vector needs no locking.
                status[j] = lc::asof_targets(idx, column(cs, j), first.data(), horizon, dir, column_out(out, j));
            });
        }
        for (lc::AsofStatus st : status) raise_asof(st);
    }
    return frame_like(horizon_cs, out);
}

// sign((lower + upper) / 2 - 1): 1, 0 or -1; 2 when it is no number.
int adjust_direction(double lower, double upper) {
    // Example: limits 0.5 and 2 give (0.5 + 2) / 2 - 1 = 0.25, so 1; limits 0.5 and 1.5 give
    // exactly 0, so 0; a NaN limit fails all three comparisons and falls through to 2.
    const double d = (lower + upper) / 2 - 1;
    if (d > 0) return 1;
    if (d == 0) return 0;
    if (d < 0) return -1;
    return 2;
}

py::object adjust_target_time_by_limit_horizon(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2], target_time = a[3];
    py::object direction = self.attr("direction");
    py::object limits = vx::by_position(self.attr("horizon_limits"));
    py::object horizon_cs = prepared.attr("horizon_cs");
    // The limits are read by position, so any two-element sequence works: the first is the lower
    // factor and the second the upper.
    const double lower = as_double(limits[py::int_(0)]), upper = as_double(limits[py::int_(1)]);
    const double h = as_double(pred_horizon);
    // The factors scale the predicted horizon: limits 0.5 and 2 with a horizon of 20 give a window
    // from 10 to 40.
    const double min_h = lower * h, max_h = upper * h;
    const int adj = adjust_direction(lower, upper);
    // These conversions run before the direction check, so bad limits or a bad horizon raise even
    // when the target times come back unchanged; only nearest is adjusted, and any other direction
    // returns the same object.
    if (!equals(direction, "nearest")) return py::reinterpret_borrow<py::object>(target_time);
    // horizon_cs is aligned to target_time so that cs and target index the same rows and columns.
    Array<double> cs = values<double>(align_like(target_time, horizon_cs), "horizon_cs");
    Array<int64_t> target = values<int64_t>(target_time, "target_time");
    Array<int64_t> ts = index_times(target_time);
    const py::ssize_t n = target.shape(0), m = target.shape(1);
    auto out = new_array<int64_t>(n, m);
    lc::RowIndex idx(ts.data(), n);
    // by_column hands each column the row positions of the target times in idx, and these are
    // passed to limit_horizon as rows[0].
    by_column(idx, {Array<int64_t>(target)}, m, [&](py::ssize_t j, const std::ptrdiff_t* const* rows) {
        // When the midpoint is NaN there is no direction to move, so the column is copied through
        // unchanged.
        if (adj == 2)
            for (py::ssize_t i = 0; i < n; ++i) column_out(out, j)[i] = column(target, j)[i];
        else lc::limit_horizon(idx, column(cs, j), column(target, j), rows[0], min_h, max_h, adj, column_out(out, j));
    });
    return frame_like(target_time, out);
}

// These register the two functions as ReturnCalculator methods under the shown Python signatures.
vx::Define d1("ReturnCalculator", "initialize_target_time", "self, prepared_data, pred_horizon",
              &initialize_target_time);
vx::Define d2("ReturnCalculator", "adjust_target_time_by_limit_horizon", "self, prepared_data, pred_horizon, target_time",
              &adjust_target_time_by_limit_horizon);

}  // namespace
