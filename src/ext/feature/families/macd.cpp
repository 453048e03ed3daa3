// PYFeatureCalculator.add_macd_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // The fast_step, slow_step and signal_step arguments replace the call's window; the three
    // inputs and three outputs go by position, so the family's declared order must follow the
    // core's parameters.
    cf::macd(c, in[0], in[1], in[2], call.arg("fast_step"), call.arg("slow_step"), call.arg("signal_step"), out[0],
             out[1], out[2]);
}

py::object add(Args a) { return Call(get("macd"), a).run(&compute); }

Define d = define("macd", &add);

}  // namespace

}  // namespace vx::feature::families
