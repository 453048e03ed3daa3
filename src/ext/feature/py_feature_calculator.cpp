// PYFeatureCalculator frame: the day's entry (cut, merged bars, families,
// selection), the merged-bar keys and the time family.
//
// Inside add_features the working map builds its merged-bar entries on first
// read (merged_map.h); the base-step tables are still checked up front, in the
// order the merged keys are listed, so a missing one fails at the same point
// as when every table is built. Where nothing but the final cut reads the
// working map's feature tables (no subclass replaces the dispatch, the
// selection or a family method of the plan), the map carries the day's start:
// the families then store only the day's rows, their windows walking the
// history rows as before, and merge the bars the map has not built yet
// themselves, piece by piece, instead of having whole merged tables built.
#include "core/features/context.h"
#include "ext/feature/merged_map.h"
#include "ext/feature/tables.h"

#include <cstring>

namespace {

using namespace vx::feature;

// table.loc[start:end] (None for an open side). With bounds of exact 64-bit
// integers on an ascending int64 index the rows are cut by position: pandas
// finds such label bounds by binary search, so the rows are the same, but its
// label lookup first builds a hash table of the index, whose allocation it
// does not check (a crash near memory exhaustion instead of MemoryError).
py::object cut_rows(py::handle table, py::handle start, py::handle end) {
    auto exact = [](py::handle bound) {
        if (bound.is_none()) return true;
        if (!PyLong_CheckExact(bound.ptr())) return false;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
        return overflow == 0;
    };
    py::object index = table.attr("index");
    if (exact(start) && exact(end) && py::str(index.attr("dtype")).equal(py::str("int64")) &&
        vx::truth(index.attr("is_monotonic_increasing"))) {
        py::object lo = start.is_none() ? py::object(py::none()) : py::object(index.attr("searchsorted")(start, "left"));
        py::object hi = end.is_none() ? py::object(py::none()) : py::object(index.attr("searchsorted")(end, "right"));
        return table.attr("iloc")[py::reinterpret_steal<py::object>(PySlice_New(lo.ptr(), hi.ptr(), Py_None))];
    }
    return table.attr("loc")[py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), end.ptr(), Py_None))];
}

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
    py::object like = price;
    int64_t start = 0;
    if (kept_from(features_map, &start)) {
        // inside add_features: the day's rows only (each row's values are its own)
        vx::I64View v(np.attr("ascontiguousarray")(ts), 1, "the row times");
        const std::ptrdiff_t first = first_kept_row(index, v.data(), v.size(0), start);
        if (first > 0) {
            py::object from = py::reinterpret_steal<py::object>(PySlice_New(py::int_(first).ptr(), Py_None, Py_None));
            dow = dow[from];
            cos_v = cos_v[from];
            sin_v = sin_v[from];
            like = price.attr("iloc")[from];
            index = like.attr("index");
        }
    }
    py::ssize_t n = py::len(index), ncol = py::len(columns);
    auto frame = [&](auto arr, py::object vec) {
        using T = typename std::remove_reference_t<decltype(arr)>::value_type;
        py::array_t<T> v = py::array_t<T>::ensure(vec);
        T* o = arr.mutable_data();
        const T* src = v.data();
        for (py::ssize_t j = 0; j < ncol; ++j) std::memcpy(o + j * n, src, sizeof(T) * n);
        return wrap_like(like, arr);
    };
    features_map[py::str("time|day_of_week")] =
        frame(py::array_t<int64_t, py::array::f_style>({n, ncol}), dow);
    features_map[py::str("time|time_of_day0")] = frame(vx::new_f64_matrix(n, ncol), cos_v);
    features_map[py::str("time|time_of_day1")] = frame(vx::new_f64_matrix(n, ncol), sin_v);
    return py::reinterpret_borrow<py::object>(features_map);
}

// Whether the plan runs through the calculator's own dispatch, selection and
// family methods, none replaced by a subclass or on the instance: then
// nothing reads the feature rows before the day's start but the final cut,
// and the families may store their tables from the start on. Any doubt
// (an error while looking, a method the class lacks) keeps every row.
bool own_dispatch(py::handle self, py::handle features) {
    try {
        py::object base = vx::unit("_feature", "PYFeatureCalculator");
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
        py::object own = py::reinterpret_borrow<py::object>(self).attr("__dict__");
        auto same = [&](const py::object& name) {
            if (PyDict_Contains(own.ptr(), name.ptr()) != 0) return false;
            PyObject* mine = PyObject_GetAttr(cls.ptr(), name.ptr());
            if (!mine) throw py::error_already_set();
            py::object m = py::reinterpret_steal<py::object>(mine);
            PyObject* theirs = PyObject_GetAttr(base.ptr(), name.ptr());
            if (!theirs) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(theirs).is(m);
        };
        if (!same(py::str("process_features")) || !same(py::str("select_features"))) return false;
        py::object suffix = py::reinterpret_borrow<py::object>(self).attr("func_suffix");
        for (auto item : features.attr("items")()) {
            py::object name = py::str("add_") + item[py::int_(0)] + py::str("_") + suffix;
            if (!same(name)) return false;
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The start time as a whole number of nanoseconds, when it is one.
bool exact_start(py::handle start_time, int64_t* out) {
    if (!PyLong_Check(start_time.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(start_time.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

// Frees the families' staging columns when the day's families are done.
struct StagingKept {
    ~StagingKept() { vx::core::features::release_piece_staging(); }
};

py::object add_features(vx::Args a) {
    py::handle self = a[0], features_map = a[1], features = a[2], selector = a[3];
    py::object start_time = py::reinterpret_borrow<py::object>(a[4]);
    py::object end_time = py::reinterpret_borrow<py::object>(a[5]);
    py::object basic = vx::unit("_tools", "Constants").attr("get_basic_features")();
    py::dict basic_map;
    py::object working = new_merged_map();
    for (auto item : features_map.attr("items")()) {
        py::object key = item[py::int_(0)], table = item[py::int_(1)];
        int r = PySequence_Contains(basic.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) basic_map[key] = table;
    }
    for (auto item : features_map.attr("items")()) {
        py::object key = item[py::int_(0)], table = item[py::int_(1)];
        if (PyDict_SetItem(working.ptr(), key.ptr(), cut_rows(table, Py_None, end_time).ptr()) < 0)
            throw py::error_already_set();
    }
    py::object merge_steps = self.attr("get_merge_steps")(features);
    working = self.attr("add_merged_interval_features")(working, merge_steps);
    int64_t start = 0;
    if (is_merged_map(working) && exact_start(start_time, &start) && own_dispatch(self, features))
        set_kept_from(working, start);
    {
        StagingKept staging;
        working = self.attr("process_features")(working, features, selector);
    }
    py::dict result;
    for (auto item : working.attr("items")()) result[item[py::int_(0)]] = cut_rows(item[py::int_(1)], start_time, Py_None);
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
