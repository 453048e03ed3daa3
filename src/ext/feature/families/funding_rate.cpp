// PYFeatureCalculator.add_funding_rate_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::funding_rate(c, in.data(), call.window(), out[1], out[2]);  // rate0 is the level as read
}

py::object add(Args a) { return Call(get("funding_rate"), a).run(&compute); }

Define d = define("funding_rate", &add);

}  // namespace

}  // namespace vx::feature::families
