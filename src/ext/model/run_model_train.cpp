// Data preparation and training of one label column: rows with a label value,
// split at the split instant, scaled and weighted, with initial scores; one
// booster trained, its initial score folded into per-key boosters.
#include "ext/model/run_model.h"

namespace {

using vx::model::index_symbols;

py::object rows_where(py::handle frame, py::object mask) { return frame.attr("__getitem__")(mask); }

// Under per-symbol limits or initial scores every test symbol needs its own
// training entry; a missing one is named with the label.
void check_test_symbols(py::handle mapping, py::handle test_symbols, py::handle ret_col) {
    // An "overall" entry serves every symbol, so there is nothing to check.
    if (mapping.attr("__contains__")("overall").cast<bool>()) return;
    for (auto s : test_symbols)
        if (!mapping.attr("__contains__")(s).cast<bool>())
            vx::raise_value_error("only support out-of-sample symbols with in-sample rows under per-symbol limits "
                                  "or initial scores: label " + vx::str(ret_col) + " has none for symbol " +
                                  vx::str(s));
}

// Each statistic's mapping is checked the way initial scores are, so a test symbol missing from
// any of them is refused before scaling.
void check_scaler_symbols(py::handle stats, py::handle test_symbols, py::handle ret_col) {
    for (auto item : py::reinterpret_borrow<py::dict>(stats)) check_test_symbols(item.second, test_symbols, ret_col);
}

// Each statistic's mapping is widened by align_to_symbols to every symbol with a label value,
// test-only ones included; per-symbol mappings pass through as they are.
py::dict expanded(py::handle stats, py::handle symbols) {
    py::object align = vx::unit("_model", "align_to_symbols");
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(stats)) out[item.first] = align(item.second, symbols);
    return out;
}

// Maps each metric name to its values from record_evaluation's entry for dataset `name`. When
// `like` is given, it returns the same metric names, each with an empty list.
py::dict metric_lists(py::handle record, const char* name, py::handle like) {
    py::dict out;
    if (!like.is_none()) {
        // No test rows: each training metric maps to an empty list.
        for (auto item : py::reinterpret_borrow<py::dict>(like)) out[item.first] = py::list();
        return out;
    }
    py::object entry = record.attr("get")(name, py::dict());
    for (auto item : py::reinterpret_borrow<py::dict>(entry)) out[item.first] = item.second;
    return out;
}

