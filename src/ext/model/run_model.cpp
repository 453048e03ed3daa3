// run_model: the model run driver. Set-up (split, columns, symbols, scaler,
// loss and weight callables, signal indexes), then per label column the
// training, statistics of features and labels, and per iteration count the
// importance, predictions, prediction columns and prediction statistics,
// gathered in the evaluations record; finally the optional Feather dump.
#include "ext/model/model_stats.h"
#include "ext/model/run_model.h"
#include "ext/model/run_model_label.h"

#include "ext/frame/error_notes.h"
#include "ext/tools/dates.h"

#include <cerrno>
#include <cstring>

namespace {

using vx::truth;

// The run set-up checks, before any label trains or any caller object changes.
void check_labels_have_insample_rows(py::handle df, py::handle ret_cols, py::handle last) {
    py::object before = df.attr("index").attr("get_level_values")(0).attr("__le__")(last);
    for (auto col : ret_cols) {
        py::object present = df[col].attr("notna")().attr("to_numpy")();
        if (!truth(present.attr("__and__")(before.attr("__array__")()).attr("any")()))
            vx::raise_value_error("only support labels with in-sample rows: " + vx::str(col) + " has none");
    }
}

// The factories name a mapping that misses a key, or holds a refused value,
// by their own parameter names; in a run it is the entry of
// model_params_dict, and the two scalers share one factory, so the note says
// which entry.
template <class F>
py::object naming_entries(std::initializer_list<std::pair<const char*, const char*>> entries, F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception) && py::hasattr(e.value(), "__notes__")) {
            py::list notes = e.value().attr("__notes__");
            for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(notes)); ++i)
                for (const auto& [param, entry] : entries)
                    if (py::object(notes[i]).equal(py::str(std::string("in ") + param)))
                        notes[i] = py::str(std::string("in model_params_dict['") + entry + "']");
        }
        throw;
    }
}

// Every selected signal is a column of the loss's signals table; another
// index would fail with the table's KeyError only after the first booster
// trained. The same KeyError comes before any work, with a note on what the
// loss gives.
void check_signal_idxs(py::handle signal_idxs, py::handle signal_count) {
    // only a sequence is walked here: an iterator would be used up before the
    // label steps walk it, and anything else fails there as before
    if (!PySequence_Check(signal_idxs.ptr()) || PyUnicode_Check(signal_idxs.ptr())) return;
    py::object signals = py::module_::import("builtins").attr("range")(signal_count);
    for (py::handle idx : signal_idxs) {
        const int r = PySequence_Contains(signals.ptr(), idx.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) {
            const int64_t count = vx::whole_arg(signal_count, "signal_count");
            vx::raise_with_note(PyExc_KeyError, idx,
                                "only support signal_idxs among the loss's " + std::to_string(count) +
                                    (count == 1 ? " signal (0)" : " signals (0 to " + std::to_string(count - 1) + ")") +
                                    ", got " + vx::repr(idx));
        }
    }
}

// DATES as the weights read it: date texts "YYYYMMDD", since every training
// row's calendar date is looked up among them. The recency weights give each
// date one weight, by its place in the list: a date listed twice would move
// every weight and train a model other than the run's days give, and a list
// newest first would favour the earliest days. Refused before anything
// trains; the order and repetition only when a recency method is set.
void check_dates_of_weights(py::handle weight_sub_params) {
    py::list dates = vx::listed_dates(vx::constant("DATES"));
    if (!vx::sets_recency(weight_sub_params)) return;
    vx::refuse_repeated_dates(dates);
    vx::refuse_unordered_dates(dates);
}

// A list setting walked once per label and iteration count: a text, a single
// number or an iterator (used up by its first walk) is refused naming the key.
void check_walked_list(py::handle value, const char* key, const char* what) {
    vx::list_arg(value, key, what);
    const std::string refusal = std::string("only support a list of ") + what + " for " + key + ", got " + vx::repr(value);
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        vx::raise_type_error(refusal);
    }
    const bool is_iterator = it == value.ptr();
    Py_DECREF(it);
    if (is_iterator) vx::raise_type_error(refusal + " (an iterator is used up by its first walk)");
}

// A single number where the signal indexes are listed: 0 tests false and
// would select every signal, so it is refused as any other number is. A
// numpy array of no dimension is the number it holds, never its truth
// value; a truth value (False) stays an empty value.
bool single_number(py::handle value) {
    py::object v = vx::held_list(value);
    py::object np = vx::lib("np");
    if (py::isinstance(v, np.attr("ndarray"))) v = v.attr("item")();
    if (PyBool_Check(v.ptr()) || py::isinstance(v, np.attr("bool_"))) return false;
    return vx::is_real_number(v);
}

// An integer setting (int, numpy integers): LightGBM counts rounds in a range.
void check_integer(py::handle value, const char* key) {
    if (!PyIndex_Check(value.ptr()))
        vx::raise_type_error(std::string("only support an integer for ") + key + ", got " + vx::repr(value));
}

// The model parameters read as values of their own, checked where the run
// reads them, before any caller object changes or anything trains.
void check_model_params(const std::vector<py::object>& p) {
    if (!PyList_Check(p[1].ptr()))
        vx::raise_type_error("only support a list of percentiles for stats_percentiles, got " + vx::repr(p[1]));
    check_integer(p[2], "num_boost_round");
    vx::real_arg(p[3], "log_evaluation_period");
    check_walked_list(p[4], "num_iterations", "iteration counts");
    for (py::handle k : p[4]) check_integer(k, "each of num_iterations");
    if (single_number(p[5]))
        vx::raise_type_error("only support a list of signal indexes for signal_idxs, got " + vx::repr(p[5]));
    if (truth(vx::held_list(p[5]))) check_walked_list(p[5], "signal_idxs", "signal indexes");
}

