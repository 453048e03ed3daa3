// The model-performance page: summary table, quantile panels and, per sample,
// scatter, distributions, group means, tail cumulative sums and tail decay.
#include "ext/model/reports.h"
#include "ext/model/run_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace vx::reports;

// The eight quantile columns compared between the two samples, in this order; the label offset in
// quantiles flips sign at each one, so neighbouring names fall on opposite sides of the curve.
const char* const kQCols[] = {"min", "1%", "5%", "10%", "90%", "95%", "99%", "max"};
// Doubles as the table header; summary_row fills "dataset" and "size" itself and reads every later
// name from the "y_pred" row of a statistics table.
const char* const kSummaryCols[] = {"dataset", "size", "min", "max", "mean", "median", "std",
                                    "skew", "kurt", "loss", "mse", "mae", "corr", "cos"};
// Each tail fraction names two percentile columns of the "y_pred" row: 0.05 gives "95%" for the
// top side and "5%" for the bottom side.
const double kTails[] = {0.01, 0.05, 0.1};

// pd.isna on a single cell gives one boolean, taken as the truth value.
bool missing(py::handle v) { return vx::truth(vx::lib("pd").attr("isna")(v)); }

// Goes through Python float(), so numpy scalars and numeric text convert; anything else raises.
double num(py::handle v) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v))); }

// One value by (row, column) label; a row or column absent from the table raises KeyError.
py::object cell(py::handle stats, const char* row, const char* col) { return stats.attr("loc")[py::make_tuple(row, col)]; }

// A missing statistic prints as an empty cell.
py::object summary_row(const char* dataset, py::handle stats) {
    py::list row;
    row.append(py::str(dataset));
    py::object count = cell(stats, "y_pred", "count");
    // The "size" cell comes from the "count" statistic, which a float table holds as e.g. 1234.0;
    // float then int prints it as 1234.
    row.append(missing(count) ? py::str("") : py::str(py::int_(py::float_(count))));
    py::object round = py::module_::import("builtins").attr("round");
    // Starts at 2 because the first two header names were filled above.
    for (size_t i = 2; i < std::size(kSummaryCols); ++i) {
        py::object v = cell(stats, "y_pred", kSummaryCols[i]);
        // Rounding to 4 places keeps the table cells short.
        row.append(missing(v) ? py::object(py::str("")) : round(py::float_(v), 4));
    }
    return row;
}

void summary(py::handle ax, py::handle ins, py::handle outs, const py::list& c) {
    // Only the table is shown on this axes; the frame and ticks are hidden.
    ax.attr("axis")("off");
    py::list labels, rows;
    for (const char* l : kSummaryCols) labels.append(l);
    rows.append(summary_row("insample", ins));
    rows.append(summary_row("outsample", outs));
    // The bbox of (0, 0, 1, 1) stretches the table over the whole axes, which spans both grid
    // columns.
    py::object table = ax.attr("table")(py::arg("cellText") = rows, py::arg("colLabels") = labels,
                                        py::arg("bbox") = py::make_tuple(0, 0, 1, 1), py::arg("loc") = "center",
                                        py::arg("cellLoc") = "center");
    // Without this, matplotlib would shrink the font to fit, and the size set next would not hold.
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(10);
    for (auto item : py::dict(table.attr("get_celld")())) {
        py::handle cell_ = item.second;
        // get_celld keys are (row, column); row 0 is the header row, which gets the palette's
        // third colour and white bold text.
        if (py::cast<int>(item.first[py::int_(0)]) == 0) {
            cell_.attr("set_facecolor")(c[2]);
            cell_.attr("get_text")().attr("set_color")("white");
            cell_.attr("get_text")().attr("set_fontweight")("bold");
        } else {
            cell_.attr("set_facecolor")("#eaf7ea");
        }
    }
}

