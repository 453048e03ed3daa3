// PYFeatureCalculator.add_rsi_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Takes signal_step from the call's arguments rather than using a window; the four inputs and
    // two outputs go by position, in the order the core expects.
    cf::rsi(c, in[0], in[1], in[2], in[3], call.arg("signal_step"), out[0], out[1]);
}

py::object add(Args a) { return Call(get("rsi"), a).run(&compute); }

Define d = define("rsi", &add);

}  // namespace

}  // namespace vx::feature::families
