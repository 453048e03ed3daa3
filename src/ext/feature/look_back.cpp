// LookBackCalculator frame: the day's first row in seconds, the start of the
// history a window of merged bars reads, and the check that records every
// selected feature whose history is longer than the loaded days.
#include "ext/feature/args.h"
#include "ext/feature/pynum.h"

namespace {

using namespace vx::feature;

py::object init(vx::Args a) {
    vx::unit("_feature", "FeatureCalculator").attr("__init__")(a[0], "look_back");
    a[0].attr("start_time") = to_int(a[1] / py::float_(1e9));
    return py::none();
}

// The end of the last complete bar at `time`, moved back over signal_step - 1
// bars, and with is_to_raw_features down to the first raw row of that bar.
py::object calculate_start_time(vx::Args a) {
    py::object time = py::reinterpret_borrow<py::object>(a[0]);
    py::object merge_step = py::reinterpret_borrow<py::object>(a[1]);
    py::object signal_step = py::reinterpret_borrow<py::object>(a[2]);
    py::object dti = py::int_(dump_time_interval());
    py::object one = py::int_(1);
    py::object last_boundary_time = floordiv(to_int(time / dti), merge_step) * (dti * merge_step);
    py::object result = last_boundary_time - dti * merge_step * (signal_step - one);
    if (vx::truth(a[3])) result = result - dti * (merge_step - one);
    return result;
}

py::object check_look_back(vx::Args a) {
    py::handle self = a[0], data_issues = a[1], features = a[2], selector = a[3], look_back_days = a[4];
    py::object look_back_map = self.attr("process_features")(py::dict(), features, selector);
    py::object limit = py::reinterpret_borrow<py::object>(look_back_days) * py::int_(86400);
    py::object ceil = py::module_::import("math").attr("ceil");
    py::str all_symbols("all_symbols");
    long count = 0;
    for (auto item : look_back_map.attr("items")()) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (!(value > limit)) continue;
        int has = PySequence_Contains(data_issues.ptr(), all_symbols.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) data_issues[all_symbols] = py::list();
        // whole seconds count in integers: a float quotient rounds needs beyond 2**53 s
        py::object days = PyLong_Check(value.ptr()) ? -floordiv(-value, py::int_(86400)) : ceil(value / py::int_(86400));
        py::str message("DataInsufficientWarning: Feature " + vx::str(key) + " requires look_back_days >= " +
                        vx::str(days));
        py::list entry;
        entry.append(py::make_tuple(1, 0, count++));
        entry.append(message);
        data_issues[all_symbols].attr("append")(entry);
    }
    return py::reinterpret_borrow<py::object>(data_issues);
}

vx::Define d1("LookBackCalculator", "__init__", "self, start_time", &init);
vx::Define d2("LookBackCalculator", "calculate_start_time", "time, merge_step, signal_step, is_to_raw_features",
              &calculate_start_time);
vx::Define d3("LookBackCalculator", "check_look_back", "self, data_issues, features, selector, look_back_days",
              &check_look_back);

}  // namespace
