// PYFeatureCalculator.add_price_hl_volume_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // The inputs go as one contiguous array, so the core's own indexing decides which table is
    // which; the window comes from the call, and out[0] and out[1] are filled.
    cf::price_hl_volume(c, in.data(), call.window(), out[0], out[1]);
}

py::object add(Args a) { return Call(get("price_hl_volume"), a).run(&compute); }

Define d = define("price_hl_volume", &add);

}  // namespace

}  // namespace vx::feature::families
