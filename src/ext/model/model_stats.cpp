// Descriptive statistics, per-symbol slices and scores of the model run.
#include "ext/model/model_stats.h"

#include "core/model/describe.h"

#include <pybind11/numpy.h>

#include <cmath>

namespace vx::model {

namespace {
// NaN maps to None, so a missing statistic reads as null rather than as a float NaN.
py::object none_if_nan(double v) { return std::isnan(v) ? py::none() : py::object(py::float_(v)); }

// Reads one record laid out as count, mean, std, min, then one value per fraction in layout.qs,
// then max, skew and kurt. With qs {0.25, 0.5, 0.75}, the quantiles sit at row[4..6], max at
// row[7], skew at row[8] and kurt at row[9]. Count is the only entry kept as a float without the
// NaN-to-None mapping. The percentile keys come from layout.labels, so labels and qs must be in
// the same order.
py::dict record_of(const double* row, const StatsLayout& layout) {
    py::dict d;
    const std::size_t nq = layout.qs.size();
    d["count"] = py::float_(row[0]);
    d["mean"] = none_if_nan(row[1]);
    d["std"] = none_if_nan(row[2]);
    d["min"] = none_if_nan(row[3]);
    for (std::size_t k = 0; k < nq; ++k) d[layout.labels[k]] = none_if_nan(row[4 + k]);
    d["max"] = none_if_nan(row[4 + nq]);
    d["skew"] = none_if_nan(row[5 + nq]);
    d["kurt"] = none_if_nan(row[6 + nq]);
    return d;
}

}  // namespace

// Describing an empty float series yields count, mean, std, min, the percentile labels and max.
// The loop starts at 4 and stops one short of the end, so it keeps only the percentile labels. The
// fractions get 0.5 added when absent and then go through np.unique, which sorts and deduplicates
// them in the same way describe orders its labels. For example, [0.9, 0.1] gives labels ["10%",
// "50%", "90%"] and qs [0.1, 0.5, 0.9].
StatsLayout stats_layout(py::handle stats_percentiles) {
    py::object pd = lib("pd"), np = lib("np");
    // The library's own describe validates the list (range, duplicates) and names the keys.
    py::object empty = pd.attr("Series")(py::list(), py::arg("dtype") = "float64");
    py::list index = empty.attr("describe")(py::arg("percentiles") = stats_percentiles).attr("index").attr("tolist")();
    StatsLayout layout;
    for (py::ssize_t i = 4; i + 1 < py::len(index); ++i) layout.labels.append(index[i]);
    py::list ps(py::reinterpret_borrow<py::object>(stats_percentiles));
    if (!ps.contains(py::float_(0.5))) ps.append(py::float_(0.5));
    py::array_t<double> unique = np.attr("unique")(np.attr("asarray")(ps, py::arg("dtype") = "float64"));
    for (py::ssize_t i = 0; i < unique.shape(0); ++i) layout.qs.push_back(unique.at(i));
    return layout;
}

// Looks up index level 1 against the symbol list. With symbols ["a", "b"] and a level of ["b",
// "c", "a"], the codes are [1, -1, 0].
std::vector<std::int64_t> symbol_codes(py::handle index, py::handle symbols) {
    py::object pd = lib("pd"), np = lib("np");
    py::object level = index.attr("get_level_values")(1);
    py::object codes = pd.attr("Index")(symbols, py::arg("dtype") = "object").attr("get_indexer")(level);
    py::array_t<std::int64_t> arr = np.attr("asarray")(codes, py::arg("dtype") = "int64");
    return std::vector<std::int64_t>(arr.data(), arr.data() + arr.shape(0));
}

// Builds a flat array of row indices per group, with offsets[g] marking where group g starts in
// rows, then has the numeric core describe every column per group. Each row appears in group 0,
// and at most once more in its symbol's group, so rows needs no more than 2n entries. A code must
// be below n_symbols, since it indexes offsets directly.
std::vector<std::vector<py::dict>> describe_groups(py::handle data, const std::vector<std::int64_t>& codes,
                                                   std::size_t n_symbols, const StatsLayout& layout) {
    py::object np = lib("np");
    py::object values = data.attr("to_numpy")(py::arg("dtype") = "float64");
    if (py::len(values.attr("shape")) == 1) values = values.attr("reshape")(-1, 1);
    // Column-major, so each column is contiguous.
    py::array_t<double, py::array::f_style | py::array::forcecast> arr = np.attr("asfortranarray")(values);
    const std::size_t n = static_cast<std::size_t>(arr.shape(0)), m = static_cast<std::size_t>(arr.shape(1));
    // Each row needs a code; a -1 code still counts the row in group 0.
    if (codes.size() != n) raise_value_error("only support symbol codes for every row");
    // Group 0: every row; group 1 + s: the rows of symbol s, in row order.
    const std::size_t groups = n_symbols + 1;
    std::vector<std::int64_t> offsets(groups + 1, 0), rows(n + n);
    // Counts go into offsets[code + 2], shifted by two, so that after the prefix sum offsets[g] is
    // the start of group g. For example, with n=3, codes {0, -1, 0} and one symbol, offsets go
    // [0,0,2], then [0,3,2] once group 0 holds all n rows, then [0,3,5]. Rows then become
    // [0,1,2,0,2].
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] >= 0) ++offsets[static_cast<std::size_t>(codes[i]) + 2];
    offsets[1] = static_cast<std::int64_t>(n);
    for (std::size_t g = 1; g <= groups; ++g) offsets[g] += offsets[g - 1];
    std::vector<std::int64_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        rows[fill[0]++] = static_cast<std::int64_t>(i);
        if (codes[i] >= 0) rows[fill[static_cast<std::size_t>(codes[i]) + 1]++] = static_cast<std::int64_t>(i);
    }
    const std::size_t width = vcore::model::describe_width(layout.qs.size());
    std::vector<double> out(m * groups * width);
    {
        // The core reads only the C++-owned buffers and the array kept alive by arr, so it runs
        // without the interpreter lock. The column stride n matches the Fortran-ordered layout.
        py::gil_scoped_release nogil;
        vcore::model::Groups g{rows.data(), offsets.data(), groups};
        vcore::model::describe_columns(arr.data(), 1, static_cast<std::ptrdiff_t>(n), m, g, layout.qs, out.data());
    }
    std::vector<std::vector<py::dict>> result(m);
    // The output is laid out column by column, and within each column group by group, each record
    // taking width doubles.
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t g = 0; g < groups; ++g) result[j].push_back(record_of(&out[(j * groups + g) * width], layout));
    return result;
}

