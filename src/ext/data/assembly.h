// The two ways of the day assembly: the general one (every feed and symbol
// through the submodule's read_raw_features and process_raw_features, joined
// key by key) and the direct one (day_map.cpp, its steps in day_map_*.cpp),
// which reads every file of the day at once on the core's threads straight
// into the per-key tables.
#pragma once

#include "ext/data/common.h"

#include <utility>
#include <vector>

namespace vx::data {

// The day's inputs, as read from the data parameters.
struct DayInputs {
    py::object data_dir, sources, is_sources_combined, feeds, symbol_names_map;
    py::list trade_symbols, dates;
};

// One key's table from its per-symbol series, (series, trade symbol) in
// order: one block when they share the first series' time index, otherwise an
// outer join of the series; the column axis is named "symbol".
py::object join_key_series(const std::vector<std::pair<py::object, py::object>>& series, size_t n_symbols);

// The raw series of a symbol that is no plain name (the reader recorded it and
// left its days all missing) under keys naming a stand-in symbol, so the
// per-feed processing can take the keys apart; its output keys do not name the
// symbol, and the caller files the series under the trade symbol as usual.
py::object rekeyed(py::handle raw_features_map, py::handle exchange, py::handle market, py::handle symbol);

// The day's map the direct way. Returns false, having called nothing a caller
// or a subclass could see, when the day has to go the general way (a public
// function replaced on the submodule, inputs of forms only the general way
// handles). Otherwise the map and the record equal those of the general way.
bool direct_features_map(const DayInputs& in, py::object& data_issues, py::dict& features_map);

}  // namespace vx::data
