// PYFeatureCalculator frame: the day's entry (cut, merged bars, families,
// selection), the merged-bar keys and the time family.
//
// Inside add_features the working map builds its merged-bar entries on first
// read (merged_map.h); the base-step tables are still checked up front, in the
// order the merged keys are listed, so a missing one fails at the same point
// as when every table is built.
#include "ext/feature/merged_map.h"
#include "ext/feature/tables.h"

#include <cstring>

namespace {

using namespace vx::feature;

py::object init(vx::Args a) {
    vx::unit("_feature", "FeatureCalculator").attr("__init__")(a[0], "features");
    return py::none();
}

py::object add_merged_interval_features(vx::Args a) {
    py::handle features_map = a[1];
    py::object merge_steps = py::reinterpret_borrow<py::object>(a[2]);
    py::object constants = vx::unit("_tools", "Constants");
    const int64_t dti = dump_time_interval();
    py::list exchange_markets;
    for (auto key : py::list(features_map.attr("keys")()))
        if (vx::truth(key.attr("endswith")(".price"))) exchange_markets.append(key.attr("split")(".")[py::int_(0)]);
    const bool lazy = is_merged_map(features_map);
    // bar lengths print as decimal integers: "_60s" for 6 rows of 10 seconds
    std::vector<std::string> lengths;
    for (auto step : merge_steps) lengths.push_back(std::to_string(dti * read_merge_step(step, dti)));
    const std::string base = "_" + std::to_string(dti) + "s";
    for (auto em_obj : exchange_markets) {
        const std::string em = vx::str(em_obj);
        py::object market = em_obj.attr("split")("_")[py::int_(1)];
        py::object interval_features = constants.attr("get_interval_features")(market);
        for (auto feature : interval_features) {
            py::object agg_type = constants.attr("get_agg_type")(feature);
            const std::string name = vx::str(feature);
            std::size_t k = 0;
            for (auto step : merge_steps) {
                py::object cdf = features_map[py::str(em + "." + name + base)];
                py::str df_key(em + "." + name + "_" + lengths[k] + "s");
                py::str cdf_key(em + ".c" + name + "_" + lengths[k] + "s");
                ++k;
                if (lazy) {
                    add_pending(features_map, cdf, agg_type, step, df_key, cdf_key);
                    continue;
                }
                py::object calc = vx::unit("_feature", "MergedIntervalFeatureCalculator")(agg_type, step);
                py::tuple pair = calc.attr("calculate")(cdf);
                features_map[df_key] = pair[0];
                features_map[cdf_key] = pair[1];
            }
        }
    }
    return py::reinterpret_borrow<py::object>(features_map);
}

py::object add_time_features(vx::Args a) {
    py::handle features_map = a[1];
    py::object price = features_map[py::str("price")];
    py::object np = vx::lib("np");
    py::object index = price.attr("index");
    py::object columns = price.attr("columns");
    py::object ts = np.attr("asarray")(index, py::arg("dtype") = np.attr("int64"));
    py::object days = (ts / py::float_(1e9)) / py::int_(86400);
    py::object dow = py::reinterpret_steal<py::object>(
        PyNumber_Remainder((days.attr("astype")(np.attr("int64")) + py::int_(4)).ptr(), py::int_(7).ptr()));
    if (!dow) throw py::error_already_set();
    py::object angle = (days * py::int_(2)) * np.attr("pi");
    py::object cos_v = np.attr("cos")(angle), sin_v = np.attr("sin")(angle);
    py::ssize_t n = py::len(index), ncol = py::len(columns);
    auto frame = [&](auto arr, py::object vec) {
        using T = typename std::remove_reference_t<decltype(arr)>::value_type;
        py::array_t<T> v = py::array_t<T>::ensure(vec);
        T* o = arr.mutable_data();
        const T* src = v.data();
        for (py::ssize_t j = 0; j < ncol; ++j) std::memcpy(o + j * n, src, sizeof(T) * n);
        return wrap_like(price, arr);
    };
    features_map[py::str("time|day_of_week")] =
        frame(py::array_t<int64_t, py::array::f_style>({n, ncol}), dow);
    features_map[py::str("time|time_of_day0")] = frame(vx::new_f64_matrix(n, ncol), cos_v);
    features_map[py::str("time|time_of_day1")] = frame(vx::new_f64_matrix(n, ncol), sin_v);
    return py::reinterpret_borrow<py::object>(features_map);
}

py::object add_features(vx::Args a) {
    py::handle self = a[0], features_map = a[1], features = a[2], selector = a[3];
    py::object start_time = py::reinterpret_borrow<py::object>(a[4]);
    py::object end_time = py::reinterpret_borrow<py::object>(a[5]);
    py::object basic = vx::unit("_tools", "Constants").attr("get_basic_features")();
    py::dict basic_map;
    py::object working = new_merged_map();
    py::object upto = py::reinterpret_steal<py::object>(PySlice_New(Py_None, end_time.ptr(), Py_None));
    for (auto item : features_map.attr("items")()) {
        py::object key = item[py::int_(0)], table = item[py::int_(1)];
        int r = PySequence_Contains(basic.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) basic_map[key] = table;
    }
    for (auto item : features_map.attr("items")()) {
        py::object key = item[py::int_(0)], table = item[py::int_(1)];
        if (PyDict_SetItem(working.ptr(), key.ptr(), table.attr("loc")[upto].ptr()) < 0)
            throw py::error_already_set();
    }
    py::object merge_steps = self.attr("get_merge_steps")(features);
    working = self.attr("add_merged_interval_features")(working, merge_steps);
    working = self.attr("process_features")(working, features, selector);
    py::object from = py::reinterpret_steal<py::object>(PySlice_New(start_time.ptr(), Py_None, Py_None));
    py::dict result;
    for (auto item : working.attr("items")()) result[item[py::int_(0)]] = item[py::int_(1)].attr("loc")[from];
    for (auto item : basic_map) result[item.first] = item.second;
    return result;
}

vx::Define d1("PYFeatureCalculator", "__init__", "self", &init);
vx::Define d2("PYFeatureCalculator", "add_merged_interval_features", "self, features_map, merge_steps",
              &add_merged_interval_features);
vx::Define d3("PYFeatureCalculator", "add_time_features", "self, features_map", &add_time_features);
vx::Define d4("PYFeatureCalculator", "add_features", "self, features_map, features, selector, start_time, end_time",
              &add_features);

}  // namespace
