// The label of one horizon: raw returns to the target times of each
// sub-horizon, data-insufficiency records, the cut at the day's end, the
// adjustment, the decay weights and their weighted mean.
#include "core/labels/returns.h"
#include "ext/frame/stops.h"
#include "ext/label/tables.h"
#include "ext/label/settings.h"
#include "ext/frame/error_notes.h"

#include <cmath>

namespace {

using namespace vx::label;
using vx::truth;

// The host's binary operators (a + b, a * b, a / b).
py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle x, py::handle y) {
    // The number API returns a new reference, hence steal. A null result means the operator raised
    // and its error is already set.
    auto r = py::reinterpret_steal<py::object>(op(x.ptr(), y.ptr()));
    if (!r) throw py::error_already_set();
    return r;
}

// Three-argument PyNumber_Power with None as the modulus is plain x ** y, wrapped to fit binary's
// two-argument signature.
PyObject* power(PyObject* x, PyObject* y) { return PyNumber_Power(x, y, Py_None); }

// Builds one sub-horizon's raw returns. calculate_target_time supplies the targets, validity,
// issue flags and compressor. Log price, funding and horizon clock are aligned to target_time. For
// each column, the row of each target time is found through RowIndex. From that row come the
// log-price change and the funding, horizon and duration measures. The change then goes through
// the compressor and the validity mask. The tuple's order is raw_ret, funding_ret, horizon,
// duration, is_issue, which calculate_return unpacks by position.
py::object calculate_raw_return(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2];
    std::vector<py::object> r = unpack(self.attr("calculate_target_time")(prepared, pred_horizon), 4);
    py::object target_time = r[0], is_valid = r[1], is_issue = r[2], compressor = r[3];
    py::object log_price = align_like(target_time, prepared.attr("log_price"));
    py::object funding = align_like(target_time, prepared.attr("funding"));
    py::object horizon_cs = align_like(target_time, prepared.attr("horizon_cs"));
    Array<int64_t> target = values<int64_t>(target_time, "target_time");
    Array<int64_t> ts = index_times(target_time);
    Array<double> lp = values<double>(log_price, "log_price");
    Array<double> fu = values<double>(funding, "funding");
    Array<double> cs = values<double>(horizon_cs, "horizon_cs");
    Array<uint8_t> valid = values<uint8_t>(is_valid, "is_valid");
    const py::ssize_t n = target.shape(0), m = target.shape(1);
    if (valid.shape(0) != n || valid.shape(1) != m) vx::raise_value_error("only support is_valid of the shape of target_time");
    lc::RowIndex idx(ts.data(), n);
    auto change = new_array<double>(n, m);
    auto funding_ret = new_array<double>(n, m), horizon = new_array<double>(n, m), duration = new_array<double>(n, m);
    // by_column gives column j the row positions of its target times, looked up in idx; rows[0]
    // belongs to the single target table passed.
    by_column(idx, {Array<int64_t>(target)}, m, [&](py::ssize_t j, const std::ptrdiff_t* const* rows) {
        lc::change_to_target(column(lp, j), rows[0], n, column_out(change, j));
        lc::target_measures(ts.data(), column(target, j), rows[0], column(fu, j), column(cs, j), column(valid, j), n,
                            column_out(funding_ret, j), column_out(horizon, j), column_out(duration, j));
    });
    py::object changed = frame_like(target_time, change);
    py::object compressed = compressor(changed);
    // the identity hands back our own table, which can take the mask in place
    const bool own = compressed.is(changed);
    // When the compressor is the identity, cx and raw_ret both use change's own buffer, so the
    // mask reads and writes the same storage and no new array is made.
    Array<double> cx = own ? Array<double>(change) : values<double>(align_like(target_time, compressed), "raw returns");
    auto raw_ret = own ? change : new_array<double>(n, m);
    {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            lc::mask_invalid(column(cx, j), column(valid, j), n, column_out(raw_ret, j));
        });
    }
    return py::make_tuple(frame_like(target_time, raw_ret), frame_like(target_time, funding_ret),
                          frame_like(target_time, horizon), frame_like(target_time, duration), is_issue);
}

