// PYFeatureCalculator.add_price_trend_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Passes two input tables and three outputs by position with the call's window; reordering the
    // family's declared inputs or outputs changes what the core reads or writes.
    cf::price_trend(c, in[0], in[1], call.window(), out[0], out[1], out[2]);
}

py::object add(Args a) { return Call(get("price_trend"), a).run(&compute); }

Define d = define("price_trend", &add);

}  // namespace

}  // namespace vx::feature::families
