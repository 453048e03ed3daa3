// The copy of a loaded results tree: the directory skeleton, the scripts
// tree, the meta files, and the boosters and plots of "overall" and of every
// symbol. Every file goes through save_data with an empty content text, so
// nothing is printed.
#include "ext/model/model_info.h"

namespace {

using namespace vx::model_info;

void copy(py::handle source, const std::string& destination) {
    vx::unit("_tools", "save_data")(source, "", "copy", pytext(destination));
}

py::object save_all(vx::Args a) {
    a[0].attr("make_output_dirs")(a[1]);
    a[0].attr("save_scripts")(a[1]);
    a[0].attr("save_results")(a[1]);
    return py::none();
}
vx::Define d_all("ModelInfo", "save_all", "self, output_dir", &save_all);

py::object make_output_dirs(vx::Args a) {
    py::handle self = a[0], output_dir = a[1];
    std::string out = output_root(self, output_dir);
    py::object horizon = self.attr("pred_horizon");
    py::object results = self.attr("info_dict")[py::str("results")];
    py::list labels;
    if (given(horizon)) labels.append(pytext("ret-" + text(horizon)));
    else labels = label_columns(results);
    if (py::len(labels) == 0) vx::raise_value_error(kNoLabelColumn);
    py::list keys;
    for (auto key : results[labels[0]]) keys.append(key);

    py::object os_makedirs = vx::lib("os").attr("makedirs");
    auto makedirs = [&](const std::string& dir) { os_makedirs(pytext(dir), py::arg("exist_ok") = true); };
    os_makedirs(output_dir, py::arg("exist_ok") = true);
    makedirs(out + "/results");
    makedirs(out + "/results/meta");
    for (auto label : labels) {
        std::string column = out + "/results/" + text(label);
        makedirs(column);
        for (auto key : keys) {
            std::string dir = column + "/" + text(key);
            makedirs(dir);
            makedirs(dir + "/boosters");
            makedirs(dir + "/plots");
        }
    }
    return py::none();
}
vx::Define d_dirs("ModelInfo", "make_output_dirs", "self, output_dir", &make_output_dirs);

py::object save_scripts(vx::Args a) {
    std::string out = output_root(a[0], a[1]);
    copy(a[0].attr("info_dict")[py::str("scripts")], out + "/scripts");
    return py::none();
}
vx::Define d_scripts("ModelInfo", "save_scripts", "self, output_dir", &save_scripts);

py::object save_results(vx::Args a) {
    a[0].attr("save_meta")(a[1]);
    a[0].attr("save_overall")(a[1]);
    a[0].attr("save_evaluated_symbols")(a[1]);
    return py::none();
}
vx::Define d_results("ModelInfo", "save_results", "self, output_dir", &save_results);

// Every meta item goes to its writer "save_<item>"; only the meta items are
// dispatched, as in the loading.
py::object save_meta(vx::Args a) {
    py::handle self = a[0];
    for (auto key : self.attr("info_dict")[py::str("results")][py::str("meta")]) {
        std::string op = "save_" + text(key);
        if (!is_meta_item(text(key))) raise_missing_operation(self, op);
        self.attr(op.c_str())(a[1]);
    }
    return py::none();
}
vx::Define d_meta("ModelInfo", "save_meta", "self, output_dir", &save_meta);

// One meta item written to "/results/meta/<file>" of the copy: the five
// recorded paths file for file, the six statistics as JSON text.
void save_item(vx::Args a, const char* item, const char* file, const char* dtype) {
    std::string out = output_root(a[0], a[1]);
    py::object value = a[0].attr("info_dict")[py::str("results")][py::str("meta")][pytext(item)];
    vx::unit("_tools", "save_data")(value, "", dtype, pytext(out + "/results/meta/" + file));
}

#define VX_META_WRITER(item, file, dtype)                                              \
    py::object save_##item(vx::Args a) {                                               \
        save_item(a, #item, file, dtype);                                              \
        return py::none();                                                             \
    }                                                                                  \
    vx::Define d_##item("ModelInfo", "save_" #item, "self, output_dir", &save_##item);

VX_META_WRITER(data_issues, "data_issues.json", "copy")
VX_META_WRITER(feature_comparison, "feature_comparison.json", "copy")
VX_META_WRITER(feature_plan, "feature_plan.json", "copy")
VX_META_WRITER(log, "log.txt", "copy")
VX_META_WRITER(task_runs, "task_runs.json", "copy")
VX_META_WRITER(feature_importance, "feature_importance.json", "json")
VX_META_WRITER(full_features_stats, "full_features_stats.json", "json")
VX_META_WRITER(init_score, "init_score.json", "json")
VX_META_WRITER(metric_over_iterations, "metric_over_iterations.json", "json")
VX_META_WRITER(X_scaler_stats, "X_scaler_stats.json", "json")
VX_META_WRITER(y_scaler_stats, "y_scaler_stats.json", "json")
#undef VX_META_WRITER

}  // namespace
