// The forms of the label settings, checked where a step reads them.
#pragma once

#include "ext/frame/build_args.h"

namespace vx::label {

// pred_horizons: a list of numbers.
void check_pred_horizons(py::handle pred_horizons);
// decay_multipliers: a list of numbers (a tuple is left to the join, which
// refuses it in its own words).
void check_decay_multipliers(py::handle decay_multipliers);
// merge_step: a number where the return rule keeps it ("range" and
// "duration" without is_inner_move); which numbers divide the day is the
// merge-step check's to say.
void check_label_merge_step(py::handle return_type, py::handle is_inner_move, py::handle merge_step);
// horizon_limits: two numbers in order where the rule reads them ("range"
// and "duration").
void check_horizon_limits(py::handle return_type, py::handle horizon_limits);
// n_multi an integer, multi_limits a list of numbers.
void check_sub_horizons(py::handle n_multi, py::handle multi_limits);
// half_life: a number where it is set.
void check_half_life(py::handle half_life);
// The duration limits the method reads: duration_vlimits where set, else
// duration_qlimits; two numbers in order.
void check_duration_limits(py::handle method, py::handle vlimits, py::handle qlimits);
// candidate_significance: a number where a selection method is set.
void check_candidate_significance(py::handle method, py::handle significance);
// The label horizons that no row reaches under the "time" rule (a horizon
// that is no multiple of DUMP_TIME_INTERVAL): one RuntimeWarning naming
// them, their labels and the row interval; nothing under other rules.
void warn_of_unreachable_time_horizons(py::handle return_type, py::handle pred_horizons,
                                       py::handle decay_multipliers);

}  // namespace vx::label
