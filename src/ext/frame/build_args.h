// Readers of the dataset build's settings (the data, feature, label and
// sampler mappings): the forms a value must have, checked where a step first
// reads it and, for a run, by the runner before any worker process starts.
#pragma once

#include "ext/frame/api.h"

namespace vx {

// A setting read as a list of texts (symbols, sources, patterns...): a single
// text is refused as by list_arg; a value that is no iterable, or a list or
// tuple (or a numpy array, a pandas Series or Index, read as the list it
// holds) holding an item that is no text, is refused with TypeError "only
// support a list of <what> for <name>, got <repr>". Other iterables are not
// looked into (a one-shot iterator must not be used up here).
void text_list_arg(py::handle obj, const char* name, const char* what);

// The same for a list of numbers (horizons, multipliers, limits): every item
// of a list or tuple must be a real number (no text, no complex number).
void number_list_arg(py::handle obj, const char* name, const char* what);

// A merge step of the wrong type (no integer: a text, a float even where it
// is whole) refused with TypeError "only support integer merge_step, got
// <repr>"; an integer is left to the merge-step check, which says which
// lengths divide the day.
void merge_step_arg(py::handle merge_step);

// Whether `obj` is a mapping in the sense the steps read one: a dict, or
// anything with `keys` and item lookup that is no text or bytes.
bool is_mapping(py::handle obj);

// The value `mapping` holds under `key`, or a null object when it holds none
// (or is no mapping): the step that reads the key says what is missing.
py::object setting(py::handle mapping, const char* key);

// The runner's check of the four mappings of a build, before any worker
// process starts: each value the mappings hold is checked as the step that
// reads it checks it, under the same conditions (a setting that the chosen
// options leave unread is not checked); the run's label horizons that the
// rows cannot reach are warned of once.
void check_build_settings(py::handle data_params, py::handle feature_params, py::handle return_params,
                          py::handle sampler_params);

namespace data {
void check_data_settings(py::handle data_params);
}
namespace feature {
void check_feature_settings(py::handle feature_params);
}
namespace label {
void check_return_settings(py::handle return_params);
void warn_of_unreachable_horizons(py::handle return_params);
}
namespace sampler {
void check_sampler_settings(py::handle sampler_params);
void check_thresholds(py::handle min_time, py::handle min_move);
}

}  // namespace vx
