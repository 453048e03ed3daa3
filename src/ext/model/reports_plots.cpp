// The metric-over-iterations and feature-importance plots, and the plot set
// that walks an evaluations record and draws every report page of a run.
#include "ext/model/reports.h"
#include "ext/model/run_model.h"

namespace {

using namespace vx::reports;

py::object plot_metric_over_iterations(vx::Args a) {
    py::handle train_df = a[1], test_df = a[2], out = a[3], name = a[4], ret_col = a[5], counts = a[6];
    py::list c = palette();
    py::object plt = vx::lib("plt");
    // The 0-based record index plus one, so the first row is plotted at iteration 1.
    py::object x = train_df.attr("index").attr("__add__")(1);
    py::list metrics(train_df.attr("columns"));
    FigureLock lock;
    FigureGuard guard(plt.attr("figure")(py::arg("figsize") = py::make_tuple(24, 12)));
    py::list axes;
    axes.append(guard.fig().attr("subplots")());
    // The second metric gets its own y scale on a right-hand twin axis; any metric beyond two is
    // not drawn.
    if (py::len(metrics) >= 2) axes.append(axes[0].attr("twinx")());
    const char* locs[] = {"lower left", "lower right"};
    // A label trained without out-of-sample rows has no test values: no test curve.
    bool has_test = py::len(test_df) > 0;
    py::object last = py::none();
    // Metric p uses colours 2p and 2p+1 for train and test, so c[4] stays free for the iteration
    // markers.
    for (size_t p = 0; p < 2 && p < py::len(metrics) && p < py::len(axes); ++p) {
        py::object ax = axes[p], m = metrics[p];
        int i = static_cast<int>(2 * p);
        py::str word = py::str(m);
        ax.attr("plot")(x, train_df[m], py::arg("color") = c[i], py::arg("label") = join({T("train "), word}));
        py::object test = test_df[m];
        if (has_test)
            ax.attr("plot")(x, test, py::arg("color") = c[i + 1], py::arg("label") = join({T("test "), word}));
        ax.attr("set_xlabel")("iteration", py::arg("fontsize") = 14);
        ax.attr("set_ylabel")(word.attr("upper")(), py::arg("fontsize") = 14, py::arg("fontweight") = "bold",
                              py::arg("color") = c[i]);
        legend(ax, locs[p]);
        grid(ax);
        last = ax;
    }
    // A run that recorded no metric has no axis drawn on: no markers, the empty page is still saved.
    if (!last.is_none())
        for (auto k : counts) last.attr("axvline")(k, py::arg("linestyle") = "--", py::arg("color") = c[4]);
    suptitle(guard.fig(), join({py::str(name), T(" "), py::str(ret_col), T(": metric over iterations")}), 0.92);
    save_figure(guard.fig(), join({py::str(ret_col), T(" metric over iterations")}),
         join({py::str(out), T("/"), py::str(name), T("/results/"), py::str(ret_col),
               T("/overall/plots/metric_over_iterations.png")}));
    return py::none();
}
vx::Define d_metric("ModelEvaluator", "plot_metric_over_iterations",
                    "self, train_df, test_df, output_dir, model_name, ret_col, num_iterations",
                    &plot_metric_over_iterations);

py::object plot_feature_importance(vx::Args a) {
    py::handle df = a[1], out = a[2], name = a[3], ret_col = a[4];
    py::object k = py::reinterpret_borrow<py::object>(a[5]);
    py::list c = palette();
    py::object plt = vx::lib("plt");
    py::list names(df.attr("index"));
    // One bar slot per feature, named by the table's index.
    py::object pos = vx::lib("np").attr("arange")(py::len(names));
    const double width = 0.35;
    FigureLock lock;
    FigureGuard guard(plt.attr("figure")(py::arg("figsize") = py::make_tuple(24, 12)));
    py::object first = guard.fig().attr("subplots")();
    py::object axes[2] = {first, first.attr("twinx")()};
    const char* cols[] = {"gain", "split"};
    const char* locs[] = {"upper left", "upper right"};
    for (int i = 0; i < 2; ++i) {
        py::object ax = axes[i];
        // The offset is -0.175 for gain and +0.175 for split, so each feature's two bars stand
        // side by side on their own axes.
        double offset = (2 * i - 1) * width / 2;
        ax.attr("bar")(pos + py::float_(offset), df[py::str(cols[i])], width, py::arg("color") = c[i],
                       py::arg("label") = cols[i]);
        ax.attr("set_xticks")(pos);
        // Both axes set the same ticks and labels so the names stay under the bars whichever axis
        // is drawn on top.
        ax.attr("set_xticklabels")(names, py::arg("rotation") = 90, py::arg("ha") = "right", py::arg("fontsize") = 10);
        ax.attr("set_xlabel")("feature", py::arg("fontsize") = 14);
        ax.attr("set_ylabel")(py::str(cols[i]).attr("upper")(), py::arg("fontsize") = 14,
                              py::arg("fontweight") = "bold", py::arg("color") = c[i]);
        legend(ax, locs[i]);
        grid(ax);
    }
    suptitle(guard.fig(),
             join({py::str(name), T(" "), py::str(ret_col), T(" ni"), k, T(": feature importance")}), 0.92);
    save_figure(guard.fig(), join({py::str(ret_col), T(" ni"), k, T(" feature importance")}),
         join({py::str(out), T("/"), py::str(name), T("/results/"), py::str(ret_col),
               T("/overall/plots/feature_importance_ni"), k, T(".png")}));
    return py::none();
}
vx::Define d_importance("ModelEvaluator", "plot_feature_importance",
                        "self, importance_df, output_dir, model_name, ret_col, num_iteration",
                        &plot_feature_importance);

// The statistics table of a page: row "y_true" from the label's record, row
// "y_pred" from the signal's; the label's keys first, then the signal's own.
py::object stats_table(py::handle true_record, py::handle pred_record) {
    // The columns are the union of both records' keys, without repeats; a key held by only one
    // record becomes NaN in the other row.
    py::list cols;
    for (auto key : true_record) cols.append(key);
    for (auto key : pred_record)
        if (!true_record.contains(key)) cols.append(key);
    py::list rows;
    rows.append(true_record);
    rows.append(pred_record);
    return vx::lib("pd").attr("DataFrame")(rows, py::arg("index") = py::make_tuple("y_true", "y_pred"),
                                           py::arg("columns") = cols, py::arg("dtype") = "float");
}

// Places the label, its decay columns and the prediction of one iteration tag and signal side by
// side, matched on the index.
py::object sample_table(py::handle side, py::handle tag, py::handle sig) {
    py::list parts;
    parts.append(side["y_true"]);
    parts.append(side["y_true_decay"]);
    parts.append(side["y_pred"][tag][sig]);
    return vx::lib("pd").attr("concat")(parts, py::arg("axis") = 1);
}

// A symbol's rows of a (ts, symbol) table, through the model run's helper.
py::object symbol_rows(py::handle data, py::handle symbol) {
    return vx::lib("_model").attr("slice_symbol_data")(data, symbol);
}

// For each label this draws one metric page, then for each iteration count one importance page
// and, for each signal, an overall page plus one page per evaluated symbol. For example, 2 counts,
// 3 signals and 4 symbols give 30 performance pages per label.
py::object save_plots(vx::Args a) {
    py::handle self = a[0], record = a[1];
    py::object out = self.attr("output_dir"), name = self.attr("model_name");
    py::object basic = record[py::str("basic")];
    py::object counts = basic["num_iterations"], sigs = basic["signal_idxs"], symbols = basic["evaluated_symbols"];
    vx::model::check_symbols(symbols);
    py::object pd = vx::lib("pd");
    for (auto ret_col : basic["ret_cols"]) {
        py::object d = record[py::str("details")][ret_col];
        py::object moi = d["metric_over_iterations"];
        // The three plots are called through self, so the evaluator object's own methods draw the
        // pages.
        self.attr("plot_metric_over_iterations")(pd.attr("DataFrame")(moi["train"]), pd.attr("DataFrame")(moi["test"]),
                                                 out, name, ret_col, counts);
        for (auto k : counts) {
            // e.g. count 100 gives tag "ni100", the key of the importance and prediction records.
            py::str tag = join({T("ni"), py::reinterpret_borrow<py::object>(k)});
            py::object imp = pd.attr("DataFrame").attr("from_dict")(d["importance"][tag], py::arg("orient") = "index");
            // Highest gain first; a stable sort keeps the record order among equal gains.
            imp = imp.attr("sort_values")("gain", py::arg("ascending") = false, py::arg("kind") = "stable");
            self.attr("plot_feature_importance")(imp, out, name, ret_col, k);
            py::object ins = d["insample"], outs = d["outsample"];
            for (auto j : sigs) {
                py::str sig = join({T("s"), py::reinterpret_borrow<py::object>(j)});
                py::object in_df = sample_table(ins, tag, sig), out_df = sample_table(outs, tag, sig);
                // The key is "overall" or a symbol; it selects the statistics records and becomes
                // the page's symbol argument.
                auto page = [&](py::handle key, py::object in_rows, py::object out_rows) {
                    py::object in_stats = stats_table(ins["y_true_stats"][key], ins["y_pred_stats"][tag][sig][key]);
                    py::object out_stats =
                        stats_table(outs["y_true_stats"][key], outs["y_pred_stats"][tag][sig][key]);
                    self.attr("plot_model_performance")(in_rows, out_rows, in_stats, out_stats, out, name, ret_col, k,
                                                        j, key);
                };
                page(py::str("overall"), in_df, out_df);
                for (auto s : symbols) page(s, symbol_rows(in_df, s), symbol_rows(out_df, s));
            }
        }
    }
    return py::none();
}
vx::Define d_plots("ModelEvaluator", "save_plots", "self, model_evaluations", &save_plots);

}  // namespace
