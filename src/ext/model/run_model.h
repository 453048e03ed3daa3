// Helpers shared by the model run's training, prediction and driver steps.
#pragma once

#include "ext/frame/api.h"

namespace vx::model {

// The initial scores of each row of a (ts, symbol) index, looked up by the
// row's symbol in `init_score_dict` expanded to the index's symbols: one
// value per row for one output, an n x k array for k outputs.
py::object row_init_scores(py::handle init_score_dict, py::handle index);

// The distinct values of the symbol level of an index, in order of first appearance.
py::list index_symbols(py::handle index);

}  // namespace vx::model
