/*
 * Reads DataFrames as float64 column views plus int64 row times, runs the core rolling statistics
 * on them with the GIL released, and wraps the column-major results back into DataFrames with the
 * input's index and columns. rolling_stat and rolling_lr share one order of steps: check steps,
 * align cdf and reference tables to df, read the views, fill Params with min_periods from the NaN
 * limit, allocate outputs, then build the grid and open-bar fractions and call the core. Every
 * Python object is created before the release. Each Table holds the array its view points into, so
 * it must outlive the core calls.
 */
#include "ext/feature/tables.h"

#include <cmath>
#include <optional>

namespace vx::feature {

namespace rl = core::rolling;

// The negated range test rejects NaN too, since every comparison with NaN is false.
void check_quantile(double q) {
    if (!(q >= 0.0 && q <= 1.0))
        raise_value_error("quantile value " + str(py::float_(q)) + " not in [0, 1]");
}

Table read_table(py::handle df, const char* what) {
    // Converting to float64 gives the array the view reads. A frame that is not 2-D is rejected
    // before a view is made.
    py::object values = df.attr("to_numpy")(py::arg("dtype") = lib("np").attr("float64"));
    if (py::len(values.attr("shape")) != 2) raise_value_error(std::string("only support 2-dimensional data for ") + what);
    return Table{py::reinterpret_borrow<py::object>(df), values, F64View(values, 2, what)};
}

std::vector<int64_t> row_times(py::handle df) {
    // Copies the times element by element, so ts does not depend on the converted index array
    // staying alive.
    py::object idx = lib("np").attr("asarray")(df.attr("index"), py::arg("dtype") = lib("np").attr("int64"));
    I64View v(idx, 1, "index");
    std::vector<int64_t> ts(v.size(0));
    for (py::ssize_t i = 0; i < v.size(0); ++i) ts[i] = v(i);
    return ts;
}

// copy=false makes the new frame sit over arr, and arr must be laid out column-major as rows ×
// columns of like.
py::object wrap_like(py::handle like, py::handle arr) {
    return lib("pd").attr("DataFrame")(arr, py::arg("index") = like.attr("index"),
                                       py::arg("columns") = like.attr("columns"), py::arg("copy") = false);
}

// Returns other itself when index and columns already match. Otherwise pandas reindex fills rows
// or columns absent from other with NaN.
py::object align_like(py::handle like, py::handle other) {
    if (truth(other.attr("index").attr("equals")(like.attr("index"))) &&
        truth(other.attr("columns").attr("equals")(like.attr("columns"))))
        return py::reinterpret_borrow<py::object>(other);
    return other.attr("reindex")(py::arg("index") = like.attr("index"), py::arg("columns") = like.attr("columns"));
}

int64_t rolling_min_periods(int64_t rolling_step) { return rl::min_periods(rolling_step, nan_limit()); }

rl::Grid make_grid(const std::vector<int64_t>& ts, int64_t merge_step, int64_t dti) {
    return rl::make_grid(ts.data(), static_cast<std::ptrdiff_t>(ts.size()), merge_step, dti);
}

// Any name outside the first six maps to mintime, so callers must first check the name with
// is_basic.
rl::Stat basic_stat(const std::string& s) {
    if (s == "ewm") return rl::Stat::ewm;
    if (s == "mean") return rl::Stat::mean;
    if (s == "max") return rl::Stat::max;
    if (s == "min") return rl::Stat::min;
    if (s == "quantile") return rl::Stat::quantile;
    if (s == "maxtime") return rl::Stat::maxtime;
    return rl::Stat::mintime;
}

namespace {

void check_steps(int64_t merge_step, int64_t rolling_step) {
    if (merge_step < 1) raise_value_error("only support merge_step of at least 1");
    if (rolling_step < 1) raise_value_error("only support rolling_step of at least 1");
}

}  // namespace

// Both steps must be at least 1, and q is checked only for "quantile".
py::object rolling_stat(const std::string& stat, int64_t merge_step, int64_t rolling_step, bool interpolate,
                        double q, py::handle df_in, py::handle cdf_in, py::handle ref_in, py::handle ref_cdf_in) {
    check_steps(merge_step, rolling_step);
    if (stat == "quantile") check_quantile(q);
    bool pair = stat == "corr" || stat == "maxref" || stat == "minref";
    py::object df = py::reinterpret_borrow<py::object>(df_in);
    py::object cdf = cdf_in.is_none() ? df : align_like(df, cdf_in);
    Table x = read_table(df), cx = read_table(cdf);
    py::object ref, ref_cdf;
    std::optional<Table> y, cy;
    if (pair) {
        // A missing reference raises the TypeError Python gives for subscripting None.
        if (ref_in.is_none()) raise_type_error("'NoneType' object is not subscriptable");
        ref = py::reinterpret_borrow<py::object>(ref_in);
        // The reference index must equal df's exactly. Otherwise a KeyError with the reference's
        // first index label is raised, and only then are its columns reindexed.
        if (!truth(ref.attr("index").attr("equals")(df.attr("index"))))
            raise_key_error(ref.attr("index")[py::int_(0)]);
        ref = align_like(df, ref);
        ref_cdf = ref_cdf_in.is_none() ? ref : align_like(df, ref_cdf_in);
        y.emplace(read_table(ref));
        cy.emplace(read_table(ref_cdf));
    }
    std::vector<int64_t> ts = row_times(df);
    rl::Params p;
    p.rolling_step = rolling_step;
    p.min_periods = rolling_min_periods(rolling_step);
    p.q = q;
    p.interpolate = interpolate;
    const int64_t dti = dump_time_interval();
    py::ssize_t n = x.rows(), ncol = x.cols();
    auto out = new_f64_matrix(n, ncol);
    double* o = out.mutable_data();
    // With zero rows no grid or fractions are built, and an empty table with df's labels is
    // returned.
    if (n > 0) {
        rl::Grid g = make_grid(ts, merge_step, dti);
        py::gil_scoped_release nogil;
        std::vector<double> frac(n);
        rl::open_bar_fractions(g, dti, frac.data());
        // "std" and the basic stats run on whole tables. The pair stats run column by column
        // against the matching reference column.
        if (stat != "corr" && stat != "maxref" && stat != "minref") {  // whole tables, several columns at once
            std::vector<rl::Col> xs(ncol), cxs(ncol);
            for (py::ssize_t j = 0; j < ncol; ++j) xs[j] = x.col(j), cxs[j] = cx.col(j);
            if (stat == "std") rl::std_table(g, p, xs.data(), cxs.data(), ncol, frac.data(), o);
            else rl::basic_table(basic_stat(stat), g, p, xs.data(), cxs.data(), ncol, frac.data(), o);
        } else for (py::ssize_t j = 0; j < ncol; ++j) {
            // Column-major offset: with n=100, column 2 starts at o+200.
            double* oj = o + j * n;
            if (stat == "corr") rl::corr_column(g, p, x.col(j), cx.col(j), y->col(j), cy->col(j), frac.data(), oj);
            else if (stat == "maxref" || stat == "minref")
                rl::extreme_ref_column(stat == "maxref" ? 1 : -1, g, p, x.col(j), cx.col(j), y->col(j), cy->col(j),
                                       frac.data(), oj);
        }
    }
    return wrap_like(df, out);
}

py::tuple rolling_lr(int64_t merge_step, int64_t rolling_step, bool interpolate, py::handle df_in, py::handle cdf_in,
                     py::handle ref_in, py::handle ref_cdf_in) {
    check_steps(merge_step, rolling_step);
    py::object df = py::reinterpret_borrow<py::object>(df_in);
    py::object cdf = cdf_in.is_none() ? df : align_like(df, cdf_in);
    if (ref_in.is_none()) raise_type_error("'NoneType' object is not subscriptable");
    // The reference is reindexed to df without the exact-index test that rolling_stat makes.
    py::object ref = align_like(df, ref_in);
    py::object ref_cdf = ref_cdf_in.is_none() ? ref : align_like(df, ref_cdf_in);
    Table x = read_table(df), cx = read_table(cdf), y = read_table(ref), cy = read_table(ref_cdf);
    std::vector<int64_t> ts = row_times(df);
    rl::Params p;
    p.rolling_step = rolling_step;
    p.min_periods = rolling_min_periods(rolling_step);
    p.interpolate = interpolate;
    const int64_t dti = dump_time_interval();
    py::ssize_t n = x.rows(), ncol = x.cols();
    // Three outputs share df's shape, and each column j is written at offset j*n in each of them.
    auto slope = new_f64_matrix(n, ncol), icpt = new_f64_matrix(n, ncol), r2 = new_f64_matrix(n, ncol);
    double *so = slope.mutable_data(), *io = icpt.mutable_data(), *ro = r2.mutable_data();
    if (n > 0) {
        rl::Grid g = make_grid(ts, merge_step, dti);
        py::gil_scoped_release nogil;
        std::vector<double> frac(n);
        rl::open_bar_fractions(g, dti, frac.data());
        for (py::ssize_t j = 0; j < ncol; ++j)
            rl::lr_column(g, p, x.col(j), cx.col(j), y.col(j), cy.col(j), frac.data(), so + j * n, io + j * n,
                          ro + j * n);
    }
    return py::make_tuple(wrap_like(df, slope), wrap_like(df, icpt), wrap_like(df, r2));
}

}  // namespace vx::feature
