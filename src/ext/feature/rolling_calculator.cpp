// RollingStatisticsCalculator: rolling statistics over merged bars, plain and
// updated inside the open bar, and the statistics derived from them.
#include "ext/feature/tables.h"

#include <cmath>
#include <optional>

namespace {

using namespace vx::feature;
namespace rl = vx::core::rolling;

// The single message for any stat outside the two sets below. It is raised by without_interpolate,
// with_interpolate, derived_statistics and calculate.
const char* const kStatError =
    "only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, maxref and minref";

// The basic stats take one table and its close table and map to a core statistic through
// basic_stat. Only "quantile" among them also reads q.
bool is_basic(const std::string& s) {
    return s == "ewm" || s == "mean" || s == "max" || s == "min" || s == "quantile" || s == "maxtime" ||
           s == "mintime";
}
// Derived stats go to rolling_stat or rolling_lr. Only "corr", "maxref", "minref" and "lr" read
// the reference tables; "std" works on df and cdf alone.
bool is_derived(const std::string& s) {
    return s == "std" || s == "lr" || s == "corr" || s == "maxref" || s == "minref";
}

// A stat_type that is not a Python str gives an empty name. An empty name matches neither set, so
// callers raise kStatError rather than a cast error.
std::string stat_of(py::handle self) {
    py::object s = self.attr("stat_type");
    if (!PyUnicode_Check(s.ptr())) return std::string();
    return s.cast<std::string>();
}

// The calculator's attributes, read and checked once per call; p carries the core rolling
// parameters built from them.
struct Setup {
    std::string stat;
    int64_t merge_step, rolling_step;
    bool interpolate;
    rl::Params p;
};

// Reads the attributes on every call, so changing an attribute between calls takes effect. q is
// read only when need_q is set, so the q=None default of __init__ is never converted for other
// stats.
Setup setup(py::handle self, bool need_q) {
    Setup s;
    s.stat = stat_of(self);
    s.merge_step = read_merge_step(self.attr("merge_step"), dump_time_interval());
    s.rolling_step = read_int_at_least(self.attr("rolling_step"), "rolling_step", 1);
    s.interpolate = vx::truth(self.attr("interpolate"));
    s.p.rolling_step = s.rolling_step;
    s.p.min_periods = rolling_min_periods(s.rolling_step);
    s.p.interpolate = s.interpolate;
    if (need_q) {
        // PyFloat_AsDouble returns -1.0 on failure. The PyErr_Occurred test tells a failed
        // conversion (q=None, say) from a real -1.0, which check_quantile then rejects.
        double q = PyFloat_AsDouble(self.attr("q").ptr());
        if (q == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        check_quantile(q);
        s.p.q = q;
    }
    return s;
}

// Stores the five arguments without checking them; setup checks them when a calculation runs.
py::object init(vx::Args a) {
    py::handle self = a[0];
    self.attr("stat_type") = a[1];
    self.attr("merge_step") = a[2];
    self.attr("rolling_step") = a[3];
    self.attr("interpolate") = a[4];
    self.attr("q") = a[5];
    return py::none();
}

// Compares the first three characters of stat_type. For example, "maxref"[0:3] is "max" and gives
// 1; "min", "mintime" and also "mean" ("mea") give -1.
py::object get_sign(vx::Args a) {
    py::object head = a[0][py::slice(0, 3, 1)];
    return py::int_(head.equal(py::str("max")) ? 1 : -1);
}

// Values become a 1-D float64 array with one int64 output per value. All Python objects are made
// before the GIL is released, and the release covers only the core call.
py::object find_rolling_extreme_position(vx::Args a) {
    py::object values = vx::lib("np").attr("asarray")(a[0], py::arg("dtype") = vx::lib("np").attr("float64"));
    vx::F64View v(values, 1, "values");
    const int64_t rolling_step = read_int_at_least(a[1], "rolling_step", 1);
    const int64_t min_periods = read_int(a[2], "min_periods");
    const int sign = static_cast<int>(read_int(a[3], "sign"));
    py::array_t<int64_t> out(v.size(0));
    int64_t* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        rl::extreme_position(rl::Col{v.data(), v.stride(0)}, v.size(0), rolling_step, min_periods, sign, o);
    }
    return out;
}

// Plain rolling over merged bars, with no close table involved. With zero rows, no grid is built
// and an empty table with df's index and columns is returned.
py::object without_interpolate(vx::Args a) {
    py::handle self = a[0], df = a[1];
    std::string stat = stat_of(self);
    if (!is_basic(stat)) vx::raise_value_error(kStatError);
    Setup s = setup(self, stat == "quantile");
    const int64_t dti = dump_time_interval();
    Table x = read_table(df, "df");
    std::vector<int64_t> ts = row_times(df);
    py::ssize_t n = x.rows(), ncol = x.cols();
    auto out = vx::new_f64_matrix(n, ncol);
    double* o = out.mutable_data();
    if (n > 0) {
        rl::Grid g = make_grid(ts, s.merge_step, dti);
        py::gil_scoped_release nogil;
        std::vector<rl::Col> xs(ncol);
        for (py::ssize_t j = 0; j < ncol; ++j) xs[j] = x.col(j);
        rl::plain_table(basic_stat(stat), g, s.p, xs.data(), ncol, o);
    }
    return wrap_like(df, out);
}

// cdf (a[2]) and the plain result new_df (a[3]) are reindexed to df's rows and columns first, so
// all three views share one shape and one row numbering.
py::object with_interpolate(vx::Args a) {
    py::handle self = a[0], df = a[1];
    std::string stat = stat_of(self);
    if (!is_basic(stat)) vx::raise_value_error(kStatError);
    Setup s = setup(self, stat == "quantile");
    py::object cdf = align_like(df, a[2]);
    py::object plain = align_like(df, a[3]);
    Table x = read_table(df, "df"), c = read_table(cdf, "cdf"), pl = read_table(plain, "new_df");
    std::vector<int64_t> ts = row_times(df);
    const int64_t dti = dump_time_interval();
    py::ssize_t n = x.rows(), ncol = x.cols();
    auto out = vx::new_f64_matrix(n, ncol);
    double* o = out.mutable_data();
    std::optional<Table> kernel;
    // An interpolated quantile with merge_step above 1 is computed by the engine unit's
    // weighted-quantile call while the GIL is still held. The shape check keeps kernel->col(j)
    // within n rows.
    if (stat == "quantile" && n > 0 && s.merge_step > 1) {
        // the rolling weighted-quantile kernel of the engine unit
        py::object r = vx::unit("_engine", "calculate_rolling_weighted_quantile")(
            py::reinterpret_borrow<py::object>(df).attr("values"), cdf.attr("values"), s.merge_step, s.rolling_step,
            s.p.q, s.p.min_periods, make_grid(ts, s.merge_step, dti).start_idx);
        py::object arr = vx::lib("np").attr("asarray")(r);
        kernel.emplace(Table{py::none(), arr, vx::F64View(arr, 2, "quantile")});
        if (kernel->rows() != n || kernel->cols() != ncol) vx::raise_value_error("only support a kernel result of the shape of df");
    }
    if (n > 0) {
        rl::Grid g = make_grid(ts, s.merge_step, dti);
        py::gil_scoped_release nogil;
        std::vector<double> frac(n), pcol(n);
        // Open-bar fractions depend only on the row times, so they are computed once and shared by
        // every column.
        rl::open_bar_fractions(g, dti, frac.data());
        for (py::ssize_t j = 0; j < ncol; ++j) {
            rl::Col pc = pl.col(j);
            // Copies the plain column into contiguous storage, since pl.col(j) may be strided.
            for (py::ssize_t i = 0; i < n; ++i) pcol[i] = pc[i];
            double* oj = o + j * n;
            // With merge_step 1 every row is a whole bar, so the output is the plain table as is.
            if (s.merge_step == 1) {
                for (py::ssize_t i = 0; i < n; ++i) oj[i] = pcol[i];
            } else if (kernel) {
                rl::Col kc = kernel->col(j);
                for (py::ssize_t i = 0; i < n; ++i) oj[i] = kc[i];
                // Rows start_idx, start_idx+merge_step, … take the plain value over the kernel's.
                // For example, with merge_step 3 and start_idx 1, rows 1, 4, 7 are replaced.
                for (py::ssize_t i = g.start_idx; i < n; i += s.merge_step) oj[i] = pcol[i];
            } else {
                rl::interpolate_column(basic_stat(stat), g, s.p, x.col(j), c.col(j), pcol.data(), frac.data(), oj);
            }
        }
    }
    return wrap_like(df, out);
}

// True when the instance's class keeps the base method `name`.
bool inherited(py::handle self, const char* name) {
    py::object base = vx::unit("_feature", "RollingStatisticsCalculator");
    return py::type::handle_of(self).attr(name).is(base.attr(name));
}

py::object basic_statistics(vx::Args a) {
    py::handle self = a[0];
    std::string stat = stat_of(self);
    bool interp = vx::truth(self.attr("interpolate"));
    // One pass into one table when neither half is overridden; the
    // interpolated quantile keeps its call into the engine unit.
    if (is_basic(stat) && !(interp && stat == "quantile") && inherited(self, "calculate_without_interpolate") &&
        inherited(self, "calculate_with_interpolate")) {
        Setup s = setup(self, stat == "quantile");
        return rolling_stat(stat, s.merge_step, s.rolling_step, interp, s.p.q, a[1], a[2]);
    }
    // Otherwise it goes through the attributes, so subclass overrides run. The plain result is
    // passed as new_df to the interpolated half.
    py::object new_df = self.attr("calculate_without_interpolate")(a[1]);
    if (vx::truth(self.attr("interpolate"))) return self.attr("calculate_with_interpolate")(a[1], a[2], new_df);
    return new_df;
}

// q is passed as 0.0 and not read, since no derived stat is a quantile.
py::object derived_statistics(vx::Args a) {
    py::handle self = a[0], df = a[1], ref_df = a[2], cdf = a[3], ref_cdf = a[4];
    std::string stat = stat_of(self);
    if (!is_derived(stat)) vx::raise_value_error(kStatError);
    Setup s = setup(self, false);
    // "lr" returns a tuple (slope, intercept, r2) rather than one table.
    if (stat == "lr") return rolling_lr(s.merge_step, s.rolling_step, s.interpolate, df, cdf, ref_df, ref_cdf);
    return rolling_stat(stat, s.merge_step, s.rolling_step, s.interpolate, 0.0, df, cdf, ref_df, ref_cdf);
}

// A missing cdf falls back to df and a missing ref_cdf to ref_df. Dispatch goes through
// attributes, in the argument order of calculate_derived_statistics (df, ref_df, cdf, ref_cdf).
py::object calculate(vx::Args a) {
    py::handle self = a[0];
    py::object df = py::reinterpret_borrow<py::object>(a[1]);
    py::object cdf = a[2].is_none() ? df : py::reinterpret_borrow<py::object>(a[2]);
    py::object ref_df = py::reinterpret_borrow<py::object>(a[3]);
    py::object ref_cdf = a[4].is_none() ? ref_df : py::reinterpret_borrow<py::object>(a[4]);
    std::string stat = stat_of(self);
    if (is_basic(stat)) return self.attr("calculate_basic_statistics")(df, cdf);
    if (is_derived(stat)) return self.attr("calculate_derived_statistics")(df, ref_df, cdf, ref_cdf);
    vx::raise_value_error(kStatError);
}

vx::Define d1("RollingStatisticsCalculator", "__init__", "self, stat_type, merge_step, rolling_step, interpolate, q=None",
              &init);
// get_sign and find_rolling_extreme_position are declared without self.
vx::Define d2("RollingStatisticsCalculator", "get_sign", "stat_type", &get_sign);
vx::Define d3("RollingStatisticsCalculator", "find_rolling_extreme_position",
              "values, rolling_step, min_periods, sign", &find_rolling_extreme_position);
vx::Define d4("RollingStatisticsCalculator", "calculate_without_interpolate", "self, df", &without_interpolate);
vx::Define d5("RollingStatisticsCalculator", "calculate_with_interpolate", "self, df, cdf, new_df", &with_interpolate);
vx::Define d6("RollingStatisticsCalculator", "calculate_basic_statistics", "self, df, cdf", &basic_statistics);
vx::Define d7("RollingStatisticsCalculator", "calculate_derived_statistics", "self, df, ref_df, cdf, ref_cdf",
              &derived_statistics);
vx::Define d8("RollingStatisticsCalculator", "calculate", "self, df, cdf=None, ref_df=None, ref_cdf=None",
              &calculate);

}  // namespace
