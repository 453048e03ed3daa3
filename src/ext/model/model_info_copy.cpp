// The copy of the indexed boosters and plots, "overall" first and then every
// symbol, under their own file names; no plot is copied for the count 0 (the
// boosters of all iterations). A link standing at a destination folder is
// replaced by a real folder before anything is copied into it.
#include "ext/model/model_info.h"

namespace {

using namespace vx::model_info;

// Copies a recorded file into `dir` under its own name (None copies nothing).
void copy_into(py::handle source, const std::string& dir) {
    if (source.is_none()) return;
    // Checked before save_data, so a directory at the recorded path raises IsADirectoryError and a
    // special file its own error.
    refuse_unless_file(source);
    std::string path = text(source);
    // The destination keeps the text after the last '/': '.../boosters/model_ni50.txt' lands as
    // dir + '/model_ni50.txt'; a path with no '/' is kept whole, as npos + 1 is 0.
    vx::unit("_tools", "save_data")(source, "", "copy", pytext(dir + "/" + path.substr(path.rfind('/') + 1)));
}

// The count of a booster key: "raw_ni<k>" or "ni<k>" less its prefix.
py::object key_count(py::handle key, bool raw) {
    py::object rest = py::reinterpret_borrow<py::object>(key);
    if (raw) rest = rest.attr("replace")("raw_", "");
    // 'raw_ni50' becomes 'ni50', then '50' after the first two characters, then 50; text that
    // int() cannot read raises ValueError.
    return py::module_::import("builtins").attr("int")(rest[py::slice(2, PY_SSIZE_T_MAX, 1)]);
}

// Counts come from int(), so Python equality with 0 picks out the count of 'raw_ni0' or 'ni0'.
bool is_zero(py::handle count) { return count.equal(py::int_(0)); }

py::object save_overall(vx::Args a) {
    py::handle self = a[0];
    std::string out = output_root(self, a[1]), root = out + "/results";
    py::object results = self.attr("info_dict")[py::str("results")];
    std::vector<std::string> folders;
    for (auto label : label_columns(results))
        for (const char* sub : {"/overall/boosters", "/overall/plots"}) folders.push_back(root + "/" + text(label) + sub);
    // Every destination folder is checked before any link is replaced or file copied, so a refusal
    // leaves the output untouched by this call.
    refuse_inside_source(self, folders);
    for (auto label : label_columns(results)) {
        py::object overall = results[label][py::str("overall")];
        py::object boosters = overall[py::str("boosters")];
        py::object plots = overall[py::str("plots")];
        std::string boosters_dir = root + "/" + text(label) + "/overall/boosters";
        std::string plots_dir = root + "/" + text(label) + "/overall/plots";
        replace_links_below(out, boosters_dir);
        replace_links_below(out, plots_dir);
        // Copied once per label column, not once per count.
        copy_into(plots[py::str("metric_over_iterations")], plots_dir);
        py::list counts;
        // Counts come only from keys containing 'raw', so a final booster is copied only beside
        // its raw one.
        for (auto key : boosters)
            if (text(key).find("raw") != std::string::npos) counts.append(key_count(key, true));
        for (auto count : counts) {
            std::string k = text(count);
            copy_into(boosters[pytext("raw_ni" + k)], boosters_dir);
            // get returns None when the final booster's file was absent, and copy_into then copies
            // nothing.
            copy_into(boosters.attr("get")("ni" + k), boosters_dir);
            // Count 0 has no feature-importance or model-performance entry; indexing them would
            // raise KeyError.
            if (is_zero(count)) continue;
            copy_into(plots[py::str("feature_importance")][pytext("ni" + k)], plots_dir);
            for (auto path : plots[py::str("model_performance")][pytext("ni" + k)]) copy_into(path, plots_dir);
        }
    }
    return py::none();
}
vx::Define d_overall("ModelInfo", "save_overall", "self, output_dir", &save_overall);

py::object save_evaluated_symbols(vx::Args a) {
    py::handle self = a[0];
    std::string out = output_root(self, a[1]), root = out + "/results";
    py::object results = self.attr("info_dict")[py::str("results")];
    // The symbols of the first label column are used for every label column, so a column missing
    // one raises KeyError below.
    py::list symbols = first_label_symbols(self, results);
    std::vector<std::string> folders;
    for (auto label : label_columns(results))
        for (auto symbol : symbols)
            for (const char* sub : {"/boosters", "/plots"})
                folders.push_back(root + "/" + text(label) + "/" + text(symbol) + sub);
    refuse_inside_source(self, folders);
    for (auto label : label_columns(results)) {
        for (auto symbol : symbols) {
            py::object entry = results[label][symbol];
            py::object boosters = entry[py::str("boosters")];
            py::object performance = entry[py::str("plots")][py::str("model_performance")];
            std::string dir = root + "/" + text(label) + "/" + text(symbol);
            replace_links_below(out, dir + "/boosters");
            replace_links_below(out, dir + "/plots");
            py::list counts;
            // Every key here is 'ni<k>', so its count is read without the raw prefix; 'ni0' gives
            // 0.
            for (auto key : boosters) counts.append(key_count(key, false));
            for (auto count : counts) {
                std::string k = text(count);
                copy_into(boosters[pytext("ni" + k)], dir + "/boosters");
                if (is_zero(count)) continue;
                // Each entry is a list of plot paths, each copied under its own name.
                for (auto path : performance[pytext("ni" + k)]) copy_into(path, dir + "/plots");
            }
        }
    }
    return py::none();
}
vx::Define d_symbols("ModelInfo", "save_evaluated_symbols", "self, output_dir", &save_evaluated_symbols);

}  // namespace
