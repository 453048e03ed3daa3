// PYFeatureCalculator.add_kline_engulfing_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Passes every input table as one array, with the integer arguments kline_step and signal_step
    // instead of the call's window, and fills out[0] and out[1].
    cf::kline_engulfing(c, in.data(), call.arg("kline_step"), call.arg("signal_step"), out[0], out[1]);
}

py::object add(Args a) { return Call(get("kline_engulfing"), a).run(&compute); }

Define d = define("kline_engulfing", &add);

}  // namespace

}  // namespace vx::feature::families
