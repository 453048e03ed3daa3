// The booster and plot index of ModelInfo: the "overall" entry and the
// symbol entries of every label column, then their narrowing to one horizon,
// one iteration count and one signal.
#include "ext/model/model_info.h"

namespace {

using namespace vx::model_info;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The iteration count of a booster file name: the text before the first ".",
// its last "_" piece, less its first two characters, read as an integer.
py::object count_of(py::handle name) {
    py::object stem = name.attr("split")(".", 1)[py::int_(0)];
    py::object last = stem.attr("split")("_")[py::int_(-1)];
    return py::module_::import("builtins").attr("int")(last[py::slice(2, PY_SSIZE_T_MAX, 1)]);
}

// The counts of the booster names of `boosters_dir` that contain every part;
// a name whose count cannot be read keeps its ValueError, with a note naming
// the file.
py::list counts_in(const std::string& boosters_dir, std::initializer_list<const char*> parts) {
    py::list counts;
    for (auto name : listdir(boosters_dir)) {
        std::string listed = text(name);
        bool match = true;
        for (const char* part : parts) match = match && contains(listed, part);
        if (!match) continue;
        try {
            counts.append(count_of(name));
        } catch (py::error_already_set& e) {
            add_note(e, "cannot place " + text(py::repr(pytext(boosters_dir + "/" + listed))) +
                            ": a booster file name ends in _ni followed by its iteration count");
            throw;
        }
    }
    return counts;
}

// The model-performance plots of one count in `plots_dir`, in listing order.
py::list performance_plots(const std::string& plots_dir, const std::string& count) {
    py::list paths;
    std::string tag = "_ni" + count + "_";
    for (auto name : listdir(plots_dir)) {
        std::string listed = text(name);
        if (starts_with(listed, "model_performance") && contains(listed, tag)) paths.append(pytext(plots_dir + "/" + listed));
    }
    return paths;
}

// The entries of `mapping` whose key is one of `keys`, in their former order.
py::dict keep_keys(py::handle mapping, std::initializer_list<std::string> keys) {
    py::dict kept;
    for (auto item : mapping.attr("items")()) {
        std::string key = text(item[py::int_(0)]);
        for (const std::string& k : keys)
            if (key == k) kept[item[py::int_(0)]] = item[py::int_(1)];
    }
    return kept;
}

// Keeps "ni<n>" of a model-performance mapping and, when a signal is asked
// for, only its plots that end with "s<signal>.png".
void narrow_performance(py::handle plots, py::handle count, py::handle signal, const std::string& where) {
    py::str iteration = pytext("ni" + text(count));
    py::dict kept = keep_only(plots[py::str("model_performance")], iteration, where);
    if (given(signal)) {
        std::string tail = "s" + text(signal) + ".png";
        py::list paths;
        for (auto path : kept[iteration]) {
            std::string p = text(path);
            if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) paths.append(path);
        }
        kept[iteration] = paths;
    }
    plots[py::str("model_performance")] = kept;
}

// Narrows "results" to the label column of the horizon, when one is asked
// for; when a count is asked for too, sets `count` and `column` (the kept label
// column, KeyError when the tree has none) and returns true.
bool narrowed_column(py::handle self, py::object& count, py::object& column) {
    py::object horizon = self.attr("pred_horizon");
    if (!given(horizon)) return false;
    py::list held = label_columns(self.attr("info_dict")[py::str("results")]);
    narrow_results(self, horizon);
    count = self.attr("num_iteration");
    if (!given(count)) return false;
    py::str label = pytext("ret-" + text(horizon));
    py::object results = self.attr("info_dict")[py::str("results")];
    if (!results.contains(label)) raise_missing(label, "in " + model_path(self, "/results"), held);
    column = results[label];
    return true;
}

// Where the boosters of `key` ("overall" or a symbol) of the kept label column
// lie, for the note of a missing count.
std::string boosters_of(py::handle self, py::handle key) {
    return "in " + model_path(self, "/results/ret-" + text(self.attr("pred_horizon")) + "/" + text(key) + "/boosters");
}

