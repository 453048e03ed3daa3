// The sampler's entry: cuts the basic tables to the day window and keeps each
// label only at the event rows of its own validity.
#include "ext/frame/api.h"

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

py::object sample_data(vx::Args a) {
    py::object features_map = py::reinterpret_borrow<py::object>(a[0]);
    py::handle params = a[1];
    py::object dti = vx::constant("DUMP_TIME_INTERVAL");
    py::object basic = vx::unit("_tools", "Constants").attr("get_basic_features")();
    std::vector<py::object> p;
    for (const char* k : kKeys) p.push_back(params[py::str(k)]);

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
    py::object feature_sum = py::int_(0);
    for (py::handle col : feature_cols) feature_sum = add(feature_sum, features_map[col]);
    py::object index = price.attr("index"), columns = price.attr("columns");
    for (py::handle ret_col : ret_cols) {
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
