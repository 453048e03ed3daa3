// PYFeatureCalculator frame: the day's entry (cut, merged bars, families,
// selection), the merged-bar keys and the time family.
//
// Inside add_features the working map is a dict whose merged-bar entries are
// built on first read (map[key], `key in map`, map.get(key)); the base-step
// tables are still checked up front, in the order the merged keys are listed,
// so a missing one fails at the same point as when every table is built.
#include "ext/feature/tables.h"

#include <cstring>

namespace {

using namespace vx::feature;

const char* const kPending = "_pending";

py::object pending_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("__dict__")[kPending]; }

// Builds the pair of a pending entry and files both tables in the map.
py::object build_pending(py::handle self, py::handle pending, py::handle entry, py::handle key) {
    py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
    py::object calc = vx::unit("_feature", "MergedIntervalFeatureCalculator")(e[1], e[2]);
    py::tuple pair = calc.attr("calculate")(e[0]);
    for (int i = 0; i < 2; ++i) {
        if (PyDict_SetItem(self.ptr(), e[3 + i].ptr(), pair[i].ptr()) < 0) throw py::error_already_set();
        if (PyDict_DelItem(pending.ptr(), e[3 + i].ptr()) < 0) PyErr_Clear();
    }
    PyObject* v = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        vx::raise_key_error(key);
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object lookup_pending(py::handle self, py::handle key) {
    py::object pending = pending_of(self);
    PyObject* entry = PyDict_GetItemWithError(pending.ptr(), key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return build_pending(self, pending, entry, key);
}

py::object merged_map_type() {
    static py::object* type = nullptr;
    if (type) return *type;
    py::dict ns;
    ns["__module__"] = py::str("velmora._ext");
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(
        "MergedBarMap", py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type)), ns);
    cls.attr("__missing__") = py::cpp_function(
        [](py::object self, py::object key) -> py::object {
            py::object v = lookup_pending(self, key);
            if (!v) vx::raise_key_error(key);
            return v;
        },
        py::name("__missing__"), py::is_method(cls));
    cls.attr("__contains__") = py::cpp_function(
        [](py::object self, py::object key) -> bool {
            int r = PyDict_Contains(self.ptr(), key.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) return true;
            r = PyDict_Contains(pending_of(self).ptr(), key.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        },
        py::name("__contains__"), py::is_method(cls));
    cls.attr("get") = py::cpp_function(
        [](py::object self, py::object key, py::object dflt) -> py::object {
            PyObject* v = PyDict_GetItemWithError(self.ptr(), key.ptr());
            if (v) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object built = lookup_pending(self, key);
            return built ? built : dflt;
        },
        py::name("get"), py::is_method(cls), py::arg("key"), py::arg("default") = py::none());
    type = new py::object(cls);  // kept for the life of the process
    return cls;
}

py::object new_merged_map() {
    py::object m = merged_map_type()();
    m.attr("__dict__")[kPending] = py::dict();
    return m;
}

bool is_merged_map(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), merged_map_type().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object init(vx::Args a) {
    vx::unit("_feature", "FeatureCalculator").attr("__init__")(a[0], "features");
    return py::none();
}

py::object add_merged_interval_features(vx::Args a) {
    py::handle features_map = a[1];
    py::object merge_steps = py::reinterpret_borrow<py::object>(a[2]);
    py::object constants = vx::unit("_tools", "Constants");
    py::object dti = constants.attr("DUMP_TIME_INTERVAL");
    py::list exchange_markets;
    for (auto key : py::list(features_map.attr("keys")()))
        if (truth(key.attr("endswith")(".price"))) exchange_markets.append(key.attr("split")(".")[py::int_(0)]);
    bool lazy = is_merged_map(features_map);
    py::object pending = lazy ? pending_of(features_map) : py::object();
    py::str dot("."), dotc(".c"), under("_"), sec("s");
    for (auto em : exchange_markets) {
        py::object market = em.attr("split")("_")[py::int_(1)];
        py::object interval_features = constants.attr("get_interval_features")(market);
        for (auto feature : interval_features) {
            py::object agg_type = constants.attr("get_agg_type")(feature);
            for (auto step : merge_steps) {
                py::object base_key = py::str(em) + dot + feature + under + py::str(dti) + sec;
                py::object cdf = features_map[base_key];
                py::object n = py::str(dti * py::reinterpret_borrow<py::object>(step));
                py::object df_key = py::str(em) + dot + feature + under + n + sec;
                py::object cdf_key = py::str(em) + dotc + feature + under + n + sec;
                if (lazy) {
                    py::tuple entry = py::make_tuple(cdf, agg_type, step, df_key, cdf_key);
                    pending[df_key] = entry;
                    pending[cdf_key] = entry;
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
