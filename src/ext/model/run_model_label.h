// The per-label steps of the model run driver.
#pragma once

#include "ext/model/model_stats.h"

namespace vx::model {

// What a run fixes once and every label column uses.
struct Run {
    py::object df;
    py::object last, first;
    py::object stats_percentiles;
    StatsLayout layout;
    py::object feature_cols;
    py::object evaluated;     // evaluated symbols
    py::list keys;            // "overall" followed by the evaluated symbols
    py::object signal_idxs;
    py::object num_iterations;
    py::object neutralization_method;
    py::object calculate_signals;
    py::object calculate_loss;
};

// Statistics, predictions and scores of label column `L` from the sixteen
// prepared values; returns the label's model details.
py::dict run_label(const Run& run, py::handle L, py::handle decay_cols, py::tuple prepared);

}  // namespace vx::model
