// The six loaders of ModelInfo that parse a statistics file of the meta
// directory and keep the label column, iteration and signal asked for.
#include "ext/model/model_info.h"

namespace {

using namespace vx::model_info;

// The whole file read as text (and closed) and parsed as one JSON value. Only
// a regular file is read: a named pipe or a device at the path is refused
// before reading (it would block, or never end).
py::object read_json(const std::string& path) {
    py::object file = vx::files::open_regular(pytext(path), "r");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        vx::files::close_quietly(file);
        throw;
    }
    file.attr("close")();
    return vx::lib("json").attr("loads")(text);
}

// Narrows one label column's entry below the label level, given the keys of
// the iteration count and the signal (the signal key is None when not asked);
// `at` tells where a key is looked for, for the note of a missing one.
struct Place {
    std::string levels, file;  // "'ret-60'", the statistics file
    std::string below(const std::string& level) const { return Place{levels + " / " + level, file}.where(); }
    std::string where() const { return "under " + levels + " in " + file; }
};
using Deeper = py::object (*)(py::object column, py::handle count, py::handle iteration, py::handle signal,
                              const Place& at);

// Reads "/results/meta/<item>.json", keeps only the label column of the
// horizon when one is asked for and, below it, what `deeper` keeps when an
// iteration count is asked for too; stores the result as the meta item.
void load_stats(py::handle self, const char* item, bool uses_count, bool uses_signal, Deeper deeper) {
    py::object horizon = self.attr("pred_horizon");
    py::object count = py::none(), signal = py::none();
    if (uses_count) count = self.attr("num_iteration");
    if (uses_signal) signal = self.attr("signal_idx");
    std::string path = model_path(self, std::string("/results/meta/") + item + ".json");
    py::object data = read_json(path);
    if (given(horizon)) {
        py::str label = pytext("ret-" + text(horizon));
        py::object column = pick(data, label, "in " + path);
        if (deeper && given(count)) {
            py::str iteration = pytext("ni" + text(count));
            py::object signal_key = given(signal) ? py::object(pytext("s" + text(signal))) : py::none();
            column = deeper(column, count, iteration, signal_key, Place{text(py::repr(label)), path});
        }
        py::dict kept;
        kept[label] = column;
        data = kept;
    }
    self.attr("info_dict")[py::str("results")][py::str("meta")][pytext(item)] = data;
}

py::object importance_deeper(py::object column, py::handle, py::handle iteration, py::handle, const Place& at) {
    return keep_only(column, iteration, at.where());
}

// Only "prediction" is narrowed; "feature" and "label" stay whole.
py::object stats_deeper(py::object column, py::handle, py::handle iteration, py::handle signal, const Place& at) {
    py::str key("prediction");
    py::object prediction = pick(column, key, at.where());
    py::dict kept = keep_only(prediction, iteration, at.below("'prediction'"));
    if (given(signal))
        kept[iteration] = keep_only(prediction[iteration], signal, at.below("'prediction' / " + text(py::repr(iteration))));
    column[key] = kept;
    return column;
}

// Every metric series cut to its first `count` values.
py::object metric_deeper(py::object column, py::handle count, py::handle, py::handle, const Place&) {
    py::slice head(py::none(), count, py::none());
    py::dict sets;
    for (auto data_set : column.attr("items")()) {
        py::dict metrics;
        for (auto metric : data_set[py::int_(1)].attr("items")())
            metrics[metric[py::int_(0)]] = metric[py::int_(1)][head];
        sets[data_set[py::int_(0)]] = metrics;
    }
    return sets;
}

py::object load_feature_importance(vx::Args a) {
    load_stats(a[0], "feature_importance", true, false, &importance_deeper);
    return py::none();
}
py::object load_full_features_stats(vx::Args a) {
    load_stats(a[0], "full_features_stats", true, true, &stats_deeper);
    return py::none();
}
py::object load_metric_over_iterations(vx::Args a) {
    load_stats(a[0], "metric_over_iterations", true, false, &metric_deeper);
    return py::none();
}
py::object load_init_score(vx::Args a) {
    load_stats(a[0], "init_score", false, false, nullptr);
    return py::none();
}
py::object load_X_scaler_stats(vx::Args a) {
    load_stats(a[0], "X_scaler_stats", false, false, nullptr);
    return py::none();
}
py::object load_y_scaler_stats(vx::Args a) {
    load_stats(a[0], "y_scaler_stats", false, false, nullptr);
    return py::none();
}
vx::Define d_importance("ModelInfo", "load_feature_importance", "self", &load_feature_importance);
vx::Define d_stats("ModelInfo", "load_full_features_stats", "self", &load_full_features_stats);
vx::Define d_metric("ModelInfo", "load_metric_over_iterations", "self", &load_metric_over_iterations);
vx::Define d_init_score("ModelInfo", "load_init_score", "self", &load_init_score);
vx::Define d_x_scaler("ModelInfo", "load_X_scaler_stats", "self", &load_X_scaler_stats);
vx::Define d_y_scaler("ModelInfo", "load_y_scaler_stats", "self", &load_y_scaler_stats);

}  // namespace
