// The copy of a loaded results tree: the directory skeleton, the scripts
// tree, the meta files, and the boosters and plots of "overall" and of every
// symbol. Every file goes through save_data with an empty content text, so
// nothing is printed. Each writer replaces a link standing at a folder it
// writes into (below the output directory) by a real folder before writing,
// so the copy never lands wherever such a link points.
#include "ext/model/model_info.h"

namespace {

using namespace vx::model_info;

void copy(py::handle source, const std::string& destination) {
    vx::unit("_tools", "save_data")(source, "", "copy", pytext(destination));
}

// The folders of the copy's skeleton, in the order they are made: the output
// directory, "/results", "/results/meta", then for every label column the
// column's folder and, for "overall" and every symbol, its folder with
// "boosters" and "plots". Every lookup is done before a folder is made.
std::vector<std::string> skeleton_folders(py::handle self, const std::string& out) {
    py::object horizon = self.attr("pred_horizon");
    py::object results = self.attr("info_dict")[py::str("results")];
    py::list labels;
    if (given(horizon)) labels.append(pytext("ret-" + text(horizon)));
    else labels = label_columns(results);
    if (py::len(labels) == 0) vx::raise_value_error(kNoLabelColumn);
    py::list keys;
    if (!results.contains(labels[0])) raise_missing(labels[0], "among the label columns of the index", label_columns(results));
    for (auto key : results[labels[0]]) keys.append(key);

    std::vector<std::string> folders = {out, out + "/results", out + "/results/meta"};
    for (auto label : labels) {
        std::string column = out + "/results/" + text(label);
        folders.push_back(column);
        for (auto key : keys) {
            std::string dir = column + "/" + text(key);
            folders.push_back(dir);
            folders.push_back(dir + "/boosters");
            folders.push_back(dir + "/plots");
        }
    }
    return folders;
}

// The folders the scripts tree copy writes into: "/scripts" and one for every
// folder of the source's scripts tree. Links inside it are copied as links, so
// the folders they name are never written into; a "scripts" that is a file is
// copied into the output directory itself.
std::vector<std::string> scripts_folders(py::handle self, const std::string& out) {
    std::vector<std::string> folders;
    py::object scripts = self.attr("info_dict")[py::str("scripts")];
    py::object path = vx::lib("os").attr("path");
    if (scripts.is_none() || !vx::truth(path.attr("isdir")(scripts))) return folders;
    for (auto step : vx::lib("os").attr("walk")(scripts)) {
        std::string rel = text(path.attr("relpath")(step[py::int_(0)], scripts));
        folders.push_back(rel == "." ? out + "/scripts" : out + "/scripts/" + rel);
    }
    return folders;
}

// Every destination folder is checked before anything is made or written.
py::object save_all(vx::Args a) {
    std::string out = output_root(a[0], a[1]);
    std::vector<std::string> folders = skeleton_folders(a[0], out);
    for (std::string& folder : scripts_folders(a[0], out)) folders.push_back(std::move(folder));
    refuse_inside_source(a[0], folders);
    a[0].attr("make_output_dirs")(a[1]);
    a[0].attr("save_scripts")(a[1]);
    a[0].attr("save_results")(a[1]);
    return py::none();
}
vx::Define d_all("ModelInfo", "save_all", "self, output_dir", &save_all);

py::object make_output_dirs(vx::Args a) {
    py::handle self = a[0], output_dir = a[1];
    std::string out = output_root(self, output_dir);
    std::vector<std::string> folders = skeleton_folders(self, out);
    refuse_inside_source(self, folders);

    py::object os_makedirs = vx::lib("os").attr("makedirs");
    os_makedirs(output_dir, py::arg("exist_ok") = true);  // the output directory from the value itself
    for (size_t i = 1; i < folders.size(); ++i) {
        replace_links_below(out, folders[i]);
        os_makedirs(pytext(folders[i]), py::arg("exist_ok") = true);
    }
    return py::none();
}
vx::Define d_dirs("ModelInfo", "make_output_dirs", "self, output_dir", &make_output_dirs);

py::object save_scripts(vx::Args a) {
    std::string out = output_root(a[0], a[1]);
    refuse_inside_source(a[0], scripts_folders(a[0], out));
    py::object scripts = a[0].attr("info_dict")[py::str("scripts")];
    // the folders inside the scripts tree are the tree copy's own to guard
    if (!scripts.is_none() && vx::truth(vx::lib("os").attr("path").attr("isdir")(scripts)))
        replace_links_below(out, out + "/scripts");
    copy(scripts, out + "/scripts");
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
    refuse_inside_source(a[0], {out + "/results/meta"});
    py::object value = a[0].attr("info_dict")[py::str("results")][py::str("meta")][pytext(item)];
    if (!value.is_none() && std::string(dtype) == "copy") refuse_unless_file(value);
    if (!value.is_none()) replace_links_below(out, out + "/results/meta");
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
