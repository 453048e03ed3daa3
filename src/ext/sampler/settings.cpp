// The forms of the sampler settings: the event thresholds are numbers.
#include "ext/frame/build_args.h"

namespace vx::sampler {

void check_thresholds(py::handle min_time, py::handle min_move) {
    vx::real_arg(min_time, "min_time");
    vx::real_arg(min_move, "min_move");
}

void check_sampler_settings(py::handle sampler_params) {
    if (py::object v = vx::setting(sampler_params, "min_time")) vx::real_arg(v, "min_time");
    if (py::object v = vx::setting(sampler_params, "min_move")) vx::real_arg(v, "min_move");
}

}  // namespace vx::sampler
