// ModelInfo: the entry that loads a results tree (and copies it when given an
// output directory), the index skeleton from the directory listing, the load
// order, the meta dispatch and the loaders that only record a path.
#include "ext/model/model_info.h"

namespace {

using namespace vx::model_info;

py::object load_and_save_model_info(vx::Args a) {
    py::object info = vx::unit("_model", "ModelInfo")(a[0], a[1], a[2], a[3]);
    info.attr("load_all")();
    if (vx::truth(a[4])) info.attr("save_all")(a[4]);
    return info;
}
vx::Define d_entry("", "load_and_save_model_info",
                   "model_dir, pred_horizon=None, num_iteration=None, signal_idx=None, output_dir=None",
                   &load_and_save_model_info);

py::object init(vx::Args a) {
    py::handle self = a[0];
    self.attr("model_dir") = a[1];
    self.attr("pred_horizon") = a[2];
    self.attr("num_iteration") = a[3];
    self.attr("signal_idx") = a[4];
    return py::none();
}
vx::Define d_init("ModelInfo", "__init__", "self, model_dir, pred_horizon, num_iteration, signal_idx", &init);

py::dict boosters_and_plots(bool overall) {
    py::dict plots;
    if (overall) {
        plots["metric_over_iterations"] = py::none();
        plots["feature_importance"] = py::dict();
    }
    plots["model_performance"] = py::dict();
    py::dict entry;
    entry["boosters"] = py::dict();
    entry["plots"] = plots;
    return entry;
}

py::object initialize_info_dict(vx::Args a) {
    py::handle self = a[0];
    std::string results_dir = model_path(self, "/results");
    py::list labels;
    for (auto name : listdir(results_dir))
        if (starts_with(text(name), "ret-")) labels.append(name);
    if (py::len(labels) == 0)
        vx::raise_value_error(kNoLabelColumn);
    py::list symbols;
    for (auto name : listdir(results_dir + "/" + text(labels[0])))
        if (text(name) != "overall") symbols.append(name);

    py::dict meta;
    for (const char* item : kMetaItems) meta[item] = py::none();
    py::dict results;
    results["meta"] = meta;
    for (auto label : labels) {
        py::dict column;
        column["overall"] = boosters_and_plots(true);
        for (auto symbol : symbols) column[symbol] = boosters_and_plots(false);
        results[label] = column;
    }
    py::dict info;
    info["scripts"] = py::none();
    info["results"] = results;
    self.attr("info_dict") = info;
    return py::none();
}
vx::Define d_skeleton("ModelInfo", "initialize_info_dict", "self", &initialize_info_dict);

py::object load_all(vx::Args a) {
    a[0].attr("initialize_info_dict")();
    a[0].attr("load_scripts")();
    a[0].attr("load_results")();
    return py::none();
}
vx::Define d_all("ModelInfo", "load_all", "self", &load_all);

py::object load_results(vx::Args a) {
    a[0].attr("load_meta")();
    a[0].attr("load_overall")();
    a[0].attr("load_evaluated_symbols")();
    return py::none();
}
vx::Define d_results("ModelInfo", "load_results", "self", &load_results);

// Every file of the meta directory goes to the loader of its stem (the text
// before the first "."). Only the meta item stems are dispatched: another
// stem such as "meta" or "all" would re-enter the loading. The temporary
// files of the file writer are not listed (listdir).
py::object load_meta(vx::Args a) {
    py::handle self = a[0];
    for (auto name : listdir(model_path(self, "/results/meta"))) {
        std::string listed = text(name);
        std::string stem = listed.substr(0, listed.find('.'));
        std::string op = "load_" + stem;
        if (!is_meta_item(stem)) {
            try {
                raise_missing_operation(self, op);
            } catch (py::error_already_set& e) {
                add_note(e, "cannot place " + text(py::repr(pytext(model_path(self, "/results/meta/" + listed)))) +
                                ": the meta directory may hold only " + meta_file_list());
                throw;
            }
        }
        self.attr(op.c_str())();
    }
    return py::none();
}
vx::Define d_meta("ModelInfo", "load_meta", "self", &load_meta);

py::object load_scripts(vx::Args a) {
    a[0].attr("info_dict")[py::str("scripts")] = pytext(model_path(a[0], "/scripts"));
    return py::none();
}
vx::Define d_scripts("ModelInfo", "load_scripts", "self", &load_scripts);

// A meta item recorded as the path of its file, which is not read.
#define VX_PATH_LOADER(item, file)                                                                  \
    py::object load_##item(vx::Args a) {                                                            \
        a[0].attr("info_dict")[py::str("results")][py::str("meta")][pytext(#item)] =               \
            pytext(model_path(a[0], "/results/meta/" file));                                       \
        return py::none();                                                                          \
    }                                                                                               \
    vx::Define d_##item("ModelInfo", "load_" #item, "self", &load_##item);

VX_PATH_LOADER(data_issues, "data_issues.json")
VX_PATH_LOADER(feature_comparison, "feature_comparison.json")
VX_PATH_LOADER(feature_plan, "feature_plan.json")
VX_PATH_LOADER(log, "log.txt")
VX_PATH_LOADER(task_runs, "task_runs.json")
#undef VX_PATH_LOADER

}  // namespace
