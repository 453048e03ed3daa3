// PYFeatureCalculator.add_bbo_move_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // The inputs go as an array in the bbo_move entry's order, and the two outputs are filled in
    // the order out[0], out[1].
    cf::bbo_move(c, in.data(), call.window(), out[0], out[1]);
}

// Call reads the bbo_move entry for its tables and arguments, then runs compute.
py::object add(Args a) { return Call(get("bbo_move"), a).run(&compute); }

Define d = define("bbo_move", &add);

}  // namespace

}  // namespace vx::feature::families