// Cuts the four tables (a[2] to a[5]) up to end_time with .loc, which includes a row stamped
// exactly at end_time, and returns them in the order given.
py::object slice_to_end_time(vx::Args a) {
    py::slice upto(py::none(), a[1].attr("end_time"), py::none());
    py::list out;
    for (int i = 2; i < 6; ++i) out.append(a[i].attr("loc")[upto]);
    return py::tuple(out);
}

// For the duration rule the result is duration / sub-horizon, with no funding or horizon
// adjustment and no neutralization; a duration of 30 at sub-horizon 60 gives 0.5. Every other rule
// runs adjust_return on each column with the three flags and the sub-horizon, then passes the
// table to _tools' cross-sectional neutralization with neutralization_method. The flag attributes
// are read before the duration test, so they must exist either way.
py::object adjust_raw_return(vx::Args a) {
    py::handle self = a[0], prepared = a[1], pred_horizon = a[2];
    py::handle raw_ret = a[3], funding_ret = a[4], horizon = a[5], duration = a[6];
    lc::Adjustment adj;
    adj.funding_adjusting = truth(self.attr("is_funding_adjusting"));
    adj.horizon_adjusting = truth(self.attr("is_horizon_adjusting"));
    adj.discrete = truth(self.attr("is_discrete"));
    py::object method = self.attr("neutralization_method");
    if (equals(prepared.attr("return_type"), "duration")) return binary(PyNumber_TrueDivide, duration, pred_horizon);
    adj.sub_horizon = as_double(pred_horizon);
    Array<double> raw = values<double>(raw_ret, "raw_ret");
    Array<double> fr = values<double>(align_like(raw_ret, funding_ret), "funding_ret");
    Array<double> hz = values<double>(align_like(raw_ret, horizon), "horizon");
    const py::ssize_t n = raw.shape(0), m = raw.shape(1);
    auto out = new_array<double>(n, m);
    {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            lc::adjust_return(column(raw, j), column(fr, j), column(hz, j), n, adj, column_out(out, j));
        });
    }
    return vx::unit("_tools", "calculate_cross_sectional_neutralization")(frame_like(raw_ret, out), method);
}

// With a truthy half_life, each weight is 2 ** (-duration / half_life): a duration of 10 with a
// half_life of 10 gives 0.5, and a duration of 0 gives 1. A falsy half_life gives weight 1 at
// every cell.
py::object calculate_weight(vx::Args a) {
    py::handle self = a[0], duration = a[1];
    py::object half_life = self.attr("half_life");
    check_half_life(half_life);
    py::object np = vx::lib("np");
    if (truth(half_life)) {
        auto neg = py::reinterpret_steal<py::object>(PyNumber_Negative(duration.ptr()));
        if (!neg) throw py::error_already_set();
        return binary(power, py::int_(2), binary(PyNumber_TrueDivide, neg, half_life));
    }
    // one read-only 1 seen at every cell
    py::object ones = np.attr("broadcast_to")(np.attr("int64")(1), duration.attr("shape"));
    // copy=False lets the frame keep the broadcast view. Its strides of 0 divide evenly by the
    // item size, so raw_values accepts it as an int64 table and weighted_mean reads the same 1 on
    // every row.
    return vx::lib("pd").attr("DataFrame")(ones, py::arg("index") = duration.attr("index"),
                                           py::arg("columns") = duration.attr("columns"), py::arg("copy") = false);
}

// For each symbol whose is_issue column has any true cell, appends [(2, pred_horizon,
// sub_horizon), message] to data_issues[symbol], creating the list on the symbol's first issue.
// data_issues is changed in place and also returned.
py::object record_data_issues(vx::Args a) {
    py::handle data_issues = a[1], pred_horizon = a[2], sub_horizon = a[3], is_issue = a[4];
    py::object any = is_issue.attr("any")();
    py::object message = py::str("DataInsufficientWarning: Target time exceeds current samples for (pred_horizon=" +
                                 vx::str(pred_horizon) + ", sub_horizon=" + vx::str(sub_horizon) + ")");
    for (py::handle symbol : is_issue.attr("columns")) {
        if (!truth(any[symbol])) continue;
        if (!truth(data_issues.attr("__contains__")(symbol))) data_issues[symbol] = py::list();
        py::list record;
        record.append(py::make_tuple(2, pred_horizon, sub_horizon));
        record.append(message);
        data_issues[symbol].attr("append")(record);
    }
    return py::reinterpret_borrow<py::object>(data_issues);
}

