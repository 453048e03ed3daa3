// The working map of PYFeatureCalculator.add_features: a dict whose
// merged-bar entries are built on first read. map[key], `key in map` and
// map.get(key) build the one pair they need; every whole-map operation
// (keys, values, items, iteration, len, copy, pop, popitem, setdefault,
// update, del, comparison, repr) first builds every pending entry, so it sees
// the complete map. A value stored under a pending key is kept: the pair's
// build never overwrites it. C++ readers use map[key] (PyObject_GetItem),
// never PyDict_GetItem.
#pragma once

#include "ext/frame/api.h"

namespace vx::feature {

py::object new_merged_map();
bool is_merged_map(py::handle obj);

// Files a pending pair: (cdf, agg_type, merge_step) builds the tables stored
// under df_key and cdf_key when either is first read. An entry the map holds
// under either key is dropped, as storing the built pair would replace it.
void add_pending(py::handle map, py::handle cdf, py::handle agg_type, py::handle merge_step, py::handle df_key,
                 py::handle cdf_key);

// A merged-bar entry the map has not built yet: the base-step table it is
// merged from, the aggregation and merge step it was filed with, and whether
// the key names the open-bar table of the pair.
struct PendingBar {
    py::object cdf, agg_type, merge_step;
    bool current = false;
};
// Whether `key` is pending in the working map `map` (then *bar is set).
bool pending_bar(py::handle map, py::handle key, PendingBar* bar);

// The keys the map holds now, pending entries left out (a plain list).
py::list built_keys(py::handle map);

// The first row time that the owner of the map keeps of the feature tables
// computed on it (the day's start): a family call may then store its tables
// from that row on, computing every earlier row as history only. Set by
// PYFeatureCalculator.add_features where nothing else reads those rows.
void set_kept_from(py::handle map, int64_t start_time);
// Whether `map` is a working map with such a start; *start_time is set.
bool kept_from(py::handle map, int64_t* start_time);
// The first row that a cut by label at `start_time` keeps of a table whose
// index is `index` with row times ts[0 .. n): on an int64 index in ascending
// order the first row at or after it; 0 (every row) on any other index.
std::ptrdiff_t first_kept_row(py::handle index, const int64_t* ts, std::ptrdiff_t n, int64_t start_time);

}  // namespace vx::feature
