// PYFeatureCalculator.add_high_low_time_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

// Passes the four input tables and the five outputs to the core by position, so the order of the
// family's declared inputs and outputs must match the core's parameters; signal_time is converted
// to double.
void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::high_low_time(c, in[0], in[1], in[2], in[3], call.window(), static_cast<double>(call.arg("signal_time")),
                      out[0], out[1], out[2], out[3], out[4]);
}

py::object add(Args a) { return Call(get("high_low_time"), a).run(&compute); }

Define d = define("high_low_time", &add);

}  // namespace

}  // namespace vx::feature::families
