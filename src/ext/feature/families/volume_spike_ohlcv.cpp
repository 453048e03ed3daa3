// PYFeatureCalculator.add_volume_spike_ohlcv_features: inputs, outputs and arguments in family_table.cpp.
#include "core/features/families.h"
#include "ext/feature/families/call.h"

namespace vx::feature::families {

namespace {

void compute(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    // Passes the inputs as one array; the core fills five outputs using the call's window.
    cf::volume_spike_ohlcv(c, in.data(), call.window(), out[0], out[1], out[2], out[3], out[4]);
}

void compute_reference(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
             const std::vector<cf::Out>& out) {
    cf::volume_spike_ohlcv_reference(c, in.data(), call.window(), out[0]);
}

// run is given both routines; the reference routine fills only out[0] from its own tables.
py::object add(Args a) { return Call(get("volume_spike_ohlcv"), a).run(&compute, &compute_reference); }

Define d = define("volume_spike_ohlcv", &add);

}  // namespace

}  // namespace vx::feature::families