// n evenly spaced multipliers from the first to the last limit, times the
// horizon, rounded half to even.
py::list sub_horizons(py::handle n_multi, py::handle multi_limits, py::handle pred_horizon) {
    py::object np = vx::lib("np");
    py::object limits = vx::by_position(multi_limits);
    py::object grid = np.attr("linspace")(limits[py::int_(0)], limits[py::int_(1)],
                                          py::int_(vx::whole_arg(n_multi, "n_multi")));
    py::object scaled = np.attr("round")(grid.attr("__mul__")(pred_horizon)).attr("astype")(np.attr("int64"));
    py::list out;
    for (py::handle v : scaled) out.append(py::int_(as_index(v)));
    return out;
}

// A table's values as they are (any strides), when they are float64 or int64.
struct Raw {
    py::array arr;
    bool is_float;
    template <class T>
    lc::Col<T> col(py::ssize_t j) const {
        // Byte strides become element strides by division, which is exact because raw_values
        // refused any stride that is not a multiple of the item size.
        const auto* p = static_cast<const T*>(arr.data()) + j * (arr.strides(1) / static_cast<py::ssize_t>(sizeof(T)));
        return {p, arr.strides(0) / static_cast<py::ssize_t>(sizeof(T))};
    }
};

// Returns false, leaving out untouched, for a result that is not an ndarray, not two-dimensional,
// not float64 or int64, or strided unevenly. The caller then takes the table-arithmetic path.
bool raw_values(py::handle df, Raw& out) {
    py::object v = df.attr("to_numpy")();
    if (!py::isinstance<py::array>(v)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(v);
    if (arr.ndim() != 2) return false;
    const bool f = arr.dtype().equal(py::dtype::of<double>()), i = arr.dtype().equal(py::dtype::of<int64_t>());
    if (!f && !i) return false;
    for (int k = 0; k < 2; ++k)
        if (arr.strides(k) % static_cast<py::ssize_t>(arr.itemsize()) != 0) return false;
    out = {arr, f};
    return true;
}

// (sum of ret * weight) / (sum of weight), starting both sums from 0: in one
// pass when every table has the rows and columns of the first and float64 or
// int64 values, else through the table arithmetic.
py::object weighted_mean(const std::vector<py::object>& rets, const std::vector<py::object>& weights) {
    // The fast path needs every table to match rets[0] in index, columns and shape, float64
    // returns, and float64 or int64 weights. One mismatch sends all tables through the host
    // arithmetic, which aligns by label. An empty list fails here and ends in 0 / 0 there.
    bool fast = !rets.empty();
    std::vector<Raw> r(rets.size()), w(weights.size());
    for (std::size_t k = 0; k < rets.size() && fast; ++k) {
        for (py::handle t : {rets[k], weights[k]})
            fast = fast && truth(t.attr("index").attr("equals")(rets[0].attr("index"))) &&
                   truth(t.attr("columns").attr("equals")(rets[0].attr("columns")));
        fast = fast && raw_values(rets[k], r[k]) && r[k].is_float && raw_values(weights[k], w[k]) &&
               r[k].arr.shape(0) == r[0].arr.shape(0) && r[k].arr.shape(1) == r[0].arr.shape(1) &&
               w[k].arr.shape(0) == r[0].arr.shape(0) && w[k].arr.shape(1) == r[0].arr.shape(1);
    }
    if (!fast) {
        py::object total = py::int_(0), wsum = py::int_(0);
        for (std::size_t k = 0; k < rets.size(); ++k) {
            total = binary(PyNumber_Add, total, binary(PyNumber_Multiply, rets[k], weights[k]));
            wsum = binary(PyNumber_Add, wsum, weights[k]);
        }
        return binary(PyNumber_TrueDivide, total, wsum);
    }
    const py::ssize_t n = r[0].arr.shape(0), m = r[0].arr.shape(1);
    auto num = new_array<double>(n, m);
    {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            // The k == 0 flag marks the first table, whose pass starts both the numerator in out
            // and the denominator in den.
            thread_local std::vector<double> den;  // this thread's scratch, kept from column to column
            den.resize(static_cast<std::size_t>(n));
            double* out = column_out(num, j);
            for (std::size_t k = 0; k < r.size(); ++k) {
                if (w[k].is_float)
                    lc::accumulate_weighted(r[k].col<double>(j), w[k].col<double>(j), n, k == 0, out, den.data());
                else
                    lc::accumulate_weighted(r[k].col<double>(j), w[k].col<int64_t>(j), n, k == 0, out, den.data());
            }
            // A cell whose weights sum to 0 gives inf or NaN under floating division, with no
            // exception.
            for (py::ssize_t i = 0; i < n; ++i) out[i] = out[i] / den[i];
        });
    }
    return frame_like(rets[0], num);
}

