// Tables of the feature unit as the C++ side sees them: a DataFrame's float64
// values as a column-major view, its row times, new result tables, and the
// rolling statistics on whole tables. Shared by the calculator classes and
// the family methods.
#pragma once

#include "core/bars/bars.h"
#include "core/rolling/rolling.h"
#include "ext/feature/args.h"
#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::feature {

// Rejects a quantile level outside [0, 1] (NaN included) with ValueError
// "quantile value <q> not in [0, 1]".
void check_quantile(double q);

// Reading the features map: use map[key] (PyObject_GetItem, py::handle
// operator[]), `key in map` or map.get(key), never PyDict_GetItem: inside
// PYFeatureCalculator.add_features the merged-bar entries are built on first
// read.

// A DataFrame read as float64 (a view where the frame is one float64 block).
struct Table {
    py::object df;       // the DataFrame itself
    py::object values;   // the float64 array read
    F64View view;
    py::ssize_t rows() const { return view.size(0); }
    py::ssize_t cols() const { return view.size(1); }
    core::rolling::Col col(py::ssize_t j) const { return {view.column(j), view.stride(0)}; }
};
Table read_table(py::handle df, const char* what = "table");

// Row times of a table's index as int64 nanoseconds (a copy, one per row).
std::vector<int64_t> row_times(py::handle df);

// A new DataFrame over `arr` (column-major, rows x columns of `like`) with
// the index and columns of `like`, without copying.
py::object wrap_like(py::handle like, py::handle arr);

// `other` with the rows and columns of `like` (itself when both match).
py::object align_like(py::handle like, py::handle other);

// min_periods of a window from ROLLING_WINDOW_NAN_LIMIT, read at call time.
int64_t rolling_min_periods(int64_t rolling_step);

// The core statistic of a basic stat name ("ewm", "mean", "max", "min",
// "quantile", "maxtime"; anything else is "mintime").
core::rolling::Stat basic_stat(const std::string& s);

// Grid of a table for one merge step; `ts` must outlive the grid.
core::rolling::Grid make_grid(const std::vector<int64_t>& ts, int64_t merge_step, int64_t dti);

// One rolling statistic of RollingStatisticsCalculator on whole tables, with
// the rolling statistics' NaN rules (min_periods from the constants):
// stat "ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std",
// "corr", "maxref", "minref" give one table; "lr" use rolling_lr.
// cdf / ref_cdf may be None (the table itself stands in).
py::object rolling_stat(const std::string& stat, int64_t merge_step, int64_t rolling_step, bool interpolate,
                        double q, py::handle df, py::handle cdf, py::handle ref_df = py::none(),
                        py::handle ref_cdf = py::none());
// (slope, intercept, r2) as a tuple of tables.
py::tuple rolling_lr(int64_t merge_step, int64_t rolling_step, bool interpolate, py::handle df, py::handle cdf,
                     py::handle ref_df, py::handle ref_cdf);

}  // namespace vx::feature
