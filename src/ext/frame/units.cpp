// The fixed tables of the module: submodules, the ten unit bodies (imports,
// aliases, classes with their methods, functions, in binding order), the export
// table and the imported-name table.
#include "ext/frame/frame.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>

namespace vx::frame {

namespace {
// Short aliases for the method kinds used across the tables below; S marks methods whose
// definitions take no self, as ReturnCalculator.find_extreme_time does.
constexpr Kind P = Kind::plain;
constexpr Kind S = Kind::static_method;
constexpr Kind C = Kind::class_method;

// The 27 feature families in their order.
const char* const kFamilies[] = {
    "time", "macd", "rsi", "price_move_range", "price_trend", "price_volume_corr", "ohlcv",
    "high_low_quantile", "volatility", "high_low_time", "volume", "directional_volume",
    "count_volume", "price_hl_volume", "volume_spike_ohlcv", "kline_engulfing", "spread",
    "bbo_idq", "bbo_count", "bbo_move", "ob_volume", "ob_center", "basis", "fixedstart",
    "funding_rate", "funding_time", "index",
};

// Family methods "add_<family>_<suffix>"; the engine and look-back calculators
// list volume_spike_ohlcv before price_hl_volume. The composed names live in a
// deque, which never moves an element once stored, so the pointers the method
// specs keep stay valid.
void add_family_methods(std::vector<MethodSpec>& out, const char* suffix, bool spike_first) {
    // Grows by 27 strings per call and is never cleared; build_units calls this three times, once
    // per family class, so it ends holding 81 names.
    static std::deque<std::string> storage;
    for (const char* fam : kFamilies) {
        std::string f = fam;
        // With spike_first, the entries at positions 13 and 14 trade places, so the exprs and
        // look_back lists read add_volume_spike_ohlcv_<suffix> before
        // add_price_hl_volume_<suffix>; every other family keeps its place.
        if (spike_first && f == "price_hl_volume") f = "volume_spike_ohlcv";
        else if (spike_first && f == "volume_spike_ohlcv") f = "price_hl_volume";
        // For example, family rsi with suffix look_back gives add_rsi_look_back.
        storage.push_back("add_" + f + "_" + suffix);
        out.push_back({storage.back().c_str(), P});
    }
}

// Assembles a class whose method list is head, then the 27 family methods, then tail;
// PYFeatureCalculator thus gets 2 + 27 + 1 = 30 methods, ending in add_features.
ClassSpec family_class(const char* name, const char* base, std::vector<MethodSpec> head,
                       const char* suffix, bool spike_first, std::vector<MethodSpec> tail) {
    // head is moved in as the class's method list, so the family methods land after it and the
    // order of the result is the binding order.
    ClassSpec c{name, base, std::move(head)};
    add_family_methods(c.methods, suffix, spike_first);
    for (auto& m : tail) c.methods.push_back(m);
    return c;
}

// Ten units, in the order their bodies are bound: tools, data, feature, label, loss, model,
// parallel, sampler, scaler, weight. Each entry gives the unit name, its imports, a list of
// submodule names, its classes with base and methods, its functions and, for data alone, an extra
// list. engine has no unit here; its exports come from kernel_names.
std::vector<UnitSpec> build_units() {
    std::vector<UnitSpec> u;
    // An import entry reads module, attribute or null, bound name: a null attribute binds the
    // whole module under the name, as numpy under np, while the last entry binds the datetime
    // attribute of the datetime module. Every Constants method is a class method.
    u.push_back({"tools",
                 {{"os", nullptr, "os"}, {"time", nullptr, "time"}, {"json", nullptr, "json"},
                  {"shutil", nullptr, "shutil"}, {"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"},
                  {"datetime", "datetime", "datetime"}},
                 {"tools"},
                 {{"Constants", nullptr,
                   {{"set", C}, {"get_raw_features", C}, {"get_multiplied_and_divided_features", C},
                    {"get_interval_features", C}, {"get_non_interval_features", C},
                    {"get_basic_features", C}, {"get_agg_type", C}}}},
                 {"get_current_time", "get_required_cols", "check_merge_step",
                  "calculate_cross_sectional_neutralization", "calculate_date_weight", "save_data",
                  "set_constants", "save_data_issues_and_task_runs"}});
    // No classes, so data exports only its twelve functions.
    u.push_back({"data",
                 {{"json", nullptr, "json"}, {"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}},
                 {"data", "tools"},
                 {},
                 {"get_trade_exchange_market", "read_symbol_names_map", "read_meta_info",
                  "get_dynamic_symbols", "get_trade_symbols", "get_symbol", "create_empty_dataframe",
                  "read_raw_features", "calculate_funding_time", "process_raw_features",
                  "read_data_to_features_map", "transform_features_map_to_full_features_df"},
                 {"zstandard"}});  // its ZstdError records a file of bad compressed data
    // The three family classes all name FeatureCalculator as base; only PYFeatureCalculator keeps
    // the plain family order, with suffix features, while VORNFeatureCalculator (29 methods) and
    // LookBackCalculator (30) take the swapped order.
    u.push_back({"feature",
                 {{"copy", nullptr, "copy"}, {"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"},
                  {"collections", "deque", "deque"}, {"importlib.util", "find_spec", "find_spec"}},
                 {"engine", "feature", "tools"},
                 {{"MergedIntervalFeatureCalculator", nullptr,
                   {{"__init__", P}, {"calculate_non_current_features", P},
                    {"calculate_current_features", P}, {"calculate", P}}},
                  {"RollingStatisticsCalculator", nullptr,
                   {{"__init__", P}, {"get_sign", S}, {"find_rolling_extreme_position", S},
                    {"calculate_without_interpolate", P}, {"calculate_with_interpolate", P},
                    {"calculate_basic_statistics", P}, {"calculate_derived_statistics", P},
                    {"calculate", P}}},
                  {"FeatureCalculator", nullptr,
                   {{"__init__", P}, {"get_exchange_market_short_name", S}, {"get_merge_steps", S},
                    {"adjust_cummulative_current_features", S}, {"select_features", S},
                    {"process_features", P}}},
                  family_class("PYFeatureCalculator", "FeatureCalculator",
                               {{"__init__", P}, {"add_merged_interval_features", P}}, "features", false,
                               {{"add_features", P}}),
                  family_class("VORNFeatureCalculator", "FeatureCalculator", {{"__init__", P}}, "exprs",
                               true, {{"add_features", P}}),
                  family_class("LookBackCalculator", "FeatureCalculator",
                               {{"__init__", P}, {"calculate_start_time", S}}, "look_back", true,
                               {{"check_look_back", P}})},
                 {"add_features", "validate_and_save_features"}});
    // ReturnCalculator's __init__, update_horizon_limits and static find_extreme_time, and the
    // unit function calculate_return, have their definitions in the label calculator and entry
    // sources. The function calculate_return and the method ReturnCalculator.calculate_return get
    // different keys in registry_faults, one with a leading dot and one with the class name.
    u.push_back({"label",
                 {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}, {"collections", "deque", "deque"}},
                 {"engine", "label", "tools"},
                 {{"ReturnPreparedData", nullptr,
                   {{"__init__", P}, {"update_merge_step", P}, {"prepare_basic_data", P},
                    {"prepare_cumulative_horizon", P}, {"prepare_missing_value_segments", P},
                    {"prepare_funding", P}, {"slice_from_start_time", P}, {"prepare_all", P}}},
                  {"ReturnCalculator", nullptr,
                   {{"__init__", P}, {"find_extreme_time", S}, {"update_horizon_limits", P},
                    {"initialize_target_time", P}, {"adjust_target_time_by_limit_horizon", P},
                    {"adjust_target_time_by_missing_value", P}, {"calculate_is_valid", P},
                    {"adjust_target_time_by_limit_duration", P}, {"select_target_time_on_path", P},
                    {"calculate_target_time", P}, {"calculate_raw_return", P}, {"slice_to_end_time", P},
                    {"adjust_raw_return", P}, {"calculate_weight", P}, {"record_data_issues", P},
                    {"calculate_return", P}}}},
                 {"calculate_return"}});
    // Shared method lists: nll is copied into both NLL loss classes and pnl into all three PNL
    // ones; nll alone adds calculate_signals.
    std::vector<MethodSpec> nll = {{"__init__", P}, {"calculate_init_score_analytical", P},
                                   {"objective", P}, {"feval", P}, {"calculate_signals", P}};
    std::vector<MethodSpec> pnl = {{"__init__", P}, {"calculate_init_score_analytical", P},
                                   {"objective", P}, {"feval", P}};
    // Every loss class but Loss names Loss as its base; BuiltinLoss lists only three methods.
    u.push_back({"loss",
                 {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}, {"lightgbm", nullptr, "lgb", true},
                  {"scipy.optimize", "minimize", "minimize", true}},
                 {"loss"},
                 {{"Loss", nullptr,
                   {{"__init__", P}, {"calculate_weighted_quantile", S}, {"calculate_init_score_analytical", P},
                    {"calculate_init_score_numerical", P}, {"calculate_init_score", P}, {"objective", P},
                    {"feval", P}, {"calculate_loss", P}, {"calculate_signals", P}}},
                  {"BuiltinLoss", "Loss",
                   {{"__init__", P}, {"calculate_init_score_analytical", P}, {"calculate_loss", P}}},
                  {"NormalDistributionNLLLoss", "Loss", nll},
                  {"TDistributionNLLLoss", "Loss", nll},
                  {"PNLLoss", "Loss", pnl},
                  {"SoftPNLLoss", "Loss", pnl},
                  {"NormalizedPNLLoss", "Loss", pnl}},
                 {"setup_loss"}});
    // summarize_and_save_results appears as both a ModelEvaluator method and a unit function;
    // their keys differ, so both stand. pyplot, bound as plt, is kept out of imported_table, while
    // GridSpec is not.
    u.push_back({"model",
                 {{"os", nullptr, "os"}, {"json", nullptr, "json"}, {"numpy", nullptr, "np"},
                  {"pandas", nullptr, "pd"}, {"lightgbm", nullptr, "lgb", true},
                  {"matplotlib.pyplot", nullptr, "plt", true}, {"matplotlib.gridspec", "GridSpec", "GridSpec", true}},
                 {"loss", "model", "scaler", "tools", "weight"},
                 {{"ModelEvaluator", nullptr,
                   {{"__init__", P}, {"make_results_dirs", P}, {"save_meta", P}, {"save_raw_model", P},
                    {"save_models", P}, {"plot_metric_over_iterations", P}, {"plot_feature_importance", P},
                    {"plot_model_performance", P}, {"save_plots", P}, {"summarize_and_save_results", P}}},
                  {"ModelInfo", nullptr,
                   {{"__init__", P}, {"initialize_info_dict", P}, {"load_scripts", P},
                    {"load_data_issues", P}, {"load_feature_comparison", P}, {"load_feature_plan", P},
                    {"load_log", P}, {"load_task_runs", P}, {"load_feature_importance", P},
                    {"load_full_features_stats", P}, {"load_init_score", P},
                    {"load_metric_over_iterations", P}, {"load_X_scaler_stats", P},
                    {"load_y_scaler_stats", P}, {"load_meta", P}, {"load_overall", P},
                    {"load_evaluated_symbols", P}, {"load_results", P}, {"load_all", P},
                    {"make_output_dirs", P}, {"save_scripts", P}, {"save_data_issues", P},
                    {"save_feature_comparison", P}, {"save_feature_plan", P}, {"save_log", P},
                    {"save_task_runs", P}, {"save_feature_importance", P}, {"save_full_features_stats", P},
                    {"save_init_score", P}, {"save_metric_over_iterations", P}, {"save_X_scaler_stats", P},
                    {"save_y_scaler_stats", P}, {"save_meta", P}, {"save_overall", P},
                    {"save_evaluated_symbols", P}, {"save_results", P}, {"save_all", P}}}},
                 {"load_and_save_model_info", "resolve_sample_ts", "resolve_model_cols", "resolve_symbols",
                  "get_signal_idxs", "align_to_symbols", "integrate_init_score_into_raw_model",
                  "prepare_data_and_models", "calculate_descriptive_stats", "slice_symbol_data",
                  "calculate_predictions", "calculate_scores", "run_model", "summarize_and_save_results"}});
    // parallel imports os and pandas but not numpy, so the np row of imported_table leaves it out.
    u.push_back({"parallel",
                 {{"os", nullptr, "os"}, {"pandas", nullptr, "pd"}, {"threading", "Thread", "Thread"},
                  {"multiprocessing", "Manager", "Manager"}, {"joblib", "Parallel", "Parallel"},
                  {"joblib", "delayed", "delayed"}},
                 {"data", "feature", "label", "parallel", "sampler", "tools"},
                 {{"DurationRecorder", nullptr, {{"__init__", P}, {"record", P}}},
                  {"ProgressBar", nullptr, {{"__init__", P}, {"update", P}}}},
                 {"initialize_task_runs", "update_progress_bar", "update_task_runs_before_running",
                  "prepare_daily_full_features_df_impl", "update_task_runs_after_running",
                  "prepare_daily_full_features_df", "finalize_task_runs", "prepare_full_features_df"}});
    // Like data, sampler has no classes and exports only its three functions.
    u.push_back({"sampler",
                 {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}},
                 {"sampler", "tools"},
                 {},
                 {"check_is_triggered", "sample_valid_data", "sample_data"}});
    // A three-level chain: ClipScaler and TanhScaler name LowerUpperScaler as base, which names
    // Scaler.
    u.push_back({"scaler",
                 {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}},
                 {"scaler"},
                 {{"Scaler", nullptr,
                   {{"__init__", P}, {"calculate_scaler_stats_dict", P}, {"transform_data", P},
                    {"calculate_scaled_data", P}}},
                  {"LowerUpperScaler", "Scaler",
                   {{"__init__", P}, {"prepare_lower_and_upper", S}, {"calculate_scaler_stats_dict", P}}},
                  {"ClipScaler", "LowerUpperScaler", {{"__init__", P}, {"transform_data", P}}},
                  {"TanhScaler", "LowerUpperScaler", {{"__init__", P}, {"transform_data", P}}}},
                 {"setup_scaler"}});
    u.push_back({"weight",
                 {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}},
                 {"tools", "weight"},
                 {{"WeightCalculator", nullptr,
                   {{"__init__", P}, {"calculate_recency_weight", P}, {"calculate_max_min_weight", P},
                    {"calculate_sign_balanced_weight", P}, {"calculate_weight", P}}}},
                 {"setup_weight"}});
    return u;
}
}  // namespace