// Keys of b overwrite those of a, but a key present in both keeps its first position.
py::dict merged(py::handle a, py::handle b) {
    py::dict d;
    for (auto item : py::reinterpret_borrow<py::dict>(a)) d[item.first] = item.second;
    for (auto item : py::reinterpret_borrow<py::dict>(b)) d[item.first] = item.second;
    return d;
}

}  // namespace vx::model

namespace {

// A float64 series goes through the numeric core; any other kind through the
// table library's own describe, skew and kurt.
py::object calculate_descriptive_stats(vx::Args a) {
    py::handle data = a[0];
    vx::model::StatsLayout layout = vx::model::stats_layout(a[1]);
    py::object dtype = data.attr("dtype");
    // A float64 series takes the core path with every code -1 and no symbols, so the only group is
    // "every row", which is result[0][0].
    if (vx::is_text(dtype.attr("__str__")(), "float64") && py::hasattr(data, "to_frame")) {
        std::vector<std::int64_t> codes(static_cast<std::size_t>(py::len(data)), -1);
        return vx::model::describe_groups(data, codes, 0, layout)[0][0];
    }
    // On this path, every describe entry, and skew and kurt, must cast to a double; NaN becomes
    // None, as on the core path.
    py::object described = data.attr("describe")(py::arg("percentiles") = a[1]);
    py::dict out;
    auto put = [&out](py::handle key, py::handle value) {
        double v = value.cast<double>();
        out[key] = std::isnan(v) ? py::none() : py::object(py::float_(v));
    };
    for (auto item : described.attr("items")()) put(item.cast<py::tuple>()[0], item.cast<py::tuple>()[1]);
    put(py::str("skew"), data.attr("skew")());
    put(py::str("kurt"), data.attr("kurt")());
    return std::move(out);
}
vx::Define d_stats("", "calculate_descriptive_stats", "data, stats_percentiles", &calculate_descriptive_stats);

// An empty input is returned as a copy before any level lookup. Rows are kept where index level 1
// equals the symbol. A result with one column comes back as a series, so a one-column table given
// in also returns a series.
py::object slice_symbol_data(vx::Args a) {
    py::handle data = a[0];
    if (vx::truth(data.attr("empty"))) return data.attr("copy")();
    py::object table = py::hasattr(data, "to_frame") ? data.attr("to_frame")() : py::reinterpret_borrow<py::object>(data);
    py::object mask = table.attr("index").attr("get_level_values")(1).attr("__eq__")(a[1]);
    py::object rows = table.attr("__getitem__")(mask);
    if (py::len(rows.attr("columns")) == 1) return rows.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    return rows;
}
vx::Define d_slice("", "slice_symbol_data", "data, symbol", &slice_symbol_data);

// When is_prediction is false, only corr and cos are keyed. Empty input returns those keys all set
// to None.
py::object calculate_scores(vx::Args a) {
    py::object np = vx::lib("np");
    bool prediction = vx::truth(a[4]);
    const char* names[] = {"loss", "mse", "mae", "corr", "cos"};
    py::dict scores;
    for (int i = prediction ? 0 : 3; i < 5; ++i) scores[names[i]] = py::none();
    if (py::len(a[0]) == 0) return std::move(scores);
    py::object y_true = np.attr("asarray")(a[0]);
    py::object y_pred = np.attr("asarray")(a[1]);
    // A constant or all-zero side gives NaN, without the library's warnings.
    py::object errstate = np.attr("errstate")(py::arg("all") = "ignore");
    // The error state is entered by hand, so it is left on both the normal and the exception path
    // below.
    errstate.attr("__enter__")();
    try {
        auto as_float = [](py::object v) { return py::float_(v.cast<double>()); };
        if (prediction) {
            // The loss callback receives the raw predictions and a dataset holding only the labels
            // and unit weights.
            py::object dataset = vx::lib("lgb").attr("Dataset")(
                py::none(), py::arg("label") = y_true, py::arg("weight") = np.attr("ones")(py::len(y_true)));
            scores["loss"] = as_float(a[3](a[2], dataset));
            py::object diff = y_true.attr("__sub__")(y_pred);
            scores["mse"] = as_float(np.attr("mean")(diff.attr("__pow__")(2)));
            scores["mae"] = as_float(np.attr("mean")(np.attr("abs")(diff)));
        }
        // For example, y_true [1,2] and y_pred [1,3] give a diff of [0,-1], so mse 0.5 and mae
        // 0.5, corr 1.0 and cos 7/√50 ≈ 0.99. A NaN here stays a float NaN, not None.
        scores["corr"] = as_float(np.attr("corrcoef")(y_true, y_pred)[py::make_tuple(0, 1)]);
        py::object norms = np.attr("linalg").attr("norm")(y_true).attr("__mul__")(np.attr("linalg").attr("norm")(y_pred));
        scores["cos"] = as_float(np.attr("dot")(y_true, y_pred).attr("__truediv__")(norms));
    } catch (...) {
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return std::move(scores);
}
vx::Define d_scores("", "calculate_scores", "y_true, y_pred, y_preds_raw, calculate_loss, is_prediction=True",
                    &calculate_scores);

}  // namespace
