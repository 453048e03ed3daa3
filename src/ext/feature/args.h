// The readers of the feature unit's integer arguments and run-wide settings:
// one set, used by the families, the merged-bar and the rolling calculators.
#pragma once

#include "ext/frame/api.h"

#include <cstdint>

namespace vx::feature {

// An integer argument or setting: an int (anything Python takes as an index)
// or a float with a whole value is taken as that integer. Anything else is
// refused with "only support integer <name>, got <repr>": TypeError when the
// value is no real number, ValueError otherwise (a fraction, NaN, an
// infinity, a value beyond 64 bits).
int64_t read_int(py::handle v, const char* name);

// read_int, refused below `least` ("only support <name> of at least <least>").
int64_t read_int_at_least(py::handle v, const char* name, int64_t least);

// Constants.DUMP_TIME_INTERVAL: whole seconds, at least 1.
int64_t dump_time_interval();

// A merge step: at least 1, and its bar (merge_step * dti seconds) must fit
// in 64-bit nanoseconds.
int64_t read_merge_step(py::handle v, int64_t dti);

// Constants.ROLLING_WINDOW_NAN_LIMIT: a real number in [0, 1).
double nan_limit();

}  // namespace vx::feature