// Missing quantiles are left out of the curve; without both extremes of both
// samples there is no identity line.
void quantiles(py::handle ax, py::handle ins, py::handle outs, const char* row, const char* title, const py::list& c) {
    py::list xs, ys, names, signs;
    // The sign flips for every column, plotted or not, so each name keeps its own side; e.g. "min"
    // sits 8 points below its point and "1%" sits 8 points above.
    int sign = -1;
    for (const char* q : kQCols) {
        py::object x = cell(ins, row, q), y = cell(outs, row, q);
        // Only a pair known in both samples becomes a point. A gap joins its neighbours directly.
        if (!missing(x) && !missing(y)) {
            xs.append(x);
            ys.append(y);
            names.append(q);
            signs.append(sign);
        }
        sign = -sign;
    }
    ax.attr("plot")(xs, ys, py::arg("marker") = "o", py::arg("markersize") = 5, py::arg("label") = "quantiles",
                    py::arg("color") = c[0]);
    py::object lo[2] = {cell(ins, row, "min"), cell(outs, row, "min")};
    py::object hi[2] = {cell(ins, row, "max"), cell(outs, row, "max")};
    if (!missing(lo[0]) && !missing(lo[1]) && !missing(hi[0]) && !missing(hi[1])) {
        // The line covers the smaller of the two minima to the larger of the two maxima, e.g.
        // minima -2 and -3 with maxima 4 and 5 give 50 points from -3 to 5.
        py::object line = vx::lib("np").attr("linspace")(std::min(num(lo[0]), num(lo[1])),
                                                          std::max(num(hi[0]), num(hi[1])), 50);
        ax.attr("plot")(line, line, py::arg("linestyle") = "--", py::arg("label") = "identity line",
                        py::arg("color") = c[1]);
    }
    legend(ax, "upper left");
    // Each point is labelled with its column name, at the signed offset stored with it.
    for (size_t i = 0; i < py::len(xs); ++i)
        ax.attr("annotate")(names[i], py::make_tuple(xs[i], ys[i]),
                            py::arg("xytext") = py::make_tuple(0, 8 * py::cast<int>(signs[i])),
                            py::arg("textcoords") = "offset points", py::arg("fontsize") = 7, py::arg("alpha") = 0.8,
                            py::arg("ha") = "center", py::arg("va") = "center");
    ax.attr("set_xlabel")("insample quantiles", py::arg("fontsize") = 14);
    ax.attr("set_ylabel")("outsample quantiles", py::arg("fontsize") = 14);
    ax.attr("set_title")(title);
    grid(ax);
}

void labels(py::handle ax, const char* x, const char* y, const char* title) {
    ax.attr("set_xlabel")(x, py::arg("fontsize") = 14);
    ax.attr("set_ylabel")(y, py::arg("fontsize") = 14);
    ax.attr("set_title")(title);
}

