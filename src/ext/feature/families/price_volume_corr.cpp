// PYFeatureCalculator.add_price_volume_corr_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Passes six input tables and two outputs by position, with the window from the call, so in
    // and out must hold at least that many entries, in the core's order.
    cf::price_volume_corr(c, in[0], in[1], in[2], in[3], in[4], in[5], call.window(), out[0], out[1]);
}

py::object add(Args a) { return Call(get("price_volume_corr"), a).run(&compute); }

Define d = define("price_volume_corr", &add);

}  // namespace

}  // namespace vx::feature::families
