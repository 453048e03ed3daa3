// Per label column of a model run: feature and label statistics, then per
// iteration count the importance, predictions, prediction columns and
// prediction statistics with their scores.
#include "ext/model/run_model_label.h"

#include <pybind11/numpy.h>

namespace vx::model {

namespace {

// One side (in-sample or out-of-sample) of a label: its rows' symbol codes
// and, per statistics key, the row positions (nullopt-like none for "overall").
struct Side {
    // Each side keeps the scaled label as a plain array, its rows' symbol codes, and, for each
    // evaluated symbol in order, the row positions whose code equals that symbol's index.
    py::object y_scaled_values;     // values of the scaled label
    std::vector<std::int64_t> codes;
    std::vector<py::object> positions;  // per evaluated symbol: positions of its rows
};

// Row s of positions is built by comparing every row's code with s, so positions[s] serves
// statistics key s + 1 in narrowed.
Side make_side(const Run& run, py::handle y_scaled) {
    py::object np = lib("np");
    Side side;
    side.y_scaled_values = y_scaled.attr("to_numpy")();
    side.codes = symbol_codes(y_scaled.attr("index"), run.evaluated);
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(side.codes.size()), side.codes.data());
    for (py::ssize_t s = 0; s < py::len(run.evaluated); ++s)
        side.positions.push_back(np.attr("flatnonzero")(codes.attr("__eq__")(s)));
    return side;
}

// Values of an array narrowed to the rows of statistics key g (0: every row).
py::object narrowed(const Side& side, py::handle values, std::size_t g) {
    // Key 0 takes every row unchanged, and a None value (such as an absent raw prediction) stays
    // None. Any other key g picks the rows of evaluated symbol g - 1.
    if (g == 0 || values.is_none()) return py::reinterpret_borrow<py::object>(values);
    return values.attr("__getitem__")(side.positions[g - 1]);
}

// For example, tag("ni", 100) gives "ni100" and tag("s", 2) gives "s2". These strings key every
// per-iteration and per-signal dict below.
py::object tag(const char* prefix, py::handle value) { return py::str(std::string(prefix) + str(value)); }

py::dict nested_none(py::handle keys) {
    py::dict d;
    for (auto k : keys) d[k] = py::none();
    return d;
}

// The y_pred and y_pred_stats entries start as None placeholders per iteration and signal.
// run_label fills them later, so label_stats must already be complete when this is called.
py::dict side_dict(const Run& run, py::handle y_raw, py::handle y_decay, py::list decay_names, py::dict label_stats,
                   const char* side_name) {
    py::dict d;
    py::object y_true = y_raw.attr("copy")();
    y_true.attr("name") = "y_true";
    d["y_true"] = y_true;
    d["y_true_decay"] = y_decay.attr("set_axis")(decay_names, py::arg("axis") = 1);
    py::dict stats;
    // Each side takes its own copy of the label statistics, so changing one does not change
    // label_stats itself.
    for (auto k : run.keys) stats[k] = label_stats[k][side_name].attr("copy")();
    d["y_true_stats"] = stats;
    py::dict y_pred, y_pred_stats;
    for (auto k : run.num_iterations) {
        py::object t = tag("ni", k);
        py::dict u_pred, u_stats;
        for (auto j : run.signal_idxs) {
            u_pred[tag("s", j)] = py::none();
            u_stats[tag("s", j)] = nested_none(run.keys);
        }
        y_pred[t] = u_pred;
        y_pred_stats[t] = u_stats;
    }
    d["y_pred"] = y_pred;
    d["y_pred_stats"] = y_pred_stats;
    return d;
}

}  // namespace

