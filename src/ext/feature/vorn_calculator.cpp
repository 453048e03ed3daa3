// VORNFeatureCalculator frame: the probe for the expression engine, the time
// family's expressions, the funding-time family (no engine form) and the day's
// entry: plan the selected expressions and, when validating, simulate the plan
// per trade symbol and regroup the engine's columns into one table per feature.
#include "ext/feature/pynum.h"

#include <numbers>

namespace {

using namespace vx::feature;
using vx::truth;

// Imported from vorn.feature and stored on the instance under the same names; add_features later
// reads FeatureFactory, make_feature_plan and run_interval_sim through self.
const char* const kEngineNames[] = {"expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"};

py::object init(vx::Args a) {
    py::handle self = a[0];
    // The base initialiser runs first. If vorn cannot be found, is_available is set false and none
    // of the engine names are stored.
    vx::unit("_feature", "FeatureCalculator").attr("__init__")(self, "exprs");
    if (!vx::truth(vx::lib("find_spec")("vorn"))) {
        self.attr("is_available") = py::bool_(false);
        return py::none();
    }
    // from vorn.feature import expr, FeatureFactory, make_feature_plan, run_interval_sim
    py::list names;
    for (const char* n : kEngineNames) names.append(py::str(n));
    // A non-empty fromlist makes the import return vorn.feature itself rather than the top
    // package; level 0 is an absolute import.
    py::object mod = steal_result(PyImport_ImportModuleLevel("vorn.feature", nullptr, nullptr, names.ptr(), 0));
    for (const char* n : kEngineNames) {
        // Names are checked in order, so those before a missing one are already stored on self
        // when the ImportError is raised, and is_available is not set here.
        if (!py::hasattr(mod, n)) {
            py::object file = py::getattr(mod, "__file__", py::str("unknown location"));
            PyErr_SetString(PyExc_ImportError, ("cannot import name '" + std::string(n) +
                                                 "' from 'vorn.feature' (" + vx::str(file) + ")")
                                                    .c_str());
            throw py::error_already_set();
        }
        self.attr(n) = mod.attr(n);
    }
    self.attr("is_available") = py::bool_(true);
    return py::none();
}

// Day of week (continuous: whole days since the epoch plus 4, modulo 7, with
// the elapsed share of the day), cosine and sine of the time of day.
py::object add_time_exprs(vx::Args a) {
    py::handle exprs_map = a[1];
    py::object expr = a[0].attr("expr");
    py::object ts = expr.attr("Literal")("ts");
    // ts is divided by 1e9 to give seconds, then by 86400 to give days. For example, 1.5 days
    // gives day_of_week (1.5+4) mod 7 = 5.5. These operators build expression trees on the
    // Literal.
    py::object days = ts / py::float_(1e9) / py::int_(86400);
    // modulo goes through PyNumber_Remainder, so it applies to expression objects as it does to
    // numbers.
    py::object day_of_week = modulo(days + py::int_(4), py::int_(7));
    // The angle is 2π times the days, so whole days drop out of cos and sin and only the time of
    // day remains.
    py::object angle = ts / py::float_(1e9) / py::int_(86400) * py::int_(2) * py::float_(std::numbers::pi);
    exprs_map[py::str("time|day_of_week")] = day_of_week;
    exprs_map[py::str("time|time_of_day0")] = expr.attr("Ops").attr("cos")(angle);
    exprs_map[py::str("time|time_of_day1")] = expr.attr("Ops").attr("sin")(angle);
    return py::reinterpret_borrow<py::object>(exprs_map);
}

// The funding-time features have no engine form.
py::object add_funding_time_exprs(vx::Args a) { return py::reinterpret_borrow<py::object>(a[1]); }

// One trade symbol's engine input: per exchange-market, a table of the time
// column and the market's raw columns of that symbol. A feed that has no
// column for the symbol (its reference symbol is delisted) gives missing values.
py::list symbol_input(py::handle cut, const py::list& exchange_markets, py::handle symbol, py::handle index_name) {
    py::object constants = vx::unit("_tools", "Constants");
    py::object pd = vx::lib("pd");
    py::object np = vx::lib("np");
    py::list data;
    std::string sym = vx::str(symbol);
    for (auto em : exchange_markets) {
        std::string em_text = vx::str(em);
        // The market is the part of "exchange_market" after the first underscore.
        py::object market = em.attr("split")("_")[py::int_(1)];
        py::dict columns;
        for (auto raw : constants.attr("get_raw_features")(market)) {
            py::object frame = cut[py::str(em_text + "." + vx::str(raw))];
            // The column membership test returns -1 on a Python error, which is re-raised.
            int has = PySequence_Contains(frame.attr("columns").ptr(), symbol.ptr());
            if (has < 0) throw py::error_already_set();
            py::object column = has ? frame.attr("loc")[py::make_tuple(label_slice(Py_None, Py_None), symbol)]
                                    : pd.attr("Series")(np.attr("nan"), py::arg("index") = frame.attr("index"),
                                                        py::arg("dtype") = "float64");
            columns[py::str(em_text + "_" + sym + "." + vx::str(raw))] = column;
        }
        py::object table = pd.attr("DataFrame")(columns);
        // The index is moved into a column named index_name, placed ahead of the market columns.
        data.append(table.attr("rename_axis")(index_name).attr("reset_index")());
    }
    return data;
}

py::object add_features(vx::Args a) {
    py::handle self = a[0], features_map = a[1], features = a[2], selector = a[3], is_validating = a[4];
    py::handle look_back_days = a[5], start_time = a[6], end_time = a[7];
    py::object constants = vx::unit("_tools", "Constants");
    py::object basic = constants.attr("get_basic_features")();
    py::dict result;
    for (auto item : features_map.attr("items")()) {
        py::object key = item[py::int_(0)];
        // Only entries whose key is a basic feature go into the result unchanged.
        int r = PySequence_Contains(basic.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) result[key] = item[py::int_(1)];
    }
    py::dict cut;
    py::object upto = label_slice(Py_None, end_time);
    // Every frame is cut at end_time; a label slice in .loc includes the end.
    for (auto item : features_map.attr("items")()) cut[item[py::int_(0)]] = item[py::int_(1)].attr("loc")[upto];
    // Without the engine, the basic entries come back with None for the plan.
    if (!vx::truth(self.attr("is_available"))) return py::make_tuple(result, py::none());

    py::object factory = self.attr("FeatureFactory"), make_plan = self.attr("make_feature_plan");
    py::object dti = constants.attr("DUMP_TIME_INTERVAL");
    py::list exchange_markets;
    for (auto item : cut) {
        py::handle key = item.first;
        // Each key ending in ".price" gives one exchange-market, the text before its first dot.
        if (vx::truth(key.attr("endswith")(".price"))) exchange_markets.append(key.attr("split")(".")[py::int_(0)]);
    }
    py::object merge_steps = self.attr("get_merge_steps")(features);
    py::object exprs_map = self.attr("process_features")(py::dict(), features, selector);
    py::object plan = make_plan(py::arg("features") = factory.attr("exprs")(exprs_map),
                                py::arg("base_interval_secs") = dti, py::arg("symbols") = exchange_markets,
                                py::arg("merge_steps") = merge_steps, py::arg("lookback_days") = look_back_days);
    // Without validation only the plan is built; no simulation runs.
    if (!vx::truth(is_validating)) return py::make_tuple(result, plan);

    py::object run_sim = self.attr("run_interval_sim");
    py::object index_name = constants.attr("INDEX_NAME");
    py::object from = label_slice(start_time, Py_None);
    py::dict pending;  // feature name -> list of per-symbol series
    // Symbols come from the columns of cut["price"], which must exist.
    for (auto symbol : cut[py::str("price")].attr("columns")) {
        py::list data = symbol_input(cut, exchange_markets, symbol, index_name);
        py::object res = run_sim(py::arg("feature_plan") = plan, py::arg("data") = data).attr("to_df")();
        // The engine output is indexed by time and keeps only rows from start_time on.
        res = res.attr("set_index")(index_name).attr("loc")[from];
        for (auto column : res.attr("columns")) {
            if (!pending.contains(column)) pending[column] = py::list();
            // Each engine column collects one series per symbol, renamed to that symbol.
            pending[column].cast<py::list>().append(res[column].attr("rename")(symbol));
        }
    }
    py::object concat = vx::lib("pd").attr("concat");
    for (auto item : pending)
        result[item.first] = concat(item.second, py::arg("axis") = 1).attr("rename_axis")("symbol", py::arg("axis") = 1);
    return py::make_tuple(result, plan);
}

vx::Define d1("VORNFeatureCalculator", "__init__", "self", &init);
vx::Define d2("VORNFeatureCalculator", "add_time_exprs", "self, exprs_map", &add_time_exprs);
vx::Define d3("VORNFeatureCalculator", "add_funding_time_exprs", "self, exprs_map, exchange_market",
              &add_funding_time_exprs);
vx::Define d4("VORNFeatureCalculator", "add_features",
              "self, features_map, features, selector, is_validating, look_back_days, start_time, end_time",
              &add_features);

}  // namespace
