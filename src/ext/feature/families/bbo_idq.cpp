// PYFeatureCalculator.add_bbo_idq_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // The input tables are handed over as an array in the order of the bbo_idq family entry, and
    // the one output fills out[0].
    cf::bbo_idq(c, in.data(), call.window(), out[0]);
}

// Call takes the family's inputs, outputs and arguments from get("bbo_idq") and runs compute on
// them.
py::object add(Args a) { return Call(get("bbo_idq"), a).run(&compute); }

Define d = define("bbo_idq", &add);

}  // namespace

}  // namespace vx::feature::families
