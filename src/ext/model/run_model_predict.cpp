// Raw predictions (booster plus initial scores) and neutralized signals.
#include "ext/model/run_model.h"

namespace vx::model {

// The symbol level's distinct values, in order of first appearance, as a list.
py::list index_symbols(py::handle index) {
    return lib("pd").attr("unique")(index.attr("get_level_values")(1)).attr("tolist")();
}

// Gives one initial score per row. An "overall" entry is first widened to every symbol, each
// symbol's scores are stacked in symbol order, and get_indexer gives each row its symbol's place
// in that stack. With symbols [A, B], scores {A: [0.1], B: [0.3]} and rows B, A, B, the codes are
// [1, 0, 1] and the result is [0.3, 0.1, 0.3].
py::object row_init_scores(py::handle init_score_dict, py::handle index) {
    py::object np = lib("np");
    py::list symbols = index_symbols(index);
    py::object expanded = unit("_model", "align_to_symbols")(init_score_dict, symbols);
    py::list table;
    for (auto s : symbols) table.append(expanded[s]);
    py::object codes = lib("pd").attr("Index")(symbols, py::arg("dtype") = "object")
                           .attr("get_indexer")(index.attr("get_level_values")(1));
    py::object per_symbol = np.attr("asarray")(table, py::arg("dtype") = "float64");
    // This is checked before the [0] below, which an empty stack could not answer.
    if (py::len(symbols) == 0) return np.attr("zeros")(0);
    py::object rows = per_symbol.attr("__getitem__")(codes);
    // One score per symbol gives a flat vector; several scores keep one row of scores per index
    // row.
    if (py::len(per_symbol.attr("__getitem__")(0)) == 1) return rows.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
    return rows;
}

}  // namespace vx::model

namespace {

py::object calculate_predictions(vx::Args a) {
    py::handle raw_model = a[0], init_score_dict = a[1], X = a[2], num_iteration = a[3], signals = a[4], method = a[5];
    py::object np = vx::lib("np"), pd = vx::lib("pd");
    py::object raw;
    // A frame without rows is predicted on one zero row with its column count and then sliced to
    // no rows, so raw keeps the form of a booster output.
    const bool empty = py::len(X) == 0;
    if (empty) {
        py::object zeros = np.attr("zeros")(py::make_tuple(1, py::len(X.attr("columns"))));
        raw = raw_model.attr("predict")(zeros).attr("__getitem__")(py::slice(0, 0, 1));
    } else {
        py::object scores;
        // An "overall" entry is one score array added to every row as it is; otherwise each row
        // gets its own symbol's score.
        if (init_score_dict.attr("__contains__")("overall").cast<bool>())
            scores = np.attr("asarray")(init_score_dict[py::str("overall")], py::arg("dtype") = "float64");
        else
            scores = vx::model::row_init_scores(init_score_dict, X.attr("index"));
        py::object predicted = raw_model.attr("predict")(X, py::arg("num_iteration") = num_iteration);
        raw = predicted.attr("__add__")(scores);
    }
    py::object y_preds = pd.attr("DataFrame")(signals(raw), py::arg("index") = X.attr("index"));
    // Without rows there is no cross-section to neutralize.
    if (!empty && vx::truth(method)) {
        py::object neutralize = vx::unit("_tools", "calculate_cross_sectional_neutralization");
        for (auto column : py::list(y_preds.attr("columns"))) {
            // Each signal column is unstacked to a time-by-symbol table, neutralized across
            // symbols and stacked back. dropna removes the cells that unstack filled for missing
            // pairs, and the assignment aligns on the index.
            py::object table = y_preds[column].attr("unstack")();
            py::object neutral = neutralize(table, method, true);
            py::object stacked = neutral.attr("stack")(py::arg("future_stack") = true).attr("dropna")();
            y_preds.attr("__setitem__")(column, stacked);
        }
    }
    return py::make_tuple(raw, y_preds);
}
vx::Define d_pred("", "calculate_predictions",
                  "raw_model, init_score_dict, X, num_iteration, calculate_signals, neutralization_method",
                  &calculate_predictions);

}  // namespace
