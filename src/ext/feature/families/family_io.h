// The Python side every direct family shares: plan argument checks, market
// short names, feature keys, map lookups and stores, the rows and symbols a
// group of tables is computed on (aligned as table arithmetic aligns them),
// float64 views of the inputs on those axes and new column-major outputs.
#pragma once

#include "core/features/price_common.h"
#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include <string>
#include <vector>

namespace vx::famio {

using core::rolling::Col;

// ---------------------------------------------------------------- arguments

// An integer argument (TypeError for non-integers, ValueError beyond 64 bits).
int64_t as_int(py::handle v, const char* name);

// The short market name through the calculator's own naming helper (so a
// subclass can override it).
std::string short_name(py::handle self, py::handle exchange_market);

// merge_step below 1 is refused.
void check_merge_step(int64_t merge_step);

// A bar-count argument, refused below 1.
int64_t step_arg(py::handle v, const char* name);

// The bar length in seconds as the keys write it: DUMP_TIME_INTERVAL *
// merge_step (merge_step below 1 refused).
struct BarLength {
    py::object dti;
    py::object seconds;
    std::string text;
    int64_t merge_step = 1;
    explicit BarLength(py::handle merge_step_arg);
    // signal_time // bar length, refused below one bar.
    int64_t window_of(py::handle signal_time) const;
};

// Run-wide settings read at call time.
int64_t dump_time_interval();
double nan_limit();

// --------------------------------------------------------------------- keys

// Feature key: family "|" name "|" parts joined by "-".
std::string key(const char* family, const char* name, const std::vector<std::string>& parts);

// The table under `k` (KeyError from the mapping when it is missing).
py::object get(py::handle fm, const std::string& k);

// Looks prefix + piece + suffix up for every piece, in order.
std::vector<py::object> lookup(py::handle fm, const std::string& prefix, const std::vector<const char*>& pieces,
                               const std::string& suffix);

void store(py::handle fm, const std::string& k, py::object table);

// --------------------------------------------------------------------- axes

// Rows and symbols of a group of tables, with the row times.
struct Axes {
    py::object index, columns;
    py::object ts_arr;  // contiguous int64 row times
    const int64_t* ts = nullptr;
    py::ssize_t rows = 0, cols = 0;
};

Axes axes_of(py::handle df);
bool same_axes(const Axes& a, const Axes& b);
// The union of the rows and symbols of `base` and of every table, as table
// arithmetic aligns them; `base` itself when every table has its axes.
Axes union_axes(const Axes& base, const std::vector<py::object>& tables);
// The union of two axes (`a` itself when they are equal).
Axes union_of(const Axes& a, const Axes& b);
// The first row time (IndexError when there is no row).
int64_t first_time(const Axes& ax);

// ------------------------------------------------------------ inputs, outputs

// A float64 view of a table on the given axes: in place when the table is on
// them, else a reindexed copy (NaN where it has no value).
struct Table {
    py::object keep;
    const double* p = nullptr;
    py::ssize_t rs = 1, cs = 0;
    Col col(py::ssize_t j) const { return Col{p + j * cs, rs}; }
    core::features::Table core() const { return {p, rs, cs}; }
};
Table load(py::handle df, const Axes& ax);

// A new column-major output table.
struct Out {
    py::array_t<double, py::array::f_style> arr;
    double* p = nullptr;
    py::ssize_t rows = 0;
    double* col(py::ssize_t j) const { return p + j * rows; }
    core::features::Out core() const { return {p, rows}; }
};
Out new_out(const Axes& ax);
py::object to_frame(const Out& o, const Axes& ax);
// An output re-aligned onto other axes (NaN where it has no value).
Out realign(const Out& o, const Axes& from, const Axes& to);

}  // namespace vx::famio
