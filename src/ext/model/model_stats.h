// Statistics records of the model run: the percentile layout of a run, and
// the descriptive statistics of every column of a side's table over "overall"
// and each evaluated symbol, computed in the numeric core.
#pragma once

#include "ext/frame/api.h"

#include <cstdint>
#include <vector>

namespace vx::model {

// The percentile keys ("1%", "50%", ...) and fractions (the median always
// among them, sorted) that the table library's describe gives for a list.
struct StatsLayout {
    py::list labels;
    std::vector<double> qs;
};
StatsLayout stats_layout(py::handle stats_percentiles);

// Row codes of a (ts, symbol) index against `symbols`: position in the list,
// or -1 for a symbol not in it.
std::vector<std::int64_t> symbol_codes(py::handle index, py::handle symbols);

// Statistics records of each column of `data` (a table, or a series as one
// column): result[column][0] over every row, result[column][1 + s] over the
// rows whose code is s.
std::vector<std::vector<py::dict>> describe_groups(py::handle data, const std::vector<std::int64_t>& codes,
                                                   std::size_t n_symbols, const StatsLayout& layout);

// A new mapping with the entries of `a` followed by those of `b`.
py::dict merged(py::handle a, py::handle b);

}  // namespace vx::model