py::object load_overall(vx::Args a) {
    py::handle self = a[0];
    std::string results_text = model_path(self, "/results");
    py::object results = self.attr("info_dict")[py::str("results")];
    for (auto label : label_columns(results)) {
        std::string boosters_dir = results_text + "/" + text(label) + "/overall/boosters";
        std::string plots_dir = results_text + "/" + text(label) + "/overall/plots";
        py::object overall = results[label][py::str("overall")];
        py::object boosters = overall[py::str("boosters")];
        py::object plots = overall[py::str("plots")];
        boosters[pytext("raw_ni0")] = pytext(boosters_dir + "/raw_model.txt");
        plots[py::str("metric_over_iterations")] = pytext(plots_dir + "/metric_over_iterations.png");
        if (exists(boosters_dir + "/model.txt")) boosters[pytext("ni0")] = pytext(boosters_dir + "/model.txt");
        for (auto count : counts_in(boosters_dir, {"raw", "_ni"})) {
            std::string k = text(count);
            boosters[pytext("raw_ni" + k)] = pytext(boosters_dir + "/raw_model_ni" + k + ".txt");
            plots[py::str("feature_importance")][pytext("ni" + k)] =
                pytext(plots_dir + "/feature_importance_ni" + k + ".png");
            plots[py::str("model_performance")][pytext("ni" + k)] = performance_plots(plots_dir, k);
            std::string final_booster = boosters_dir + "/model_ni" + k + ".txt";
            if (exists(final_booster)) boosters[pytext("ni" + k)] = pytext(final_booster);
        }
    }

    py::object count, column;
    if (!narrowed_column(self, count, column)) return py::none();
    std::string n = text(count);
    py::object overall = column[py::str("overall")];
    overall[py::str("boosters")] = keep_keys(overall[py::str("boosters")], {"raw_ni0", "ni0", "raw_ni" + n, "ni" + n});
    py::object plots = overall[py::str("plots")];
    std::string where = boosters_of(self, py::str("overall"));
    plots[py::str("feature_importance")] = keep_only(plots[py::str("feature_importance")], pytext("ni" + n), where);
    narrow_performance(plots, count, self.attr("signal_idx"), where);
    return py::none();
}
vx::Define d_overall("ModelInfo", "load_overall", "self", &load_overall);

py::object load_evaluated_symbols(vx::Args a) {
    py::handle self = a[0];
    std::string results_text = model_path(self, "/results");
    py::object results = self.attr("info_dict")[py::str("results")];
    py::list labels = label_columns(results);
    py::list symbols = first_label_symbols(self, results);
    for (auto label : labels) {
        for (auto symbol : symbols) {
            std::string dir = results_text + "/" + text(label) + "/" + text(symbol);
            std::string boosters_dir = dir + "/boosters", plots_dir = dir + "/plots";
            py::object entry = results[label][symbol];
            py::object boosters = entry[py::str("boosters")];
            py::object performance = entry[py::str("plots")][py::str("model_performance")];
            boosters[pytext("ni0")] = pytext(boosters_dir + "/model.txt");
            for (auto count : counts_in(boosters_dir, {"_ni"})) {
                std::string k = text(count);
                boosters[pytext("ni" + k)] = pytext(boosters_dir + "/model_ni" + k + ".txt");
                performance[pytext("ni" + k)] = performance_plots(plots_dir, k);
            }
        }
    }

    py::object count, column;
    if (!narrowed_column(self, count, column)) return py::none();
    std::string n = text(count);
    py::object signal = self.attr("signal_idx");
    for (auto symbol : symbols) {
        py::object entry = column[symbol];
        entry[py::str("boosters")] = keep_keys(entry[py::str("boosters")], {"ni0", "ni" + n});
        narrow_performance(entry[py::str("plots")], count, signal, boosters_of(self, symbol));
    }
    return py::none();
}
vx::Define d_symbols("ModelInfo", "load_evaluated_symbols", "self", &load_evaluated_symbols);

}  // namespace