// Eleven names in alphabetical order, one more than there are units because engine has none;
// export_table and imported_table walk submodules in this order. Function-local statics are built
// once, on first call, with thread-safe initialisation.
const std::vector<const char*>& submodule_names() {
    static const std::vector<const char*> names = {"data",     "engine",  "feature", "label",
                                                   "loss",     "model",   "parallel", "sampler",
                                                   "scaler",   "tools",   "weight"};
    return names;
}

// Built on first call, so add_family_methods' deque is filled once and the const char* names in
// the specs stay valid for the life of the process.
const std::vector<UnitSpec>& unit_specs() {
    static const std::vector<UnitSpec> units = build_units();
    return units;
}

// The engine submodule's only exports; registry_faults expects a definition for each under a key
// with an empty class, as for unit functions.
const std::vector<const char*>& kernel_names() {
    static const std::vector<const char*> names = {"calculate_weighted_quantile",
                                                   "calculate_rolling_weighted_quantile", "find_first_hitting_time"};
    return names;
}

// Each submodule exports its unit's functions, then its unit's classes; engine
// exports the kernels the frame defines.
const std::vector<std::pair<const char*, const char*>>& export_table() {
    // Built once by an immediately called lambda. For sampler it yields (check_is_triggered,
    // sampler), (sample_valid_data, sampler), (sample_data, sampler); all name pointers are string
    // literals or deque entries, so the pairs never dangle.
    static const std::vector<std::pair<const char*, const char*>> table = [] {
        std::vector<std::pair<const char*, const char*>> t;
        for (const char* sub : submodule_names()) {
            // engine has no unit, so without this branch it would export nothing.
            if (std::string_view(sub) == "engine") {
                for (const char* k : kernel_names()) t.emplace_back(k, sub);
                continue;
            }
            // Units are matched by name rather than by index because submodule order
            // (alphabetical) differs from unit order.
            for (const UnitSpec& u : unit_specs()) {
                if (std::string_view(u.name) != sub) continue;
                for (const char* f : u.functions) t.emplace_back(f, sub);
                for (const ClassSpec& c : u.classes) t.emplace_back(c.name, sub);
            }
        }
        return t;
    }();
    return table;
}

