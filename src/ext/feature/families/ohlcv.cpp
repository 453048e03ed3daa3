// PYFeatureCalculator.add_ohlcv_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Passes fifteen input tables and four outputs to the core by position, with the window taken
    // from the call.
    cf::ohlcv_trade(c, in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], in[8], in[9], in[10], in[11], in[12],
                    in[13], in[14], call.window(), out[0], out[1], out[2], out[3]);
}

void compute_reference(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::ohlcv_reference(c, in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], in[8], call.window(), out[0]);
}

// run is given both routines: compute_reference fills a single output from nine tables, while
// compute fills four.
py::object add(Args a) { return Call(get("ohlcv"), a).run(&compute, &compute_reference); }

Define d = define("ohlcv", &add);

}  // namespace

}  // namespace vx::feature::families
