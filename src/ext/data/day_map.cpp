// The day assembly the direct way. Everything a feed and symbol contributes
// is known before a file is opened: its keys follow from the registry's
// column lists, its column from the trade symbols, its rows from the day grid.
// So every file of the day is read at once on the core's threads, straight
// into its place in the per-key tables (no per-symbol series, no stacking),
// the rescaling and the level and basic keys are computed in place, column by
// column, and each table is built once.
//
// The calls a caller can see stay as they are: get_symbol is called through
// the submodule for every feed and trade symbol, in order, and the record gets
// its entries in the same order. The way is only taken while the submodule
// holds the unit's own read_raw_features, process_raw_features,
// create_empty_dataframe, calculate_funding_time and get_symbol; a feed and
// symbol whose files need more than this reader places (a text only the general
// CSV reader reads, rows off the day grid, a symbol that is no plain name) is
// read through the submodule's functions, as the general way does.
//
// Tables that are copies by rule (the current-bar keys, the basic price and
// funding rate, a level key that forward filling leaves unchanged) start from
// one block of memory with a private copy-on-write mapping each: a change
// made to one table never shows in another.
#include "ext/data/day_map.h"

#include <vector>

namespace vx::data {

namespace {

// The way is taken only while the submodule holds the unit's own functions,
// and for inputs of the forms it plans for.
bool direct_path_applies(const DayInputs& in) {
    struct Own {
        const char* name;
        vx::Impl impl;
    };
    for (const Own& o : {Own{"get_symbol", &get_symbol}, Own{"read_raw_features", &read_raw_features},
                         Own{"process_raw_features", &process_raw_features},
                         Own{"create_empty_dataframe", &create_empty_dataframe},
                         Own{"calculate_funding_time", &calculate_funding_time}})
        if (!vx::is_own_function(vx::unit("_data", o.name), o.impl)) return false;
    if (!PyDict_CheckExact(in.symbol_names_map.ptr())) return false;
    if (!PyList_CheckExact(in.feeds.ptr()) && !PyTuple_CheckExact(in.feeds.ptr())) return false;
    if (!PyList_CheckExact(in.sources.ptr()) && !PyTuple_CheckExact(in.sources.ptr())) return false;
    if (in.trade_symbols.size() == 0 || in.dates.size() == 0) return false;
    for (auto s : in.trade_symbols)
        if (!PyUnicode_CheckExact(s.ptr())) return false;
    return true;
}

}  // namespace

bool direct_features_map(const DayInputs& in, py::object& data_issues, py::dict& features_map) {
    day_map::DayPlan plan;
    plan.pd = vx::lib("pd");
    // nothing a caller can see happens before the files are read, so the day goes the general
    // way wherever planning meets a failure (which that way meets where it belongs)
    try {
        if (!direct_path_applies(in) || !day_map::plan_day(in, plan)) return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    day_map::read_files(plan);
    day_map::take_symbols(in, plan, data_issues);
    std::vector<day_map::DayKey> keys = day_map::collect_keys(plan);
    day_map::fill_values(plan, keys);
    day_map::publish_tables(plan, keys, features_map);
    return true;
}

}  // namespace vx::data