// Every name the unit bodies import, sorted, with the units that bind it in
// submodule order. The model unit's pyplot (`plt`) is given to no submodule.
const std::vector<std::pair<const char*, std::vector<const char*>>>& imported_table() {
    // Also built once. names is an ordered set of views, so each bind name appears once and in
    // byte order, with capitalised names such as GridSpec and Manager before lowercase ones. Each
    // row lists the submodules that import the name, in submodule order: os gives model, parallel,
    // tools; pd gives all ten units.
    static const std::vector<std::pair<const char*, std::vector<const char*>>> table = [] {
        std::set<std::string_view> names;
        for (const UnitSpec& u : unit_specs())
            for (const ImportSpec& imp : u.imports)
                if (std::string_view(imp.bind) != "plt") names.insert(imp.bind);
        std::vector<std::pair<const char*, std::vector<const char*>>> t;
        for (std::string_view name : names) {
            std::vector<const char*> targets;
            for (const char* sub : submodule_names())
                for (const UnitSpec& u : unit_specs())
                    if (std::string_view(u.name) == sub &&
                        std::any_of(u.imports.begin(), u.imports.end(),
                                    [&](const ImportSpec& imp) { return name == imp.bind; }))
                        targets.push_back(sub);
            // The views wrap the tables' string literals, so data() is still a null-terminated
            // name.
            t.emplace_back(name.data(), std::move(targets));
        }
        return t;
    }();
    return table;
}

