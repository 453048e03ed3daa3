// add_features: the feature step of one day. The direct and the engine
// calculator each work on their own shallow copy of the day's map (family
// methods add new tables and never change the ones they are given, so copying
// the mapping is enough to keep the caller's map and each calculator's work
// apart), then the look-back check records every feature whose history is
// longer than the loaded days.
#include "ext/feature/pynum.h"

namespace {

using namespace vx::feature;

// Python's unpacking of a result into exactly two names, with its own errors.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        vx::raise_type_error("cannot unpack non-iterable " + vx::str(py::type::handle_of(value).attr("__name__")) +
                             " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            vx::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        got[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        vx::raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

py::object add_features(vx::Args a) {
    py::handle features_map = a[0], data_issues = a[1], params = a[2];
    py::object dti = vx::constant("DUMP_TIME_INTERVAL");
    py::object features = params[py::str("features")];
    py::object selector = params[py::str("selector")];
    py::object is_validating = params[py::str("is_validating")];
    py::object date = params[py::str("date")];

    py::object pd = vx::lib("pd");
    py::object day = pd.attr("to_datetime")(date);
    py::object start_time = (day + pd.attr("Timedelta")(py::str(dti) + py::str("s"))).attr("value");
    py::object end_time = (day + pd.attr("Timedelta")("1d")).attr("value");
    py::object data_start_time = features_map[py::str("price")].attr("index")[py::int_(0)];
    py::object look_back_days =
        to_int(((start_time - data_start_time) / py::float_(1e9)) / py::float_(86400.0));

    py::object copy = vx::lib("copy").attr("copy");
    py::object direct = vx::unit("_feature", "PYFeatureCalculator")();
    py::object features_out = direct.attr("add_features")(copy(features_map), features, selector, start_time, end_time);
    py::object engine = vx::unit("_feature", "VORNFeatureCalculator")();
    auto [vorn_map, vorn_plan] = unpack_pair(engine.attr("add_features")(
        copy(features_map), features, selector, is_validating, look_back_days, start_time, end_time));
    py::object look_back = vx::unit("_feature", "LookBackCalculator")(start_time);
    py::object issues = look_back.attr("check_look_back")(data_issues, features, selector, look_back_days);
    return py::make_tuple(features_out, vorn_map, vorn_plan, issues);
}

vx::Define d1("", "add_features", "features_map, data_issues, feature_params_dict", &add_features);

}  // namespace
