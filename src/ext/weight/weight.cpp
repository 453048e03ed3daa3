// WeightCalculator: row weights as the product of a recency, a magnitude and
// a sign-balance factor, scaled to mean 1; setup_weight builds one from the
// weight settings and hands out its bound calculate_weight.
#include "ext/frame/api.h"
#include "ext/frame/error_notes.h"

#include "core/losses/sample_weight.h"

#include <pybind11/numpy.h>

namespace {

namespace vl = vcore::losses;
using vx::truth;

// The order matters: __init__ stores its arguments after self under these names by position, and
// setup_weight reads the settings in this order and passes them positionally, so both follow the
// __init__ signature.
const char* const kFields[] = {"recency_method", "recency_limit", "max_min_ratio", "vlimits", "qlimits",
                               "is_qlimits_shared", "is_clipped", "is_sign_balanced", "is_scale_adjusting",
                               "is_pos_neg_shared"};

// With the magnitude factor on (max_min_ratio above 1), the pair of limits it
// uses (fixed limits when set, else quantile levels) must not be reversed: a
// lower end above the upper one would turn the factor round, weighing the
// smallest labels most. A ratio that cannot be compared is left to the step
// that reads it.
void check_magnitude_limits(py::handle ratio, py::handle vlimits, py::handle qlimits) {
    // A result of -1 means the comparison raised. Exception subclasses are cleared and the check
    // is skipped, but anything else, KeyboardInterrupt included, is re-raised.
    const int active = PyObject_RichCompareBool(ratio.ptr(), py::int_(1).ptr(), Py_GT);
    if (active < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    // The limits are checked only when the ratio is above 1; at 1 or below, the magnitude step
    // never reads them.
    if (active) vx::limits_in_use_arg(vlimits, qlimits);
}

py::object init(vx::Args a) {
    // a[3], a[4] and a[5] are max_min_ratio, vlimits and qlimits, since a[0] is self. The check
    // runs before any field is set, so a refused pair leaves the object without its fields.
    check_magnitude_limits(a[3], a[4], a[5]);
    // kFields[i] takes a[i + 1], skipping self; the count of 10 equals the length of kFields.
    for (int i = 0; i < 10; ++i) py::setattr(a[0], kFields[i], a[i + 1]);
    return py::none();
}
vx::Define d_init("WeightCalculator", "__init__",
                  "self, recency_method, recency_limit, max_min_ratio, vlimits, qlimits, is_qlimits_shared, "
                  "is_clipped, is_sign_balanced, is_scale_adjusting, is_pos_neg_shared",
                  &init);

py::array_t<double> labels(py::handle y) {
    py::object np = vx::lib("np");
    // An array that is already float64 may come back as a strided view rather than a copy, which
    // is why the callers pass the stride along.
    py::array_t<double> a = np.attr("asarray")(y, py::arg("dtype") = "float64");
    if (a.ndim() != 1) vx::raise_value_error("only support one-dimensional labels");
    return a;
}

// Row codes of the groups: one group for all rows, or the symbols in ascending order.
struct Groups {
    py::array_t<std::int64_t> codes;
    py::ssize_t count;
};
Groups groups(py::handle symbol, py::ssize_t n, bool shared) {
    py::object np = vx::lib("np");
    // With shared groups, every row gets code 0 and the count is 1, matching limit arrays of
    // length 1.
    if (shared) return {np.attr("zeros")(n, py::arg("dtype") = "int64"), 1};
    // With sort=True the codes follow the ascending order of the symbols: ["b", "a", "b"] gives
    // codes [1, 0, 1] and a count of 2.
    py::tuple f = vx::lib("pd").attr("factorize")(np.attr("asarray")(symbol), py::arg("sort") = true);
    py::array_t<std::int64_t> codes = np.attr("asarray")(f[0], py::arg("dtype") = "int64");
    if (codes.shape(0) != n) vx::raise_value_error("only support one symbol per label");
    return {codes, py::len(f[1])};
}

// The calendar date of each row time, "%Y%m%d", looked up in the date weights.
py::object recency(vx::Args a) {
    py::handle self = a[0];
    py::object np = vx::lib("np"), pd = vx::lib("pd");
    py::object date_weight =
        vx::unit("_tools", "calculate_date_weight")(self.attr("recency_method"), self.attr("recency_limit"));
    // Times are read as int64 nanoseconds. Floor division by one day's nanoseconds gives whole
    // days since the epoch, so 1.5 days of nanoseconds maps to day 1, which is "19700102".
    py::object ts = np.attr("asarray")(a[1], py::arg("dtype") = "int64");
    py::object day_ns = py::int_(86400LL * 1000000000LL);
    // Each distinct day is formatted and looked up once, and return_inverse maps the rows back to
    // it.
    py::tuple days = np.attr("unique")(ts.attr("__floordiv__")(day_ns), py::arg("return_inverse") = true);
    py::object texts = pd.attr("to_datetime")(days[0].attr("__mul__")(day_ns), py::arg("unit") = "ns")
                           .attr("strftime")("%Y%m%d");
    // A list lookup through .loc needs every formatted date to be in the date weights' index.
    py::object values = date_weight.attr("loc")[texts.attr("tolist")()].attr("to_numpy")(py::arg("dtype") = "float64");
    return values.attr("take")(days[1]);
}
vx::Define d_recency("WeightCalculator", "calculate_recency_weight", "self, ts", &recency);

// Lower and upper limits of |y| per group: fixed, or quantiles ("lower" and
// "higher" interpolation) over all rows or within each symbol.
std::pair<py::array_t<double>, py::array_t<double>> magnitude_limits(py::handle self, py::handle a,
                                                                     const Groups& g, bool shared) {
    py::object np = vx::lib("np"), pd = vx::lib("pd");
    py::object vlimits = vx::held_list(self.attr("vlimits"));
    auto filled = [&](py::handle v) -> py::array_t<double> {
        return np.attr("full")(g.count, v, py::arg("dtype") = "float64");
    };
    // Fixed limits give each group the same pair, broadcast over g.count entries.
    if (truth(vlimits)) return {filled(vlimits[py::int_(0)]), filled(vlimits[py::int_(1)])};
    py::object qlimits = vx::held_list(self.attr("qlimits"));
    if (!truth(qlimits)) throw py::value_error("only support vlimits or qlimits for the magnitude weight");
    py::object series = pd.attr("Series")(a);
    auto quantile = [&](py::handle q, const char* method) -> py::array_t<double> {
        if (shared) return filled(series.attr("quantile")(q, py::arg("interpolation") = method));
        py::object per = series.attr("groupby")(g.codes).attr("quantile")(q, py::arg("interpolation") = method);
        // The per-group quantiles are reindexed by 0..count-1, so entry i belongs to group code i.
        return per.attr("reindex")(np.attr("arange")(g.count)).attr("to_numpy")(py::arg("dtype") = "float64");
    };
    // The lower level uses "lower" interpolation and the upper uses "higher", so both limits are
    // actual values of |y|.
    return {quantile(qlimits[py::int_(0)], "lower"), quantile(qlimits[py::int_(1)], "higher")};
}

py::object max_min(vx::Args a) {
    py::handle self = a[0];
    py::array_t<double> y = labels(a[1]);
    const py::ssize_t n = y.shape(0);
    py::object ratio = self.attr("max_min_ratio");
    int active = PyObject_RichCompareBool(ratio.ptr(), py::int_(1).ptr(), Py_GT);
    // Unlike the check in __init__, an uncomparable ratio raises here.
    if (active < 0) throw py::error_already_set();
    py::array_t<double> out(n);
    if (!active) {
        std::fill(out.mutable_data(), out.mutable_data() + n, 1.0);
        return std::move(out);
    }
    // Fixed limits always mean a single group. Quantile limits are taken per symbol unless
    // is_qlimits_shared is set.
    bool shared = truth(vx::held_list(self.attr("vlimits"))) || truth(self.attr("is_qlimits_shared"));
    Groups g = groups(a[2], n, shared);
    // The limits are computed over |y|, not y.
    auto [lower, upper] = magnitude_limits(self, vx::lib("np").attr("abs")(y), g, shared);
    double r = PyFloat_AsDouble(ratio.ptr());
    // The -1.0 check plus PyErr_Occurred is the way PyFloat_AsDouble reports failure, since -1.0
    // is also a valid ratio.
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    bool clipped = truth(self.attr("is_clipped"));
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        // The byte stride divided by 8 gives the stride in doubles, so non-contiguous label views
        // can be read without a copy. The GIL is released because only raw buffers are touched.
        vl::magnitude_factor(y.data(), y.strides(0) / 8, n, g.codes.data(), lower.data(), upper.data(), r, clipped, o);
    }
    return std::move(out);
}
vx::Define d_max_min("WeightCalculator", "calculate_max_min_weight", "self, y, symbol", &max_min);

py::object sign_balanced(vx::Args a) {
    py::handle self = a[0];
    py::array_t<double> y = labels(a[1]);
    const py::ssize_t n = y.shape(0);
    py::array_t<double> out(n);
    double* o = out.mutable_data();
    if (!truth(self.attr("is_sign_balanced"))) {
        std::fill(o, o + n, 1.0);
        return std::move(out);
    }
    bool scale = truth(self.attr("is_scale_adjusting"));
    // Signs are balanced within each symbol unless is_pos_neg_shared pools all rows into one
    // group.
    Groups g = groups(a[2], n, truth(self.attr("is_pos_neg_shared")));
    {
        py::gil_scoped_release nogil;
        vl::sign_balance_factor(y.data(), y.strides(0) / 8, n, g.codes.data(), g.count, scale, o);
    }
    return std::move(out);
}
vx::Define d_sign("WeightCalculator", "calculate_sign_balanced_weight", "self, y, symbol", &sign_balanced);

py::array_t<double> factor(py::object values, py::ssize_t n) {
    py::array_t<double> a = vx::lib("np").attr("asarray")(values, py::arg("dtype") = "float64");
    if (a.ndim() != 1 || a.shape(0) != n) vx::raise_value_error("only support one weight factor per row");
    // normalized_product reads plain pointers with no stride, so each factor must be contiguous
    // and hold exactly one value per row.
    return vx::lib("np").attr("ascontiguousarray")(a);
}

py::object calculate_weight(vx::Args a) {
    py::handle self = a[0];
    // The row count comes from y, and each of the three factors must match it.
    py::ssize_t n = py::len(a[1]);
    py::array_t<double> r = factor(self.attr("calculate_recency_weight")(a[2]), n);
    py::array_t<double> m = factor(self.attr("calculate_max_min_weight")(a[1], a[3]), n);
    py::array_t<double> b = factor(self.attr("calculate_sign_balanced_weight")(a[1], a[3]), n);
    py::array_t<double> out(n);
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = vl::normalized_product(r.data(), m.data(), b.data(), n, out.mutable_data());
    }
    // A false result from normalized_product is reported as weights that have no non-zero row.
    if (!ok) vx::raise_value_error("only support weights with at least one non-zero row");
    return std::move(out);
}
vx::Define d_weight("WeightCalculator", "calculate_weight", "self, y, ts, symbol", &calculate_weight);

py::object setup_weight(vx::Args a) {
    py::list values;
    vx::reading(a[0], "weight_sub_params", [&] {
        // The values are collected in kFields order, so a missing key surfaces inside vx::reading
        // before the calculator is built.
        for (const char* key : kFields) values.append(a[0][py::str(key)]);
    });
    py::object calculator;
    try {
        calculator = vx::unit("_weight", "WeightCalculator")(*values);
    } catch (py::error_already_set& e) {  // a limit the calculator refuses is one of this mapping's
        // Only Exception subclasses get the note; KeyboardInterrupt and similar pass through
        // unchanged.
        if (e.matches(PyExc_Exception)) vx::add_note(e, "in weight_sub_params");
        throw;
    }
    // The bound method keeps a reference to the calculator, so the calculator lives as long as the
    // returned callable.
    return calculator.attr("calculate_weight");
}
vx::Define d_setup("", "setup_weight", "weight_sub_params", &setup_weight);

}  // namespace
