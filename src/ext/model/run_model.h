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

// A LightGBM Booster built from model text (LightGBM's `model_str`). Every
// fault LightGBM finds in the text arrives as LightGBMError with LightGBM's
// own message, never as the end of the process; a text with no tree per
// iteration is refused with ValueError.
py::object booster_from_text(const std::string& model_text);

// Symbols name folders of the results tree and stand beside the pooled
// "overall" entry: each must be one plain path component (not empty, not
// only dots, no "/", "\" or NUL) and, unless `overall_allowed`, other than
// "overall". Otherwise ValueError naming the symbol.
void check_symbol(py::handle symbol, bool overall_allowed = false);
void check_symbols(py::handle symbols, bool overall_allowed = false);

}  // namespace vx::model
