// PYFeatureCalculator.add_price_move_range_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Passes five input tables, the call's window and two outputs by position, so the family's
    // declared input and output order must match the core's parameter order.
    cf::price_move_range(c, in[0], in[1], in[2], in[3], in[4], call.window(), out[0], out[1]);
}

py::object add(Args a) { return Call(get("price_move_range"), a).run(&compute); }

Define d = define("price_move_range", &add);

}  // namespace

}  // namespace vx::feature::families