// Positional arguments follow the parameter list registered below: a[4] and a[5] bound the two
// sides, a[6] to a[8] drive training, and a[9] to a[15] are the caller's scaling, score, weight
// and evaluation callables.
py::object prepare_data_and_models(vx::Args a) {
    py::handle df = a[0], feature_cols = a[1], ret_col = a[2], decay_cols = a[3];
    py::object lgb = vx::lib("lgb");
    // Rows whose label is NaN are dropped first, so both sides and every scaler, weight and score
    // see labelled rows only.
    py::object reduced = rows_where(df, df[ret_col].attr("notna")());
    py::object ts = reduced.attr("index").attr("get_level_values")(0);
    // Training rows run up to the last in-sample instant and test rows start at the first
    // out-of-sample one; a row between the two instants goes to neither side.
    py::object train = rows_where(reduced, ts.attr("__le__")(a[4]));
    py::object test = rows_where(reduced, ts.attr("__ge__")(a[5]));
    py::object X_raw_train = train[feature_cols], X_raw_test = test[feature_cols];
    py::object y_raw_train = train[ret_col], y_raw_test = test[ret_col];
    py::object y_decay_train = train[decay_cols], y_decay_test = test[decay_cols];
    if (py::len(y_raw_train) == 0)
        vx::raise_value_error("only support labels with in-sample rows: " + vx::str(ret_col) + " has none");
    const bool has_test = py::len(y_raw_test) > 0;
    py::list test_symbols = index_symbols(test.attr("index"));

    py::print("scale " + vx::str(ret_col) + " data");
    py::list symbols = index_symbols(reduced.attr("index"));
    // Scaler statistics come from training rows only, and they are checked against the test
    // symbols before any scaling runs.
    py::object X_stats = a[9](X_raw_train);
    check_scaler_symbols(X_stats, test_symbols, ret_col);
    py::tuple X_scaled = a[10](expanded(X_stats, symbols), X_raw_train, X_raw_test);
    py::object y_stats = a[11](y_raw_train);
    check_scaler_symbols(y_stats, test_symbols, ret_col);
    py::tuple y_scaled = a[12](expanded(y_stats, symbols), y_raw_train, y_raw_test);
    py::object X_train = X_scaled[0], X_test = X_scaled[1], y_train = y_scaled[0], y_test = y_scaled[1];

    py::print("train " + vx::str(ret_col) + " model");
    py::object train_index = y_train.attr("index");
    py::object y_values = y_train.attr("to_numpy")();
    // Weights come from the training labels, timestamps and symbols. The initial scores take these
    // weights, so this order is needed.
    py::object weight = a[14](y_values, train_index.attr("get_level_values")(0).attr("to_numpy")(),
                              train_index.attr("get_level_values")(1).attr("to_numpy")());
    py::object init_score_dict = a[13](y_values, train_index.attr("get_level_values")(1).attr("to_numpy")(), weight);
    check_test_symbols(init_score_dict, test_symbols, ret_col);

    // The test set is binned by the training set as its reference, and both sets carry per-row
    // initial scores from the same mapping.
    py::object train_data = lgb.attr("Dataset")(
        X_train, py::arg("label") = y_values, py::arg("weight") = weight,
        py::arg("init_score") = vx::model::row_init_scores(init_score_dict, train_index));
    py::list valid_sets;
    valid_sets.append(train_data);
    if (has_test) {
        valid_sets.append(lgb.attr("Dataset")(
            X_test, py::arg("label") = y_test.attr("to_numpy")(), py::arg("reference") = train_data,
            py::arg("init_score") = vx::model::row_init_scores(init_score_dict, y_test.attr("index"))));
    }
    py::dict record;
    py::list callbacks;
    // record_evaluation fills `record` per dataset name: LightGBM names a validation set that is
    // the training set "training" and the second set "valid_1".
    callbacks.append(lgb.attr("log_evaluation")(a[7], true));
    callbacks.append(lgb.attr("record_evaluation")(record));
    py::object raw_model = lgb.attr("train")(a[8], train_data, py::arg("num_boost_round") = a[6],
                                             py::arg("valid_sets") = valid_sets, py::arg("feval") = a[15],
                                             py::arg("callbacks") = callbacks);
    py::object model_dict = vx::unit("_model", "integrate_init_score_into_raw_model")(raw_model, init_score_dict);
    py::dict metrics;
    metrics["train"] = metric_lists(record, "training", py::none());
    // Without test rows there is no "valid_1" entry, so the test side gets the training metric
    // names with empty lists.
    metrics["test"] = has_test ? metric_lists(record, "valid_1", py::none())
                               : metric_lists(record, "", metrics["train"]);
    raw_model.attr("free_dataset")();
    // Returns sixteen values, in the order run_label takes them as `prepared`.
    return py::make_tuple(X_stats, y_stats, raw_model, init_score_dict, model_dict, metrics, X_raw_train,
                          y_raw_train, y_decay_train, X_train, y_train, X_raw_test, y_raw_test, y_decay_test,
                          X_test, y_test);
}
vx::Define d_prepare("", "prepare_data_and_models",
                     "full_features_df, feature_cols, ret_col, ret_decay_cols, last_insample_ts, first_outsample_ts, "
                     "num_boost_round, log_evaluation_period, training_params, calculate_scaler_stats_dict_X, "
                     "calculate_scaled_data_X, calculate_scaler_stats_dict_y, calculate_scaled_data_y, "
                     "calculate_init_score, calculate_weight, feval",
                     &prepare_data_and_models);

}  // namespace
