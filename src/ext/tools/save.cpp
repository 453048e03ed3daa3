// save_data, the one file writer of the system, and the driver entry that
// writes a run's data-issue and task-run records through it.
#include "ext/frame/api.h"

namespace {

using vx::is_text;
using vx::truth;

// The JSON text is built completely before the file is opened, so a value that
// cannot be encoded leaves an existing file untouched.
void save_json(py::handle data, py::handle save_path) {
    py::object text = vx::lib("json").attr("dumps")(data, py::arg("indent") = 4);
    py::object f = py::module_::import("builtins").attr("open")(save_path, "w");
    try {
        f.attr("write")(text);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
}

py::object save_data(vx::Args a) {
    py::handle data = a[0], content = a[1], dtype = a[2], save_path = a[3], ni = a[4];
    if (data.is_none()) return py::none();
    if (truth(content)) py::print("save " + vx::str(content));
    if (is_text(dtype, "copy")) {
        if (truth(vx::lib("os").attr("path").attr("isfile")(data)))
            vx::lib("shutil").attr("copy")(data, save_path);
        else
            vx::lib("shutil").attr("copytree")(data, save_path, py::arg("dirs_exist_ok") = true);
    } else if (is_text(dtype, "dataframe")) {
        data.attr("to_feather")(save_path);
    } else if (is_text(dtype, "figure")) {
        data.attr("savefig")(save_path, py::arg("dpi") = 300, py::arg("bbox_inches") = "tight");
    } else if (is_text(dtype, "lightgbm")) {
        data.attr("save_model")(save_path, py::arg("num_iteration") = ni);
    } else if (is_text(dtype, "vorn")) {
        data.attr("save_to_file")(save_path);
    } else if (is_text(dtype, "json")) {
        save_json(data, save_path);
    } else {
        throw py::value_error("only support copy, dataframe, figure, lightgbm, vorn and json");
    }
    return py::none();
}
vx::Define d_save("", "save_data", "data, content, dtype, save_path, ni=-1", &save_data);

py::object save_data_issues_and_task_runs(vx::Args a) {
    std::string meta = vx::str(a[0]) + "/" + vx::str(a[1]) + "/results/meta/";
    py::object data_issues = py::reinterpret_borrow<py::object>(a[2]);
    if (!truth(data_issues)) data_issues = py::none();
    py::object save = vx::unit("_tools", "save_data");
    save(data_issues, "data issues", "json", meta + "data_issues.json");
    save(a[3], "task runs", "json", meta + "task_runs.json");
    return py::none();
}
vx::Define d_records("", "save_data_issues_and_task_runs", "output_dir, model_name, data_issues, task_runs",
                     &save_data_issues_and_task_runs);

}  // namespace
