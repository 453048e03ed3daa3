// The forms of the feature settings, checked where a step reads them.
#pragma once

#include "ext/frame/build_args.h"

namespace vx::feature {

// features: a mapping of family names to lists of argument lists (a family
// whose value tests false is skipped, as the dispatch skips it).
void check_feature_plan(py::handle features);
// A plan's merge step, given in the argument list `args` of `family`: an
// integer, else TypeError "only support integer merge_step, got <repr>" with
// a note saying where (an integer is left to the merge-step check).
void check_plan_merge_step(py::handle step, py::handle args, py::handle family);
// selector: a mapping; where its method is set, its patterns a list of texts.
void check_selector(py::handle selector);
void check_patterns(py::handle method, py::handle patterns);
// A family's list argument (quantiles, book levels): a list, not a single
// text (read as its characters) or a single number; its items are left to
// the family.
void check_list_argument(py::handle value, const char* name, const char* what);

}  // namespace vx::feature
