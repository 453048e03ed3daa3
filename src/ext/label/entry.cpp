// The label step of one day: prepared price path, one calculator, a label
// per computation horizon, decay copies, auxiliary labels removed.
#include "ext/label/tables.h"
#include "ext/label/settings.h"
#include "ext/frame/stops.h"

namespace {

using namespace vx::label;
using vx::truth;

// p[i] is the value of kKeys[i]: p[0] to p[5] feed the horizons and ReturnPreparedData, p[6] to
// p[22] are ReturnCalculator's options in its __init__ order, and p[23] is the date. Every key is
// read before check_return_settings runs, so a missing one fails at its lookup.
const char* const kKeys[] = {
    "pred_horizons",      "decay_multipliers",   "return_type",          "is_inner_move",
    "merge_step",         "is_internal_weighted", "direction",           "horizon_limits",
    "n_multi",            "multi_limits",        "half_life",            "duration_handling_method",
    "duration_vlimits",   "duration_qlimits",    "is_duration_qlimits_shared", "target_time_selection_method",
    "candidate_significance", "candidate_compression_side", "deduplication_method", "is_funding_adjusting",
    "is_horizon_adjusting", "is_discrete",       "neutralization_method", "date"};

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// int(a * b), the host's truncation of the product.
py::object truncated_product(py::handle a, py::handle b) {
    auto prod = py::reinterpret_steal<py::object>(PyNumber_Multiply(a.ptr(), b.ptr()));
    if (!prod) throw py::error_already_set();
    // int() truncates toward zero: 10 * 1.5 gives 15, while 7 * 1.5 gives 10.5 and then 10.
    return builtin("int")(prod);
}

py::object calculate_return(vx::Args a) {
    py::handle features_map = a[0], params = a[2];
    py::object data_issues = py::reinterpret_borrow<py::object>(a[1]);
    py::object dti = vx::constant("DUMP_TIME_INTERVAL");
    py::object basic = vx::unit("_tools", "Constants").attr("get_basic_features")();
    std::vector<py::object> p;
    for (const char* k : kKeys) p.push_back(params[py::str(k)]);
    py::object pred_horizons = p[0];
    check_return_settings(params);
    warn_of_unreachable_time_horizons(p[2], pred_horizons, p[1]);

    py::list one;
    one.append(py::int_(1));
    // [1] + decay_multipliers is deduplicated and sorted, so multiplier 1 is always present: [1.5,
    // 2] gives [1, 1.5, 2].
    auto joined = py::reinterpret_steal<py::object>(PyNumber_Add(one.ptr(), p[1].ptr()));
    if (!joined) throw py::error_already_set();
    py::object multipliers = builtin("sorted")(builtin("list")(builtin("set")(joined)));
    py::list products;
    for (py::handle h : pred_horizons)
        for (py::handle m : multipliers) products.append(truncated_product(h, m));
    // With pred_horizons [10, 30] and those multipliers, the products 10, 15, 20, 30, 45, 60 are
    // sorted once; a product reached twice, as 10 * 3 and 30 * 1, is computed once.
    py::object horizons = builtin("sorted")(builtin("list")(builtin("set")(products)));

    py::object pd = vx::lib("pd");
    py::object day = pd.attr("to_datetime")(p[23]);
    // Both bounds are taken as .value, nanoseconds since the epoch: the date plus
    // DUMP_TIME_INTERVAL seconds, and the date plus one day.
    py::object start_time = day.attr("__add__")(pd.attr("Timedelta")(vx::str(dti) + "s")).attr("value");
    py::object end_time = day.attr("__add__")(pd.attr("Timedelta")("1d")).attr("value");

    py::dict basic_map;
    for (auto item : py::reinterpret_borrow<py::object>(features_map).attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // These are the basic features as they were on entry; the update at the end puts them back
        // after every horizon's call.
        if (truth(basic.attr("__contains__")(kv[0]))) basic_map[kv[0]] = kv[1];
    }
    py::object prepared = vx::unit("_label", "ReturnPreparedData")(
        p[2], p[3], p[4], p[5], start_time, end_time, features_map[py::str("price")], features_map[py::str("move")],
        features_map[py::str("funding_rate")], features_map[py::str("funding_time")]);
    // Checked before prepare_all and before each horizon, so a stopped run ends the day between
    // these steps.
    vx::stop_point();
    prepared.attr("prepare_all")();
    py::object calculator = vx::unit("_label", "ReturnCalculator")(p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13],
                                                                    p[14], p[15], p[16], p[17], p[18], p[19], p[20],
                                                                    p[21], p[22]);
    py::object fmap = py::reinterpret_borrow<py::object>(features_map);
    for (py::handle h : horizons) {
        vx::stop_point();
        // features_map and data_issues are threaded through: each horizon's call gets what the one
        // before it returned.
        std::vector<py::object> r = unpack(calculator.attr("calculate_return")(fmap, data_issues, prepared, h), 2);
        fmap = r[0];
        data_issues = r[1];
    }
    for (py::handle h : pred_horizons)
        for (py::handle m : multipliers) {
            py::str key("ret_decay-" + vx::str(h) + "," + vx::str(m));
            py::str source("ret-" + vx::str(truncated_product(h, m)));
            // ret_decay-10,1.5 copies ret-15; the copies are made before the cleanup below, which
            // may delete their source.
            fmap[key] = fmap[source].attr("copy")();
        }
    for (py::handle h : horizons) {
        bool requested = false;
        for (py::handle ph : pred_horizons) {
            int r = PyObject_RichCompareBool(h.ptr(), ph.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r) requested = true;
        }
        // Only horizons equal to a requested one keep their ret- column; in the example, ret-15,
        // ret-20, ret-45 and ret-60 are dropped.
        if (!requested) fmap.attr("__delitem__")(py::str("ret-" + vx::str(h)));
    }
    fmap.attr("update")(basic_map);
    return py::make_tuple(fmap, data_issues);
}

vx::Define d1("", "calculate_return", "features_map, data_issues, return_params_dict", &calculate_return);

}  // namespace
