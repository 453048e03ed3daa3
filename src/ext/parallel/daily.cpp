// One day of the dataset: data, features, labels, sampling and flattening,
// timed stage by stage; and the per-date task the runner sends to its pool.
#include "ext/parallel/common.h"
#include "ext/frame/stops.h"

namespace {

using vx::parallel::fresh_dict;
using vx::parallel::unpack;

const char* const kStages[] = {"data", "feature", "label", "sampler", "transform"};

// The tables of a day without rows: the long table's (ts, symbol) index and no column.
py::object empty_long_table() {
    py::object pd = vx::lib("pd");
    py::object index = pd.attr("MultiIndex").attr("from_arrays")(
        py::make_tuple(pd.attr("Index")(py::list(), py::arg("dtype") = "int64"),
                       pd.attr("Index")(py::list(), py::arg("dtype") = "object")),
        py::arg("names") = py::make_tuple("ts", "symbol"));
    return pd.attr("DataFrame")(py::arg("index") = index);
}

py::object impl(vx::Args a) {
    py::object recorder = vx::unit("_parallel", "DurationRecorder")();
    auto record = [&](const char* stage) { recorder.attr("record")(stage); };
    auto durations = [&] {
        // every stage present, 0 for the ones not run
        py::dict d = recorder.attr("durations");
        py::dict full;
        for (const char* s : kStages) full[s] = d.contains(s) ? py::object(d[s]) : py::object(py::float_(0.0));
        return full;
    };

    // A day of a run that has stopped ends at its next step (vx::stop_point).
    vx::stop_point();
    std::vector<py::object> r = unpack(vx::unit("_data", "read_data_to_features_map")(a[0]), 2);
    py::object features_map = r[0], data_issues = r[1];
    record("data");
    // A day without trade symbols (its meta file unreadable and no static
    // symbol) has nothing to compute: its issues and timings still count.
    py::str price("price");
    if (!vx::truth(features_map.attr("__contains__")(price)) || py::len(features_map[price].attr("columns")) == 0) {
        if (vx::parallel::collecting_day_outcome()) vx::parallel::note_day_without_symbols();
        return py::make_tuple(empty_long_table(), empty_long_table(), py::none(), data_issues, durations());
    }

    vx::stop_point();
    r = unpack(vx::unit("_feature", "add_features")(features_map, data_issues, a[1]), 4);
    features_map = r[0];
    py::object vorn_features_map = r[1], vorn_feature_plan = r[2];
    data_issues = r[3];
    record("feature");

    vx::stop_point();
    r = unpack(vx::unit("_label", "calculate_return")(features_map, data_issues, a[2]), 2);
    features_map = r[0];
    data_issues = r[1];
    record("label");

    py::dict vorn_map;
    for (auto item : vorn_features_map.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        vorn_map[kv[0]] = kv[1];
    }
    py::list keys(features_map.attr("keys")());
    for (py::handle ret_col : vx::unit("_tools", "get_required_cols")(keys, "label"))
        vorn_map[ret_col] = features_map[ret_col];

    // the label tables as they are before sampling, for the day's outcome
    const bool outcome = vx::parallel::collecting_day_outcome();
    py::dict labels;
    if (outcome)
        for (py::handle ret_col : vx::unit("_tools", "get_required_cols")(keys, "label")) labels[ret_col] = features_map[ret_col];

    vx::stop_point();
    py::object sample = vx::unit("_sampler", "sample_data");
    features_map = sample(features_map, a[3]);
    vx::stop_point();
    py::object sampled_vorn = sample(vorn_map, a[3]);
    record("sampler");

    py::object transform = vx::unit("_data", "transform_features_map_to_full_features_df");
    vx::stop_point();
    py::object full_features_df = transform(features_map);
    vx::stop_point();
    py::object vorn_full_features_df = transform(sampled_vorn);
    record("transform");
    if (outcome) vx::parallel::note_day_outcome(a[0], a[2], a[3], features_map, labels, full_features_df);
    return py::make_tuple(full_features_df, vorn_full_features_df, vorn_feature_plan, data_issues,
                          recorder.attr("durations"));
}
vx::Define d_impl("", "prepare_daily_full_features_df_impl",
                  "data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict", &impl);

py::object daily_task(vx::Args a) {
    py::handle date = a[0], task_runs = a[5], lock = a[6], event = a[7];
    py::list dated;
    for (int i = 1; i <= 4; ++i) {
        if (!py::hasattr(a[i], "keys"))
            vx::raise_type_error("'" + vx::str(py::type::of(a[i]).attr("__name__")) + "' object is not a mapping");
        py::dict params = fresh_dict(a[i]);
        params["date"] = date;
        dated.append(params);
    }
    vx::unit("_parallel", "update_task_runs_before_running")(date, task_runs, lock);
    py::object recorder = vx::unit("_parallel", "DurationRecorder")();
    std::vector<py::object> r =
        unpack(vx::unit("_parallel", "prepare_daily_full_features_df_impl")(dated[0], dated[1], dated[2], dated[3]), 5);
    recorder.attr("record")("total");
    py::object total = recorder.attr("durations")[py::str("total")];
    vx::unit("_parallel", "update_task_runs_after_running")(date, task_runs, total, r[4], lock, event);
    py::dict issues;
    issues[date] = r[3];
    return py::make_tuple(r[0], r[1], r[2], issues);
}
vx::Define d_task("", "prepare_daily_full_features_df",
                  "date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs, "
                  "progress_lock, progress_update_event",
                  &daily_task);

}  // namespace
