// MergedIntervalFeatureCalculator: last-complete-bar and open-bar tables of
// one raw interval column for one bar length.
#include "ext/feature/merged.h"

#include "core/threads/pool.h"
#include "ext/feature/tables.h"

#include <optional>

namespace {

using namespace vx::feature;
namespace bars = vx::core::bars;

// The aggregation, the dump interval in seconds and the merge step in raw rows.
struct Setup {
    bars::Agg agg;
    int64_t dti, merge_step;
};

Setup setup(py::handle self) {
    py::object agg = self.attr("agg_type");
    const int64_t dti = dump_time_interval();
    const int64_t m = read_merge_step(self.attr("merge_step"), dti);
    // A non-string agg_type falls back to sum.
    bars::Agg a = PyUnicode_Check(agg.ptr()) ? bars::agg_from_name(agg.cast<std::string>()) : bars::Agg::sum;
    return {a, dti, m};
}

// Computes one or both tables of a column set; `closing` overrides the open
// bar's closing rows when given.
py::object compute(py::handle self, py::handle cdf, bool current, py::handle closing) {
    Setup s = setup(self);
    Table x = read_table(cdf, "cdf");
    std::vector<int64_t> ts = row_times(cdf);
    py::ssize_t n = x.rows(), ncol = x.cols();
    auto out = vx::new_f64_matrix(n, ncol);
    double* o = out.mutable_data();
    // Returns before ts[0] is read, so an empty table gives an empty result.
    if (n == 0) return wrap_like(cdf, out);
    // The first row that closes a merged bar, found from the first row time. Every merge_step rows
    // after it closes the next bar.
    int64_t start = bars::start_idx(ts[0], s.merge_step, static_cast<double>(s.dti));
    std::optional<Table> c;
    // The closing table applies only to open-bar tables; the last-complete-bar path ignores it.
    bool have_closing = current && !closing.is_none();
    if (have_closing) {
        c.emplace(read_table(closing, "new_df"));
        if (c->rows() != n || c->cols() != ncol) vx::raise_value_error("only support new_df of the shape of cdf");
    }
    {
        // The worker threads touch only the C++ views and the output buffer, so the interpreter
        // lock is released.
        py::gil_scoped_release nogil;
        // columns are merged independently, a few at a time on the core's threads
        constexpr py::ssize_t kColumns = 4;
        // Example: ncol 10 gives 3 pieces, covering columns 0–3, 4–7 and 8–9.
        vx::core::threads::parallel_for((ncol + kColumns - 1) / kColumns, [&](std::ptrdiff_t piece) {
            for (py::ssize_t j = piece * kColumns, e = std::min(ncol, j + kColumns); j < e; ++j) {
                // The output is column-major, so column j starts at offset j * n.
                double* oj = o + j * n;
                bars::merge_column(x.view.column(j), x.view.stride(0), n, s.merge_step, start, s.agg,
                                   current ? nullptr : oj, current ? oj : nullptr);
                if (have_closing)
                    for (py::ssize_t i = start; i < n; i += s.merge_step) oj[i] = c->view(i, j);
            }
        });
    }
    return wrap_like(cdf, out);
}

py::object init(vx::Args a) {
    // Stored on the instance, where setup reads them back for every computation.
    a[0].attr("agg_type") = a[1];
    a[0].attr("merge_step") = a[2];
    return py::none();
}

py::object non_current(vx::Args a) { return compute(a[0], a[1], false, py::none()); }

py::object current(vx::Args a) { return compute(a[0], a[1], true, a[2]); }

py::object calculate(vx::Args a) {
    py::object new_df = a[0].attr("calculate_non_current_features")(a[1]);
    // The open-bar table is computed second, with the last-complete-bar table as its closing rows.
    // Its closing rows therefore hold the same values as new_df.
    py::object new_cdf = a[0].attr("calculate_current_features")(a[1], new_df);
    return py::make_tuple(new_df, new_cdf);
}

// Whether the class the working map builds with, as found now, is this
// module's own with its own methods.
bool builds_as_defined() {
    py::object cls = vx::unit("_feature", "MergedIntervalFeatureCalculator");
    // The type of this module's function objects, used to recognise methods defined here rather
    // than replaced.
    py::object own_type = py::type::of(vx::unit("_feature", "add_features"));
    py::object qualname = cls.attr("__qualname__");
    if (!qualname.equal(py::str("MergedIntervalFeatureCalculator"))) return false;
    for (const char* name : {"__init__", "calculate", "calculate_non_current_features", "calculate_current_features"}) {
        py::object f = cls.attr(name);
        if (!py::type::of(f).is(own_type)) return false;
        py::object f_name = f.attr("__qualname__");
        if (!f_name.equal(py::str(std::string("MergedIntervalFeatureCalculator.") + name))) return false;
    }
    // A replaced __new__ could change how instances are made.
    return cls.attr("__new__").is(py::module_::import("builtins").attr("object").attr("__new__"));
}

}  // namespace

namespace vx::feature {

bool merged_bar_input(const PendingBar& bar, std::ptrdiff_t rows, int64_t ts0, core::features::BarInput* spec) {
    // Nothing is set for an empty table.
    if (rows <= 0) return false;
    try {
        if (!builds_as_defined()) return false;
        const int64_t dti = dump_time_interval();
        const int64_t m = read_merge_step(bar.merge_step, dti);
        py::handle agg = bar.agg_type;
        spec->on = true;
        spec->agg = PyUnicode_Check(agg.ptr()) ? bars::agg_from_name(agg.cast<std::string>()) : bars::Agg::sum;
        spec->merge_step = m;
        spec->start = bars::start_idx(ts0, m, static_cast<double>(dti));
        spec->current = bar.current;
        return true;
    } catch (py::error_already_set& e) {
        // Only errors derived from Exception mean "not as defined"; other exceptions propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace vx::feature

namespace {

vx::Define d1("MergedIntervalFeatureCalculator", "__init__", "self, agg_type, merge_step", &init);
vx::Define d2("MergedIntervalFeatureCalculator", "calculate_non_current_features", "self, cdf", &non_current);
vx::Define d3("MergedIntervalFeatureCalculator", "calculate_current_features", "self, cdf, new_df", &current);
vx::Define d4("MergedIntervalFeatureCalculator", "calculate", "self, cdf", &calculate);

}  // namespace
