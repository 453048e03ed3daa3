// ModelEvaluator: the report writer that turns a finished model run's
// evaluations record into its results tree (directories, meta JSON files and
// booster files), and the module-level entry that runs it once.
#include "ext/model/reports.h"
#include "ext/model/run_model.h"
#include "ext/tools/results.h"

namespace {

using namespace vx::reports;

// Builds a ModelEvaluator from output_dir and model_name, then writes the record once through it.
py::object summarize_and_save_results_entry(vx::Args a) {
    py::object evaluator = vx::unit("_model", "ModelEvaluator")(a[0], a[1]);
    evaluator.attr("summarize_and_save_results")(a[2]);
    return py::none();
}
vx::Define d_entry("", "summarize_and_save_results", "output_dir, model_name, model_evaluations",
                   &summarize_and_save_results_entry);

py::object init(vx::Args a) {
    a[0].attr("output_dir") = a[1];
    a[0].attr("model_name") = a[2];
    return py::none();
}
vx::Define d_init("ModelEvaluator", "__init__", "self, output_dir, model_name", &init);

// Plain subscripts: a missing "basic" or "details" entry, or key, raises KeyError.
py::object basic(py::handle record, const char* key) { return record[py::str("basic")][py::str(key)]; }

py::object details(py::handle record, py::handle label) { return record[py::str("details")][label]; }

// The symbols that name folders of the tree, all checked before the first
// directory or file is written; an entry the record lacks is left to the step
// that reads it.
void check_record_symbols(py::handle record) {
    // The evaluated symbols are checked without exception. The per-label model keys are checked
    // only where present: a label missing its entry, or holding a non-mapping, is skipped, and so
    // is a record without "details".
    vx::model::check_symbols(basic(record, "evaluated_symbols"));
    try {
        py::object per_label = record[py::str("details")];
        for (auto label : basic(record, "ret_cols")) {
            try {
                vx::model::check_symbols(per_label[label][py::str("model")], true);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
}

py::object summarize(vx::Args a) {
    check_record_symbols(a[1]);
    py::object out = a[0].attr("output_dir"), name = a[0].attr("model_name");
    // The earlier files are noted before anything is written. The steps then run in order, because
    // make_results_dirs must create the folders that the later saves write into.
    vx::results::note_earlier_files(out, name);
    // The tree ends the run, written whole or not: the next write into it is another run's.
    try {
        for (const char* step : {"make_results_dirs", "save_meta", "save_raw_model", "save_models", "save_plots"})
            a[0].attr(step)(a[1]);
    } catch (...) {
        // run_written is called on failure as well as success, so a partial tree is still closed
        // off as this run's.
        vx::results::run_written(out, name);
        throw;
    }
    vx::results::run_written(out, name);
    return py::none();
}
vx::Define d_summarize("ModelEvaluator", "summarize_and_save_results", "self, model_evaluations", &summarize);

// For every label, creates the "overall" folder and one folder per evaluated symbol, each with
// "boosters" and "plots" below it. exist_ok lets a rerun pass over folders already made. An
// example is <out>/<name>/results/ret-60/overall/boosters.
py::object make_results_dirs(vx::Args a) {
    py::handle self = a[0], record = a[1];
    py::object out = self.attr("output_dir"), name = self.attr("model_name");
    py::list keys;
    keys.append(py::str("overall"));
    for (auto symbol : basic(record, "evaluated_symbols")) {
        vx::model::check_symbol(symbol);
        keys.append(symbol);
    }
    py::object makedirs = vx::lib("os").attr("makedirs");
    for (auto label : basic(record, "ret_cols")) {
        for (auto key : keys) {
            py::str dir = results_path(out, name, {py::reinterpret_borrow<py::object>(label), T("/"),
                                                   py::reinterpret_borrow<py::object>(key)});
            for (const char* sub : {"", "/boosters", "/plots"})
                makedirs(join({dir, T(sub)}), py::arg("exist_ok") = true);
        }
    }
    return py::none();
}
vx::Define d_dirs("ModelEvaluator", "make_results_dirs", "self, model_evaluations", &make_results_dirs);

// entry is the key read from each label's details, content is the text handed to save_data, and
// file is the name under "meta/".
struct MetaFile {
    const char* entry;
    const char* content;
    const char* file;
    bool skip_when_all_empty;
};
constexpr MetaFile kMetaFiles[] = {
    {"full_features_stats", "full features stats", "full_features_stats.json", false},
    {"X_scaler_stats", "X scaler stats", "X_scaler_stats.json", true},
    {"y_scaler_stats", "y scaler stats", "y_scaler_stats.json", true},
    {"metric_over_iterations", "metric over iterations", "metric_over_iterations.json", false},
    {"init_score", "init score", "init_score.json", false},
    {"importance", "feature importance", "feature_importance.json", false},
};

// Each of the six files gets one dict, label→value, and every label's details must hold all six
// entries. The two scaler files are saved with None instead of a dict when no label has a truthy
// value. For example, two labels both without X scaler stats produce save(None, ...).
py::object save_meta(vx::Args a) {
    py::handle self = a[0], record = a[1];
    py::object out = self.attr("output_dir"), name = self.attr("model_name");
    py::list labels(basic(record, "ret_cols"));
    py::dict values[6];
    bool any_set[6] = {};
    for (auto label : labels) {
        py::object d = details(record, label);
        for (int i = 0; i < 6; ++i) {
            py::object v = d[py::str(kMetaFiles[i].entry)];
            values[i][label] = v;
            any_set[i] = any_set[i] || vx::truth(v);
        }
    }
    for (int i = 0; i < 6; ++i) {
        const MetaFile& m = kMetaFiles[i];
        py::object data = values[i];
        if (m.skip_when_all_empty && !any_set[i]) data = py::none();
        save(data, py::str(m.content), "json", results_path(out, name, {T("meta/"), T(m.file)}));
    }
    return py::none();
}
vx::Define d_meta("ModelEvaluator", "save_meta", "self, model_evaluations", &save_meta);

// One booster: all iterations to "<stem>.txt", then each count k to "<stem>_ni<k>.txt".
void save_booster(py::handle booster, py::object dir, const char* stem, py::object head, const char* tail,
                  py::handle counts) {
    // The full booster is saved with ni -1, then once per count k. For example, stem "raw_model"
    // with k=100 writes raw_model_ni100.txt, with content "<label> ni100 raw model".
    save(booster, join({head, T(tail)}), "lightgbm", join({dir, T(stem), T(".txt")}));
    for (auto k : counts) {
        py::object kk = py::reinterpret_borrow<py::object>(k);
        save(booster, join({head, T(" ni"), kk, T(tail)}), "lightgbm", join({dir, T(stem), T("_ni"), kk, T(".txt")}),
             kk);
    }
}

// Each label's raw booster goes into that label's "overall/boosters" folder.
py::object save_raw_model(vx::Args a) {
    py::handle self = a[0], record = a[1];
    py::object out = self.attr("output_dir"), name = self.attr("model_name");
    py::object counts = basic(record, "num_iterations");
    for (auto label : basic(record, "ret_cols")) {
        py::object l = py::reinterpret_borrow<py::object>(label);
        py::object booster = details(record, label)[py::str("raw_model")];
        save_booster(booster, results_path(out, name, {l, T("/overall/boosters/")}), "raw_model", l, " raw model",
                     counts);
    }
    return py::none();
}
vx::Define d_raw("ModelEvaluator", "save_raw_model", "self, model_evaluations", &save_raw_model);

py::object save_models(vx::Args a) {
    py::handle self = a[0], record = a[1];
    py::object out = self.attr("output_dir"), name = self.attr("model_name");
    py::object counts = basic(record, "num_iterations");
    for (auto label : basic(record, "ret_cols")) {
        py::object l = py::reinterpret_borrow<py::object>(label);
        py::dict models = details(record, label)[py::str("model")];
        // The model keys are checked again here, since they name folders. Each key's booster goes
        // to "<label>/<key>/boosters", with content "<label> <key> model".
        vx::model::check_symbols(models, true);
        for (auto item : models) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            save_booster(item.second, results_path(out, name, {l, T("/"), key, T("/boosters/")}), "model",
                         join({l, T(" "), key}), " model", counts);
        }
    }
    return py::none();
}
vx::Define d_models("ModelEvaluator", "save_models", "self, model_evaluations", &save_models);

}  // namespace
