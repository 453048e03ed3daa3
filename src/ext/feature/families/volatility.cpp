// PYFeatureCalculator.add_volatility_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::volatility(c, in[0], in[1], in[2], in[3], in[4], in[5], in[6], call.window(), out[0], out[1], out[2]);
}

py::object add(Args a) { return Call(get("volatility"), a).run(&compute); }

Define d = define("volatility", &add);

}  // namespace

}  // namespace vx::feature::families