// A registered definition or class-value hook that no table entry takes would
// silently never be bound: the load refuses such a build, naming each one.
std::vector<std::string> registry_faults() {
    // wanted holds the keys a definition may use: ".name" for kernels and unit functions,
    // "Class.method" for methods. classes holds the class names a class-value hook may use.
    std::set<std::string> wanted;
    std::set<std::string> classes;
    for (const char* k : kernel_names()) wanted.insert(std::string(".") + k);
    for (const UnitSpec& u : unit_specs()) {
        for (const char* f : u.functions) wanted.insert(std::string(".") + f);
        for (const ClassSpec& c : u.classes) {
            classes.insert(c.name);
            for (const MethodSpec& m : c.methods) wanted.insert(std::string(c.name) + "." + m.name);
        }
    }
    std::vector<std::string> faults;
    // Faults come in three groups, each in its container's iteration order: unmatched definitions,
    // unmatched class-value hooks, then duplicates. A leading dot is stripped in messages, so a
    // stray function shows as 'name' and a stray method as 'Class.method'.
    for (auto& [key, def] : definitions())
        if (!wanted.count(key))
            faults.push_back("definition '" + (key[0] == '.' ? key.substr(1) : key) + "' matches no entry of the unit tables");
    for (auto& [cls, hook] : class_values())
        if (!classes.count(cls)) faults.push_back("class values of '" + cls + "' match no class of the unit tables");
    for (const std::string& key : duplicate_definitions())
        faults.push_back("definition '" + (key[0] == '.' ? key.substr(1) : key) + "' is registered twice");
    return faults;
}

}  // namespace vx::frame