// Averages one prediction horizon over its sub-horizons. The settings are checked first, and
// update_horizon_limits runs once. Each sub-horizon then goes, in order, through raw return, issue
// recording, the cut at end_time, adjustment, and a weight from the cut duration. The weighted
// mean is stored in features_map under "ret-" and the horizon, so 60 gives "ret-60". Both
// containers are returned.
py::object calculate_return(vx::Args a) {
    py::handle self = a[0], features_map = a[1], prepared = a[3], pred_horizon = a[4];
    py::object data_issues = py::reinterpret_borrow<py::object>(a[2]);
    py::object n_multi = self.attr("n_multi");
    py::object multi_limits = self.attr("multi_limits");
    // before any target is searched, under every return rule
    check_direction(self.attr("direction"));
    dedup_rule(self.attr("deduplication_method"));
    self.attr("update_horizon_limits")(prepared);
    check_sub_horizons(n_multi, multi_limits);
    std::vector<py::object> sub_rets, sub_weights;
    py::list subs;
    try {
        subs = sub_horizons(n_multi, multi_limits, pred_horizon);
        if (subs.empty()) binary(PyNumber_TrueDivide, py::int_(0), py::int_(0));
    } catch (py::error_already_set& e) {
        // no sub-horizon leaves nothing to average: the division by zero (or
        // the grid's refusal of a negative count) says so in its own words
        if (e.matches(PyExc_ZeroDivisionError) || e.matches(PyExc_ValueError)) {
            // The n_multi note is added only when n_multi compares below 1. A comparison that
            // itself raised is cleared, so the original error is rethrown with nothing added.
            const int below = PyObject_RichCompareBool(n_multi.ptr(), py::int_(1).ptr(), Py_LT);
            if (below < 0) PyErr_Clear();
            if (below == 1) vx::add_note(e, "n_multi must be at least 1, got " + vx::repr(n_multi));
        }
        throw;
    }
    for (py::handle sub : subs) {
        // Checked before each sub-horizon, so a stop request ends the loop between sub-horizons
        // rather than inside one.
        vx::stop_point();
        std::vector<py::object> r = unpack(self.attr("calculate_raw_return")(prepared, sub), 5);
        // data_issues is rebound to what record_data_issues returns, so the next sub-horizon adds
        // to that object.
        data_issues = self.attr("record_data_issues")(data_issues, pred_horizon, sub, r[4]);
        std::vector<py::object> s = unpack(self.attr("slice_to_end_time")(prepared, r[0], r[1], r[2], r[3]), 4);
        sub_rets.push_back(self.attr("adjust_raw_return")(prepared, sub, s[0], s[1], s[2], s[3]));
        sub_weights.push_back(self.attr("calculate_weight")(s[3]));
    }
    features_map[py::str("ret-" + vx::str(pred_horizon))] = weighted_mean(sub_rets, sub_weights);
    return py::make_tuple(features_map, data_issues);
}

vx::Define d1("ReturnCalculator", "calculate_raw_return", "self, prepared_data, pred_horizon", &calculate_raw_return);
vx::Define d2("ReturnCalculator", "slice_to_end_time", "self, prepared_data, raw_ret, funding_ret, horizon, duration",
              &slice_to_end_time);
vx::Define d3("ReturnCalculator", "adjust_raw_return",
              "self, prepared_data, pred_horizon, raw_ret, funding_ret, horizon, duration", &adjust_raw_return);
vx::Define d4("ReturnCalculator", "calculate_weight", "self, duration", &calculate_weight);
vx::Define d5("ReturnCalculator", "record_data_issues", "self, data_issues, pred_horizon, sub_horizon, is_issue",
              &record_data_issues);
vx::Define d6("ReturnCalculator", "calculate_return", "self, features_map, data_issues, prepared_data, pred_horizon",
              &calculate_return);

}  // namespace
