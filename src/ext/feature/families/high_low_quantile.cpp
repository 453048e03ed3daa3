// PYFeatureCalculator.add_high_low_quantile_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

// out holds high_<level>, low_<1 - level> per level, in the levels' order.
void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    std::vector<double> q_high, q_low;
    std::vector<cf::Out> norm_high, norm_low;
    for (std::size_t l = 0; l < call.levels().size(); ++l) {
        q_high.push_back(call.levels()[l].high);
        q_low.push_back(call.levels()[l].low);
        norm_high.push_back(out[2 * l]);
        norm_low.push_back(out[2 * l + 1]);
    }
    cf::high_low_quantile(c, in[0], in[1], in[2], in[3], in[4], call.window(), q_high, q_low, norm_high, norm_low);
}

py::object add(Args a) { return Call(get("high_low_quantile"), a).run(&compute); }

Define d = define("high_low_quantile", &add);

}  // namespace

}  // namespace vx::feature::families