// Every key of details starts as None and is overwritten at the end. run.keys needs n_sym + 1
// entries, because key g pairs with evaluated symbol g - 1 and key 0 with all rows.
py::dict run_label(const Run& run, py::handle L, py::handle decay_cols, py::tuple prepared) {
    py::object np = lib("np"), pd = lib("pd");
    const char* detail_keys[] = {"full_features_stats", "X_scaler_stats", "y_scaler_stats", "raw_model", "init_score",
                                 "model", "metric_over_iterations", "importance", "insample", "outsample"};
    py::dict details;
    for (const char* k : detail_keys) details[k] = py::none();
    py::list decay_names;
    // A decay column name keeps what follows the first comma after its first "-". For example,
    // "y-ret,5" becomes "y_true_decay-5", and a name with no comma becomes "y_true_decay-".
    for (auto c : decay_cols) {
        std::string name = str(c);
        std::string rest = name.substr(name.find('-') + 1);
        auto comma = rest.find(',');
        decay_names.append("y_true_decay-" + (comma == std::string::npos ? std::string() : rest.substr(comma + 1)));
    }
    py::object raw_model = prepared[2], init_score = prepared[3];
    // In prepared, entries 6 to 10 are the in-sample X_raw, y_raw, y_decay, X_scaled and y_scaled,
    // and entries 11 to 15 are the same for out-of-sample.
    py::object X_raw[2] = {prepared[6], prepared[11]};
    py::object y_raw[2] = {prepared[7], prepared[12]};
    py::object y_decay[2] = {prepared[8], prepared[13]};
    py::object X_scaled[2] = {prepared[9], prepared[14]};
    py::object y_scaled[2] = {prepared[10], prepared[15]};
    const char* sides[2] = {"insample", "outsample"};
    const std::size_t n_sym = static_cast<std::size_t>(py::len(run.evaluated));
    Side side[2] = {make_side(run, y_scaled[0]), make_side(run, y_scaled[1])};
    py::object scores = unit("_model", "calculate_scores");

    // Features: described unscaled, scored against the scaled label.
    py::dict feature_stats;
    {
        std::vector<std::vector<py::dict>> described[2];
        py::object values[2];
        for (int s = 0; s < 2; ++s) {
            described[s] = describe_groups(X_raw[s], side[s].codes, n_sym, run.layout);
            // Fortran order makes each feature column contiguous, since the loop below reads the
            // matrix one column at a time.
            values[s] = np.attr("asfortranarray")(X_raw[s].attr("to_numpy")(py::arg("dtype") = "float64"));
        }
        py::ssize_t j = 0;
        // Column position j must match the order of run.feature_cols, both for the value matrix
        // and for the describe_groups result indexed by j.
        for (auto f : run.feature_cols) {
            py::dict per_key;
            for (std::size_t g = 0; g <= n_sym; ++g) {
                py::dict entry;
                for (int s = 0; s < 2; ++s) {
                    py::object column = values[s][py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
                    // Features are scored without raw predictions or a loss, with the final flag
                    // false, unlike the prediction scoring further down.
                    py::object sc = scores(narrowed(side[s], side[s].y_scaled_values, g), narrowed(side[s], column, g),
                                           py::none(), py::none(), false);
                    entry[sides[s]] = merged(described[s][static_cast<std::size_t>(j)][g], sc);
                }
                per_key[run.keys[g]] = entry;
            }
            feature_stats[f] = per_key;
            ++j;
        }
    }
    // Labels: described unscaled, not scored.
    py::dict label_stats;
    {
        std::vector<std::vector<py::dict>> described[2];
        for (int s = 0; s < 2; ++s) described[s] = describe_groups(y_raw[s], side[s].codes, n_sym, run.layout);
        for (std::size_t g = 0; g <= n_sym; ++g) {
            py::dict entry;
            // The label is a single column, so only entry 0 of each side's description is read.
            for (int s = 0; s < 2; ++s) entry[sides[s]] = described[s][0][g];
            label_stats[run.keys[g]] = entry;
        }
    }
    // Both dicts start as skeletons: prediction statistics as None per iteration, signal, key and
    // side, and importance as None per iteration. The loop below replaces them.
    py::dict prediction_stats, importance;
    for (auto k : run.num_iterations) {
        py::dict per_signal;
        for (auto j : run.signal_idxs) {
            py::dict per_key;
            for (auto key : run.keys) {
                py::dict entry;
                entry["insample"] = py::none();
                entry["outsample"] = py::none();
                per_key[key] = entry;
            }
            per_signal[tag("s", j)] = per_key;
        }
        prediction_stats[tag("ni", k)] = per_signal;
        importance[tag("ni", k)] = py::none();
    }
    py::object model = unit("_model", "align_to_symbols")(prepared[4], run.keys);
    py::dict side_dicts[2];
    // This must come after label_stats is filled, because side_dict copies from it.
    for (int s = 0; s < 2; ++s) side_dicts[s] = side_dict(run, y_raw[s], y_decay[s], decay_names, label_stats, sides[s]);

    py::object predict = unit("_model", "calculate_predictions");
    for (auto k : run.num_iterations) {
        py::object T = tag("ni", k);
        py::print("evaluate " + str(L) + " ni" + str(k));
        py::dict columns;
        // Gain and split importance are taken at iteration k. to_dict with orient "index" turns
        // them into a dict of feature to {"gain": ..., "split": ...}.
        for (const char* type : {"gain", "split"})
            columns[type] = raw_model.attr("feature_importance")(py::arg("importance_type") = type,
                                                                 py::arg("iteration") = k);
        importance[T] = pd.attr("DataFrame")(columns, py::arg("index") = run.feature_cols)
                            .attr("to_dict")(py::arg("orient") = "index");
        py::tuple out[2];
        for (int s = 0; s < 2; ++s)
            out[s] = predict(raw_model, init_score, X_scaled[s], k, run.calculate_signals, run.neutralization_method);
        for (auto j : run.signal_idxs) {
            py::object U = tag("s", j);
            py::object signal[2] = {out[0][1][j], out[1][1][j]};
            std::string name = "y_pred_" + str(L) + "_ni" + str(k) + "_s" + str(j);
            py::list parts;
            parts.append(signal[0]);
            parts.append(signal[1]);
            // The in-sample and out-of-sample signals are stacked into one column of run.df, named
            // for example "y_pred_ret_ni100_s0". pandas aligns it to the frame by index.
            run.df.attr("__setitem__")(name, pd.attr("concat")(parts));
            std::vector<std::vector<py::dict>> described[2];
            py::object values[2];
            for (int s = 0; s < 2; ++s) {
                described[s] = describe_groups(signal[s], side[s].codes, n_sym, run.layout);
                values[s] = signal[s].attr("to_numpy")();
                py::object kept = signal[s].attr("copy")();
                // The kept copy is renamed, so the series stored in run.df keeps its own name.
                kept.attr("name") = "y_pred";
                side_dicts[s]["y_pred"][T][U] = kept;
            }
            for (std::size_t g = 0; g <= n_sym; ++g) {
                py::object key = run.keys[g];
                for (int s = 0; s < 2; ++s) {
                    py::object raw = out[s][0];
                    py::object sc = scores(narrowed(side[s], side[s].y_scaled_values, g), narrowed(side[s], values[s], g),
                                           narrowed(side[s], raw, g), run.calculate_loss, true);
                    py::dict stats = merged(described[s][0][g], sc);
                    prediction_stats[T][U][key][sides[s]] = stats;
                    // The side dict gets a copy, so the two places share the inner values but not
                    // the dict itself.
                    side_dicts[s]["y_pred_stats"][T][U][key] = stats.attr("copy")();
                }
            }
        }
    }
    py::dict full_stats;
    full_stats["feature"] = feature_stats;
    full_stats["label"] = label_stats;
    full_stats["prediction"] = prediction_stats;
    details["full_features_stats"] = full_stats;
    details["X_scaler_stats"] = prepared[0];
    details["y_scaler_stats"] = prepared[1];
    details["raw_model"] = raw_model;
    details["init_score"] = init_score;
    details["model"] = model;
    details["metric_over_iterations"] = prepared[5];
    details["importance"] = importance;
    details["insample"] = side_dicts[0];
    details["outsample"] = side_dicts[1];
    return details;
}

}  // namespace vx::model
