// validate_and_save_features: the direct and engine feature tables compared
// column by column (correlation, rank correlation, largest absolute and
// relative difference), saved with the engine plan in the run's meta folder.
//
// Every feature column of the direct table is listed; a column the engine
// table lacks (a family without engine form, such as funding time) is compared
// against missing values, so its metrics are missing and the files are still
// written.
#include "ext/frame/api.h"
#include "ext/tools/results.h"

namespace {

py::object validate_and_save_features(vx::Args a) {
    py::handle direct_df = a[2], engine_df = a[3], plan = a[4];
    std::string meta = vx::str(a[0]) + "/" + vx::str(a[1]) + "/results/meta/";
    vx::results::note_earlier_files(a[0], a[1]);
    py::object comparison = py::none();
    if (py::len(engine_df.attr("index")) > 0) {
        py::object pd = vx::lib("pd");
        py::object features = vx::unit("_tools", "get_required_cols")(direct_df.attr("columns"), "feature");
        py::list metrics;
        for (const char* m : {"corr", "rcorr", "max_abs_diff", "max_rel_diff"}) metrics.append(py::str(m));
        py::object d = direct_df[features];
        py::object e = engine_df.attr("reindex")(py::arg("columns") = features);
        py::object d_abs = d.attr("abs")();
        py::object lower = d_abs.attr("quantile")(0.01, py::arg("interpolation") = "lower")
                               .attr("clip")(py::arg("lower") = 1e-9);
        py::object table = pd.attr("DataFrame")(vx::lib("np").attr("nan"), py::arg("index") = features,
                                                 py::arg("columns") = metrics, py::arg("dtype") = "float64");
        table[py::str("corr")] = d.attr("corrwith")(e);
        table[py::str("rcorr")] = d.attr("corrwith")(e, py::arg("method") = "spearman");
        py::object diff = (d - e).attr("abs")();
        table[py::str("max_abs_diff")] = diff.attr("max")();
        py::object floor = d_abs.attr("clip")(py::arg("lower") = lower, py::arg("axis") = 1);
        table[py::str("max_rel_diff")] = (diff / floor).attr("max")();
        comparison = table.attr("to_dict")(py::arg("orient") = "index");
    }
    py::object save = vx::unit("_tools", "save_data");
    save(comparison, "features comparison", "json", meta + "feature_comparison.json");
    save(plan, "feature plan", "vorn", meta + "feature_plan.json");
    return py::none();
}

vx::Define d1("", "validate_and_save_features",
              "output_dir, model_name, full_features_df, vorn_full_features_df, vorn_feature_plan",
              &validate_and_save_features);

}  // namespace
