// The sampler's entry: cuts the basic tables to the day window and keeps each
// label only at the event rows of its own validity.
#include "core/sampler/scan.h"
#include "ext/frame/stops.h"
#include "core/threads/pool.h"
#include "ext/frame/arrays.h"
#include "ext/frame/error_notes.h"
#include "ext/frame/build_args.h"

#include <vector>

namespace {

const char* const kKeys[] = {"recency_method", "recency_limit", "is_move_shared", "trigger_mode",
                             "min_time",       "min_move",      "date"};

py::object divide(py::handle a, py::handle b) {
    auto r = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    if (!r) throw py::error_already_set();
    return r;
}

py::object add(py::handle a, py::handle b) {
    auto r = py::reinterpret_steal<py::object>(PyNumber_Add(a.ptr(), b.ptr()));
    if (!r) throw py::error_already_set();
    return r;
}

// A table's values when they are the table's own single block of float64
// (or of int64 where `int_ok`) values: the table is a plain DataFrame and
// two calls of to_numpy() give views of the same memory (a table of several
// blocks hands out a new copy each time). The shape must be (rows, cols)
// unless rows < 0.
bool block_values(py::handle table, py::handle pd_frame, bool int_ok, py::ssize_t rows, py::ssize_t cols,
                  py::array& out, bool& is_int) {
    if (!py::type::handle_of(table).is(pd_frame)) return false;
    py::object v = table.attr("to_numpy")(), again = table.attr("to_numpy")();
    if (!py::isinstance<py::array>(v) || !py::isinstance<py::array>(again)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(v), arr2 = py::reinterpret_borrow<py::array>(again);
    if (arr.ndim() != 2 || arr.data() != arr2.data()) return false;
    is_int = arr.dtype().equal(py::dtype::of<int64_t>());
    if (!arr.dtype().equal(py::dtype::of<double>()) && !(int_ok && is_int)) return false;
    if (rows >= 0 && (arr.shape(0) != rows || arr.shape(1) != cols)) return false;
    for (int k = 0; k < 2; ++k)
        if (arr.strides(k) % 8 != 0) return false;
    out = arr;
    return true;
}

// 0 + the feature tables, one after the other. Where the first table is a
// plain float64 DataFrame and every other one a plain float64 or int64
// DataFrame with its rows and columns, the sum is taken symbol by symbol on
// the core's thread pool in the same order of additions (the result has the
// first table's rows and columns, as the table arithmetic gives); otherwise
// by the table arithmetic itself.
py::object feature_total(py::handle features_map, const py::list& feature_cols) {
    const py::ssize_t k = py::len(feature_cols);
    if (k > 0) {
        py::object pd_frame = vx::lib("pd").attr("DataFrame");
        py::object first = features_map[feature_cols[0]];
        std::vector<py::array> arrays(static_cast<std::size_t>(k));
        std::vector<bool> ints(static_cast<std::size_t>(k));
        bool is_int = false;
        bool fast = block_values(first, pd_frame, false, -1, -1, arrays[0], is_int);
        py::object index = first.attr("index"), columns = first.attr("columns");
        const py::ssize_t n = fast ? arrays[0].shape(0) : 0, m = fast ? arrays[0].shape(1) : 0;
        for (py::ssize_t c = 1; c < k && fast; ++c) {
            py::object t = features_map[feature_cols[c]];
            fast = block_values(t, pd_frame, true, n, m, arrays[c], is_int) &&
                   vx::truth(t.attr("index").attr("equals")(index)) &&
                   vx::truth(t.attr("columns").attr("equals")(columns));
            ints[c] = is_int;
        }
        if (fast) {
            auto total = vx::new_f64_matrix(n, m);
            double* out = total.mutable_data();
            {
                py::gil_scoped_release nogil;
                vx::core::threads::parallel_for(m, [&](std::ptrdiff_t j) {
                    std::vector<vx::core::sampler::SumTerm> terms(static_cast<std::size_t>(k));
                    for (py::ssize_t c = 0; c < k; ++c) {
                        const py::array& a = arrays[c];
                        terms[c] = {static_cast<const char*>(a.data()) + j * a.strides(1), a.strides(0) / 8, ints[c]};
                    }
                    vx::core::sampler::ordered_sum(terms.data(), terms.size(), n, out + j * n);
                });
            }
            return vx::lib("pd").attr("DataFrame")(total, py::arg("index") = index, py::arg("columns") = columns,
                                                   py::arg("copy") = false);
        }
    }
    py::object sum = py::int_(0);
    for (py::handle col : feature_cols) sum = add(sum, features_map[col]);
    return sum;
}

py::object sample_data(vx::Args a) {
    py::object features_map = py::reinterpret_borrow<py::object>(a[0]);
    py::handle params = a[1];
    py::object dti = vx::constant("DUMP_TIME_INTERVAL");
    py::object basic = vx::unit("_tools", "Constants").attr("get_basic_features")();
    std::vector<py::object> p;
    vx::reading(params, "sampler_params_dict", [&] {
        for (const char* k : kKeys) p.push_back(params[py::str(k)]);
    });
    vx::sampler::check_thresholds(p[4], p[5]);

    py::object pd = vx::lib("pd"), np = vx::lib("np");
    py::object day = pd.attr("to_datetime")(p[6]);
    py::object start_time = day.attr("__add__")(pd.attr("Timedelta")(dti, py::arg("unit") = "s")).attr("value");
    py::object end_time = day.attr("__add__")(pd.attr("Timedelta")("1d")).attr("value");

    for (py::handle key : basic) {
        py::object table = features_map[key];
        py::object ts = np.attr("asarray")(table.attr("index"), py::arg("dtype") = "int64");
        py::object keep = ts.attr("__ge__")(start_time).attr("__and__")(ts.attr("__le__")(end_time));
        features_map[key] = table.attr("loc")[keep];
    }
    py::object price = features_map[py::str("price")];

    py::object weights = vx::unit("_tools", "calculate_date_weight")(p[0], p[1]);
    py::object weight_date = weights[p[6]];
    py::object min_time = divide(p[4], weight_date), min_move = divide(p[5], weight_date);

    py::object required = vx::unit("_tools", "get_required_cols");
    py::object keys = py::list(features_map.attr("keys")());
    py::list feature_cols = required(keys, "feature"), ret_cols = required(keys, "label");
    py::object scan = vx::unit("_sampler", "sample_valid_data");

    // The features' part of the aligned sum is the same for every label.
    vx::stop_point();
    py::object feature_sum = feature_total(features_map, feature_cols);
    py::object index = price.attr("index"), columns = price.attr("columns");
    for (py::handle ret_col : ret_cols) {
        vx::stop_point();
        if (py::len(feature_cols) == 0) {
            features_map[ret_col] = pd.attr("DataFrame")(np.attr("nan"), py::arg("index") = index,
                                                         py::arg("columns") = columns);
            continue;
        }
        py::object label = features_map[ret_col];
        py::object total = add(feature_sum, label);
        py::object aligned = total.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
        py::object is_valid = np.attr("isfinite")(aligned.attr("to_numpy")(py::arg("dtype") = "float64"));
        py::object mask = scan(price, is_valid, p[2], p[3], min_time, min_move);
        mask = mask.attr("reindex")(py::arg("index") = label.attr("index"), py::arg("columns") = label.attr("columns"),
                                    py::arg("fill_value") = false);
        features_map[ret_col] = label.attr("where")(mask);
    }
    return features_map;
}
vx::Define d_sample("", "sample_data", "features_map, sampler_params_dict", &sample_data);

}  // namespace
