// PYFeatureCalculator.add_fixedstart_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

// Inputs and outputs arrive in the order the descriptor lists them, so the core routine's indices
// follow family_table's fixedstart entry.
void compute(const Call&, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::fixedstart(c, in.data(), out.data());
}

py::object add(Args a) { return Call(get("fixedstart"), a).run(&compute); }

Define d = define("fixedstart", &add);

}  // namespace

}  // namespace vx::feature::families
