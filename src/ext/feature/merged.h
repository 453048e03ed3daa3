// What the families need to know of MergedIntervalFeatureCalculator when they
// merge the columns of a pending merged-bar entry themselves (merged_map.h).
#pragma once

#include "core/features/context.h"
#include "ext/feature/merged_map.h"

namespace vx::feature {

// How the working map would build the pending entry `bar` over `rows` rows
// whose first row is at ts0 (ns), when it would build it with the class's own
// methods: the aggregation, merge step and first closing row. False (nothing
// set) when the class or its build methods are replaced, or when anything
// about the entry is other than the build takes as it is; the caller then
// reads the entry from the map, which builds it as always.
bool merged_bar_input(const PendingBar& bar, std::ptrdiff_t rows, int64_t ts0, core::features::BarInput* spec);

}  // namespace vx::feature