std::string dump_path(py::handle output_dir, py::handle model_name) {
    return vx::str(output_dir) + "/" + vx::str(model_name) + "/dump/full_features.feather";
}

// The dump directory must exist before the first booster trains, so a
// missing one does not cost the whole run at its end.
void check_dump_dir(const std::string& path) {
    py::object os_path = vx::lib("os").attr("path");
    py::object dir = os_path.attr("dirname")(path);
    if (!truth(os_path.attr("isdir")(dir))) {
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(ENOENT, std::strerror(ENOENT), dir).ptr());
        throw py::error_already_set();
    }
}

py::object run_model(vx::Args a) {
    py::handle output_dir = a[0], model_name = a[1], df = a[3], params = a[4];
    const char* keys[] = {"sample_split_date", "stats_percentiles", "num_boost_round", "log_evaluation_period",
                          "num_iterations", "signal_idxs", "neutralization_method", "X_scaler_sub_params",
                          "y_scaler_sub_params", "loss_sub_params", "weight_sub_params", "training_sub_params"};
    std::vector<py::object> p;
    for (const char* k : keys) p.push_back(params[py::str(k)]);
    check_model_params(p);
    check_dates_of_weights(p[10]);
    vx::model::Run run;
    run.df = py::reinterpret_borrow<py::object>(df);
    py::tuple split = vx::unit("_model", "resolve_sample_ts")(p[0]);
    run.last = split[0];
    run.first = split[1];
    py::list fixed;
    for (double q : {0.01, 0.05, 0.1, 0.9, 0.95, 0.99}) fixed.append(py::float_(q));
    py::object joined = p[1] + fixed;
    py::object builtins = py::module_::import("builtins");
    run.stats_percentiles = builtins.attr("sorted")(builtins.attr("set")(joined));
    run.layout = vx::model::stats_layout(run.stats_percentiles);
    py::tuple cols = vx::unit("_model", "resolve_model_cols")(df);
    run.feature_cols = cols[0];
    py::list ret_cols = cols[1];
    py::dict decay_dict = cols[2];
    check_labels_have_insample_rows(df, ret_cols, run.last);
    const bool dumping = truth(a[2]);
    const std::string dump = dump_path(output_dir, model_name);
    if (dumping) check_dump_dir(dump);
    // Symbols name folders and files of the results: an unsafe one is refused
    // before any caller object changes or anything trains.
    vx::model::check_symbols(vx::lib("pd").attr("unique")(df.attr("index").attr("get_level_values")(1)));

    py::tuple resolved = vx::unit("_model", "resolve_symbols")(df, run.last, run.first, p[7], p[8], p[9]);
    run.evaluated = resolved[3];
    py::tuple X_scaler = naming_entries({{"scaler_sub_params", "X_scaler_sub_params"}},
                                        [&] { return vx::unit("_scaler", "setup_scaler")(resolved[0]); });
    py::tuple y_scaler = naming_entries({{"scaler_sub_params", "y_scaler_sub_params"}},
                                        [&] { return vx::unit("_scaler", "setup_scaler")(resolved[1]); });
    py::tuple loss = naming_entries({{"loss_sub_params", "loss_sub_params"}, {"training_sub_params", "training_sub_params"}},
                                    [&] { return vx::unit("_loss", "setup_loss")(p[11], resolved[2]); });
    py::object calculate_weight = naming_entries({{"weight_sub_params", "weight_sub_params"}},
                                                 [&] { return vx::unit("_weight", "setup_weight")(p[10]); });
    run.signal_idxs = vx::unit("_model", "get_signal_idxs")(p[5], loss[1]);
    check_signal_idxs(run.signal_idxs, loss[1]);
    run.num_iterations = p[4];
    run.neutralization_method = p[6];
    run.calculate_signals = loss[5];
    run.calculate_loss = loss[4];
    run.keys = py::list();
    run.keys.append("overall");
    for (auto s : run.evaluated) run.keys.append(s);

    py::dict basic;
    basic["ret_cols"] = ret_cols;
    basic["num_iterations"] = p[4];
    basic["signal_idxs"] = run.signal_idxs;
    basic["evaluated_symbols"] = run.evaluated;
    py::dict details;
    for (auto col : ret_cols) details[col] = py::none();
    py::dict record;
    record["basic"] = basic;
    record["details"] = details;

    for (auto col : ret_cols) {
        py::object L = py::reinterpret_borrow<py::object>(col);
        py::print("====================run " + vx::str(L) + " model====================");
        py::tuple prepared = vx::unit("_model", "prepare_data_and_models")(
            df, run.feature_cols, L, decay_dict[L], run.last, run.first, p[2], p[3], loss[0], X_scaler[0],
            X_scaler[1], y_scaler[0], y_scaler[1], loss[2], calculate_weight, loss[3]);
        details[L] = vx::model::run_label(run, L, decay_dict[L], prepared);
    }
    if (dumping) vx::unit("_tools", "save_data")(df, "full features", "dataframe", dump);
    return std::move(record);
}
vx::Define d_run("", "run_model", "output_dir, model_name, is_dumping, full_features_df, model_params_dict",
                 &run_model);

}  // namespace
