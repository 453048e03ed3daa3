// PYFeatureCalculator.add_funding_time_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call&, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::funding_time(c, in.data(), out[1]);  // time0 is the level as read
}

py::object add(Args a) { return Call(get("funding_time"), a).run(&compute); }

Define d = define("funding_time", &add);

}  // namespace

}  // namespace vx::feature::families
