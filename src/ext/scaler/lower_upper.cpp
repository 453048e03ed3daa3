// The lower/upper scalers: per-column limits (fixed or quantiles, shared or
// per symbol) from the training rows, and clipping or tanh squashing by them.
#include "ext/frame/api.h"

#include "core/losses/limits.h"

#include <pybind11/numpy.h>

#include <string>

namespace {

namespace vl = vcore::losses;
using vx::truth;

// A series as a one-column table named after it; a table as it is.
py::object as_table(py::handle data) {
    if (py::isinstance(data, vx::lib("pd").attr("Series"))) return data.attr("to_frame")();
    return py::reinterpret_borrow<py::object>(data);
}

double number(py::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    // PyFloat_AsDouble also returns -1.0 for a real -1.0, so only a pending error marks a failure.
    // A non-number raises the host's TypeError here.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Per-symbol limits are keyed by the second level of the row index. A table whose index has a
// single level makes get_level_values(1) raise.
py::object row_symbols(py::handle table) { return table.attr("index").attr("get_level_values")(1); }

// The pair of limits in use (fixed limits when set, else quantile levels):
// a lower end above the upper one would clip every value to one bound, or
// turn the tanh scale round, and is refused naming the setting.
py::object init(vx::Args a) {
    vx::limits_in_use_arg(a[1], a[2]);
    // The base Scaler initialiser runs only after the limit pair has passed the check, and before
    // the three settings are stored.
    vx::unit("_scaler", "Scaler").attr("__init__")(a[0]);
    py::setattr(a[0], "vlimits", a[1]);
    py::setattr(a[0], "qlimits", a[2]);
    py::setattr(a[0], "is_limits_shared", a[3]);
    return py::none();
}
vx::Define d_init("LowerUpperScaler", "__init__", "self, vlimits, qlimits, is_limits_shared", &init);

// Limits of every column for each row key, as row key -> {column -> float}.
py::dict fixed_limits(py::handle value, py::handle keys, py::handle columns) {
    py::dict out;
    // The value is converted once and the same float object fills every cell. For example, 0.5
    // with keys ["overall"] and columns [a, b] gives {"overall": {a: 0.5, b: 0.5}}.
    py::float_ limit(number(value));
    for (auto key : keys) {
        py::dict row;
        for (auto c : columns) row[c] = limit;
        out[key] = row;
    }
    return out;
}

py::object stats(vx::Args a) {
    py::handle self = a[0];
    py::object table = as_table(a[1]);
    py::object columns = table.attr("columns");
    bool shared = truth(self.attr("is_limits_shared"));
    py::object vlimits = vx::held_list(self.attr("vlimits"));
    py::dict out;
    // Fixed limits take precedence. qlimits is read only when vlimits is empty or false. Index 0
    // holds the lower end and index 1 the upper.
    if (truth(vlimits)) {
        py::list keys;
        if (shared) keys.append(py::str("overall"));
        else keys = py::list(row_symbols(table).attr("unique")().attr("sort_values")());
        out["lower"] = fixed_limits(vlimits[py::int_(0)], keys, columns);
        out["upper"] = fixed_limits(vlimits[py::int_(1)], keys, columns);
        return std::move(out);
    }
    py::object qlimits = vx::held_list(self.attr("qlimits"));
    if (!truth(qlimits)) throw py::value_error("only support vlimits or qlimits for the scaler limits");
    const char* sides[2] = {"lower", "upper"};
    // With "lower" for the lower quantile and "higher" for the upper one, each limit is an
    // observed value and the band leans outward. For values [1, 2, 3, 4], q=0.1 sits at position
    // 0.3 and gives 1, while q=0.9 sits at position 2.7 and gives 4.
    const char* methods[2] = {"lower", "higher"};
    for (int k = 0; k < 2; ++k) {
        py::object q = qlimits[py::int_(k)];
        if (shared) {
            py::dict row;
            // A quantile over all rows gives column -> value. It is wrapped under "overall" so it
            // takes the same row key -> column -> float shape as the fixed limits.
            row["overall"] = table.attr("quantile")(q, py::arg("interpolation") = methods[k]).attr("to_dict")();
            out[sides[k]] = row;
        } else {
            py::object per_symbol = table.attr("groupby")(py::arg("level") = 1, py::arg("sort") = true)
                                        .attr("quantile")(q, py::arg("interpolation") = methods[k]);
            // The sorted groupby gives a symbol x column table. orient="index" turns it into
            // {symbol: {column: value}}.
            out[sides[k]] = per_symbol.attr("to_dict")(py::arg("orient") = "index");
        }
    }
    return std::move(out);
}
vx::Define d_stats("LowerUpperScaler", "calculate_scaler_stats_dict", "self, data", &stats);

// The limit tables of a record (row key x column) and each data row's row in them.
struct Limits {
    // The tables hold one row per row key and one column per data column. codes holds, for each
    // data row, its row number in those tables.
    py::array_t<double> lower, upper;
    py::array_t<std::int64_t> codes;
};

py::array_t<double> limit_table(py::handle side, py::object& keys) {
    py::object pd = vx::lib("pd");
    py::object table = pd.attr("DataFrame").attr("from_dict")(side, py::arg("orient") = "index");
    // The row keys are handed back through the reference argument so the caller can compare both
    // sides and look symbols up.
    keys = table.attr("index");
    return table.attr("to_numpy")(py::arg("dtype") = "float64");
}

Limits limits(py::handle record, py::handle table) {
    py::object lower_keys, upper_keys;
    Limits out;
    out.lower = limit_table(record[py::str("lower")], lower_keys);
    out.upper = limit_table(record[py::str("upper")], upper_keys);
    py::ssize_t columns = py::len(table.attr("columns"));
    // Only the number of columns is compared, not their names, so data columns meet limit columns
    // by position. Both sides must list the same row keys in the same order, because one codes
    // array indexes both tables.
    if (out.lower.shape(1) != columns || out.upper.shape(1) != columns || !truth(lower_keys.attr("equals")(upper_keys)))
        vx::raise_value_error("only support data with the columns of the scaler limits");
    py::object symbols = row_symbols(table);
    // get_indexer gives -1 for a symbol that is not a row key. The next two lines turn every such
    // symbol into one KeyError that lists each symbol once.
    out.codes = lower_keys.attr("get_indexer")(symbols).attr("astype")("int64");
    py::object missing = symbols.attr("__getitem__")(out.codes.attr("__lt__")(0));
    if (py::len(missing) > 0) vx::raise_key_error(missing.attr("unique")().attr("tolist")());
    return out;
}

py::object prepare(vx::Args a) {
    py::object table = as_table(a[1]);
    Limits l = limits(a[0], table);
    // take along axis 0 repeats each key's row once per data row, so both arrays come out with
    // exactly the data's shape.
    return py::make_tuple(l.lower.attr("take")(l.codes, py::arg("axis") = 0),
                          l.upper.attr("take")(l.codes, py::arg("axis") = 0));
}
vx::Define d_prepare("LowerUpperScaler", "prepare_lower_and_upper", "scaler_stats_dict, data", &prepare);

vl::Matrix matrix(const py::array_t<double>& a) {
    // numpy strides are in bytes. Dividing by 8, the size of a double, gives element strides, so
    // C-order and Fortran-order arrays both read correctly.
    return {a.data(), a.shape(0), a.shape(1), a.strides(0) / 8, a.strides(1) / 8};
}

// Scales one part; a table comes back as a table and a series as a series.
py::object apply(vl::LimitTransform kind, py::handle self, py::handle record, py::handle data, double inner,
                 double outer) {
    py::object np = vx::lib("np"), pd = vx::lib("pd");
    bool series = py::isinstance(data, pd.attr("Series"));
    py::object table = as_table(data);
    py::array_t<double> values = np.attr("asarray")(table.attr("to_numpy")(py::arg("dtype") = "float64"),
                                                    py::arg("dtype") = "float64");
    Limits l;
    const std::int64_t* codes = nullptr;
    // An override of the static limits hook is honoured with its full arrays.
    py::object own = vx::unit("_scaler", "LowerUpperScaler").attr("prepare_lower_and_upper");
    py::object hook = self.attr("prepare_lower_and_upper");
    // The hook is registered without self, so reading it through the instance gives the class's
    // own function unless a subclass replaces it. The default path passes the compact key tables
    // plus per-row codes to the kernel. With an override, codes stays null and the returned arrays
    // must already match the data's shape.
    if (hook.is(own)) {
        l = limits(record, table);
        codes = l.codes.data();
    } else {
        py::tuple full = hook(record, table);
        l.lower = np.attr("asarray")(full[0], py::arg("dtype") = "float64");
        l.upper = np.attr("asarray")(full[1], py::arg("dtype") = "float64");
        if (l.lower.ndim() != 2 || l.upper.ndim() != 2 || l.lower.shape(0) != values.shape(0) ||
            l.upper.shape(0) != values.shape(0) || l.lower.shape(1) != values.shape(1) ||
            l.upper.shape(1) != values.shape(1))
            vx::raise_value_error("only support limits of the data's shape");
    }
    const py::ssize_t n = values.shape(0), c = values.shape(1);
    // The output is column-major, with n rows and c columns, and is filled entirely by the kernel.
    py::array_t<double, py::array::f_style> out({n, c});
    double* o = out.mutable_data();
    {
        // The GIL is released around the kernel. The arrays it reads are held by locals in this
        // frame, so their buffers outlive the call.
        py::gil_scoped_release nogil;
        vl::apply_limits(kind, matrix(values), codes, matrix(l.lower), matrix(l.upper), inner, outer, o);
    }
    py::object index = table.attr("index");
    if (series)
        return pd.attr("Series")(out.attr("__getitem__")(py::make_tuple(py::slice(0, n, 1), 0)), py::arg("index") = index,
                                 py::arg("name") = data.attr("name"), py::arg("copy") = false);
    return pd.attr("DataFrame")(out, py::arg("index") = index, py::arg("columns") = table.attr("columns"),
                                py::arg("copy") = false);
}

py::object clip_init(vx::Args a) {
    vx::unit("_scaler", "LowerUpperScaler").attr("__init__")(a[0], a[1], a[2], a[3]);
    return py::none();
}
vx::Define d_clip_init("ClipScaler", "__init__", "self, vlimits, qlimits, is_limits_shared", &clip_init);

// Clipping takes no scales, so both scale arguments are passed as 0.0.
py::object clip(vx::Args a) { return apply(vl::LimitTransform::clip, a[0], a[1], a[2], 0.0, 0.0); }
vx::Define d_clip("ClipScaler", "transform_data", "self, scaler_stats_dict, data", &clip);

py::object tanh_init(vx::Args a) {
    vx::unit("_scaler", "LowerUpperScaler").attr("__init__")(a[0], a[1], a[2], a[3]);
    // The scales are stored as given and converted only at transform time, so a non-number fails
    // on the first transform rather than at construction.
    py::setattr(a[0], "inner_scale", a[4]);
    py::setattr(a[0], "outer_scale", a[5]);
    return py::none();
}
vx::Define d_tanh_init("TanhScaler", "__init__", "self, vlimits, qlimits, is_limits_shared, inner_scale, outer_scale",
                       &tanh_init);

py::object squash(vx::Args a) {
    double inner = number(a[0].attr("inner_scale")), outer = number(a[0].attr("outer_scale"));
    return apply(vl::LimitTransform::tanh, a[0], a[1], a[2], inner, outer);
}
vx::Define d_tanh("TanhScaler", "transform_data", "self, scaler_stats_dict, data", &squash);

}  // namespace