// The decay columns of a sample table, by the number after their first "-".
py::list decay_columns(py::handle df) {
    // Pairs each decay column with the number after its first "-", e.g. "y_true_decay-2" with 2.0.
    // A name with no "-" or no number raises.
    std::vector<std::pair<double, py::object>> found;
    for (auto col : df.attr("columns")) {
        py::str name = py::str(col);
        if (name.attr("startswith")("y_true_decay").cast<bool>())
            found.emplace_back(num(name.attr("split")("-")[py::int_(1)]), py::reinterpret_borrow<py::object>(col));
    }
    // A stable sort keeps equal numbers in column order. The same order is used here and for the
    // multipliers in plot_model_performance, so the decay means line up with them by position.
    std::stable_sort(found.begin(), found.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    py::list names;
    for (auto& f : found) names.append(f.second);
    return names;
}

py::object trimmed(py::handle values, Py_ssize_t extreme) {
    // pandas puts missing values last, so trimming the top end removes them first.
    py::object sorted = values.attr("sort_values")();
    Py_ssize_t n = py::len(sorted);
    // Drops `extreme` values from each end; with extreme 0 the slice is the whole series.
    return sorted.attr("iloc")[py::slice(extreme, n - extreme, 1)];
}

// A series without a finite value (a signal neutralized to 0/0 on every row)
// has no range to bin: its histogram is left out and the panel shows the rest.
void histogram(py::handle ax, py::object values, const std::string& label, py::handle color) {
    // np.hist needs finite values to find its bin range.
    if (!vx::truth(vx::lib("np").attr("isfinite")(values).attr("any")())) return;
    ax.attr("hist")(values, py::arg("bins") = 50, py::arg("alpha") = 0.5, py::arg("label") = label,
                    py::arg("color") = color);
}

void sample_panels(py::handle fig, py::handle gs, int col, const char* dataset, py::handle df, py::handle stats,
                   py::handle multipliers, const py::list& c) {
    py::object ax[5];
    // Grid rows 2 to 6 of this sample's column hold the five panels.
    for (int r = 0; r < 5; ++r) ax[r] = fig.attr("add_subplot")(gs[py::make_tuple(r + 2, col)]);
    // An empty sample keeps its five axes, blank and without ticks, so the page layout does not
    // change. The return comes before any column is read.
    if (py::len(df) == 0) {
        for (auto& a : ax) {
            a.attr("set_xticks")(py::list());
            a.attr("set_yticks")(py::list());
        }
        return;
    }
    py::object pd = vx::lib("pd");
    py::object y_true = df["y_true"], y_pred = df["y_pred"];
    py::object decay = df[decay_columns(df)];
    std::string name = dataset;

    ax[0].attr("scatter")(y_pred, y_true, py::arg("s") = 1, py::arg("label") = dataset, py::arg("color") = c[0]);
    labels(ax[0], "y_pred", "y_true", "scatter plot: y_true vs y_pred");
    legend(ax[0], "upper left");
    grid(ax[0]);

    // Rounds down to 1% of the rows per side: 250 rows trim 2 from each end, and fewer than 100
    // rows trim nothing.
    Py_ssize_t extreme = static_cast<Py_ssize_t>(0.01 * static_cast<double>(py::len(df)));
    histogram(ax[1], trimmed(y_true, extreme), name + " y_true", c[0]);
    histogram(ax[1], trimmed(y_pred, extreme), name + " y_pred", c[1]);
    labels(ax[1], "y", "count", "distribution: remove double sides 1% outliers");
    legend(ax[1], "upper left");
    grid(ax[1]);

    // Gives each row the integer code of its y_pred percentile bin. Dropping duplicate edges
    // merges tied bins, so a sample with many equal predictions has fewer than 100 groups.
    py::object codes = pd.attr("qcut")(y_pred, 100, py::arg("labels") = false, py::arg("duplicates") = "drop");
    // The mean label per bin, sorted by bin code, so the curve runs from the lowest predictions to
    // the highest.
    py::object qmean = y_true.attr("groupby")(codes).attr("mean")().attr("sort_index")();
    ax[2].attr("plot")(qmean.attr("index"), qmean.attr("values"), py::arg("marker") = "o", py::arg("markersize") = 5,
                       py::arg("label") = name + " 100 groups", py::arg("color") = c[0]);
    labels(ax[2], "group", "mean(y_true)", "group mean: qcut by y_pred");
    legend(ax[2], "upper left");
    grid(ax[2]);

    py::list lines[2];  // top, bottom
    for (int side = 0; side < 2; ++side) {
        for (int k = 0; k < 3; ++k) {
            double q = kTails[k];
            // The top side reads the upper percentile, e.g. q 0.01 gives 99, and the bottom side
            // reads q itself.
            int p = static_cast<int>((side == 0 ? 1 - q : q) * 100);
            py::object thr = cell(stats, "y_pred", (std::to_string(p) + "%").c_str());
            // A strict comparison: rows equal to the threshold belong to neither tail.
            py::object rows = y_pred.attr(side == 0 ? "__gt__" : "__lt__")(thr);
            py::object cums = y_true[rows].attr("cumsum")();
            // The cumulative sum runs over the selected rows in index order. The last value per
            // "ts" level is its running total at the end of each timestamp, which needs an index
            // level named "ts".
            py::object per_ts = cums.attr("groupby")(py::arg("level") = "ts").attr("last")();
            py::object when = pd.attr("to_datetime")(per_ts.attr("index"));
            int tail = static_cast<int>(q * 100);
            // A plain float, so the threshold prints as a number, not as the scalar type's repr.
            py::float_ plain(PyFloat_AsDouble(py::float_(thr).ptr()));
            // PyFloat_AsDouble signals failure only through the error indicator, so the indicator
            // is checked here.
            if (PyErr_Occurred()) throw py::error_already_set();
            std::string label = name + (side == 0 ? " top " : " bottom ") + std::to_string(tail) + "% (" +
                                vx::repr(py::module_::import("builtins").attr("round")(plain, 4)) + ")";
            // Colour index 2k+side gives each of the six curves its own palette entry, e.g. the
            // bottom 5% curve uses c[3].
            py::object color = c[2 * k + side];
            py::list l5 = ax[3].attr("plot")(when, per_ts.attr("values"), py::arg("label") = label,
                                              py::arg("color") = color);
            lines[side].append(l5[0]);
            // The mean of each decay column over the tail rows, one point per multiplier.
            py::object means = decay[rows].attr("mean")();
            ax[4].attr("plot")(multipliers, means.attr("values"), py::arg("marker") = "o", py::arg("markersize") = 5,
                               py::arg("label") = label, py::arg("color") = color);
        }
    }
    // Each panel gets two legends, the top tails upper left and the bottom tails lower left. A
    // second legend call replaces the first, so each one is re-added as an artist.
    for (int r = 3; r < 5; ++r) {
        py::object top, bottom;
        if (r == 3) {
            top = ax[r].attr("legend")(py::arg("handles") = lines[0], py::arg("loc") = "upper left",
                                       py::arg("fontsize") = 11, py::arg("framealpha") = 0.9,
                                       py::arg("fancybox") = true, py::arg("shadow") = true);
        } else {
            py::list handles = ax[r].attr("get_lines")();
            top = ax[r].attr("legend")(py::arg("handles") = handles[py::slice(0, 3, 1)], py::arg("loc") = "upper left",
                                       py::arg("fontsize") = 11, py::arg("framealpha") = 0.9,
                                       py::arg("fancybox") = true, py::arg("shadow") = true);
        }
        ax[r].attr("add_artist")(top);
        py::list all = ax[r].attr("get_lines")();
        bottom = ax[r].attr("legend")(py::arg("handles") = all[py::slice(3, 6, 1)], py::arg("loc") = "lower left",
                                      py::arg("fontsize") = 11, py::arg("framealpha") = 0.9, py::arg("fancybox") = true,
                                      py::arg("shadow") = true);
        ax[r].attr("add_artist")(bottom);
        grid(ax[r]);
    }
    labels(ax[3], "ts", "cumsum(y_true)", "signal performance: tail cumsum over time");
    labels(ax[4], "multiplier", "mean(y_true)", "signal decay: tail mean over pred horizon");
}

py::object plot_model_performance(vx::Args a) {
    py::handle ins_df = a[1], outs_df = a[2], ins = a[3], outs = a[4], out = a[5], name = a[6], ret_col = a[7];
    py::object k = py::reinterpret_borrow<py::object>(a[8]), j = py::reinterpret_borrow<py::object>(a[9]),
               sym = py::reinterpret_borrow<py::object>(a[10]);
    vx::model::check_symbol(sym, true);
    // Adds a "median" column copied from "50%" to the caller's statistics tables, for the
    // summary's "median" column; a table without "50%" raises here.
    ins.attr("__setitem__")("median", ins["50%"]);
    outs.attr("__setitem__")("median", outs["50%"]);
    py::list c = palette();
    py::list multipliers;
    // The multipliers come from the outsample table only; the insample decay means are paired with
    // them by position.
    for (auto col : decay_columns(outs_df)) multipliers.append(py::float_(py::str(col).attr("split")("-")[py::int_(1)]));
    // Held from figure creation through the save, so another thread's figure work waits for this
    // one.
    FigureLock lock;
    FigureGuard guard(vx::lib("plt").attr("figure")(py::arg("figsize") = py::make_tuple(24, 72)));
    py::handle fig = guard.fig();
    // Row 0, at a quarter height, holds the summary across both columns; row 1 holds the two
    // quantile panels; rows 2 to 6 hold the per-sample panels, insample left and outsample right.
    py::object gs = vx::lib("GridSpec")(7, 2, py::arg("figure") = fig,
                                         py::arg("height_ratios") = py::make_tuple(0.25, 1, 1, 1, 1, 1, 1),
                                         py::arg("hspace") = 0.2);
    summary(fig.attr("add_subplot")(gs[py::make_tuple(0, py::slice(py::none(), py::none(), py::none()))]), ins, outs, c);
    quantiles(fig.attr("add_subplot")(gs[py::make_tuple(1, 0)]), ins, outs, "y_true",
              "label quantiles: insample vs outsample", c);
    quantiles(fig.attr("add_subplot")(gs[py::make_tuple(1, 1)]), ins, outs, "y_pred",
              "signal quantiles: insample vs outsample", c);
    sample_panels(fig, gs, 0, "insample", ins_df, ins, multipliers, c);
    sample_panels(fig, gs, 1, "outsample", outs_df, outs, multipliers, c);
    // Shared by the title and the saved content; together with the path it names the page by
    // label, iteration count, signal and symbol.
    py::str middle = join({py::str(ret_col), T(" ni"), k, T(" s"), j, T(" "), sym});
    suptitle(fig, join({py::str(name), T(" "), middle, T(": model performance")}), 0.9);
    save_figure(fig, join({middle, T(" model performance")}),
         join({py::str(out), T("/"), py::str(name), T("/results/"), py::str(ret_col), T("/"), sym,
               T("/plots/model_performance_ni"), k, T("_s"), j, T(".png")}));
    return py::none();
}
vx::Define d_page("ModelEvaluator", "plot_model_performance",
                  "self, insample_df, outsample_df, insample_stats_df, outsample_stats_df, output_dir, model_name, "
                  "ret_col, num_iteration, signal_idx, evaluated_symbol",
                  &plot_model_performance);

}  // namespace
