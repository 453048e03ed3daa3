// PYFeatureCalculator.add_directional_volume_features
#include "core/features/directional_volume.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

// The eight pieces in the order DirectionalVolumeInputs takes them: four closed-bar tables, then
// their open-bar ("c") counterparts in the same order.
const std::vector<const char*> kPieces = {".open_",  ".close_",  ".bpq_",  ".spq_",
                                          ".copen_", ".cclose_", ".cbpq_", ".cspq_"};

// Handles one symbol. Column j of each loaded table is passed in kPieces order, and only the first
// output (imbalance) is written.
void column(const Market& m, int64_t step, py::ssize_t j, const std::vector<Out>& outs) {
    const auto& t = m.t;
    cf::DirectionalVolumeInputs in{t[0].col(j), t[1].col(j), t[2].col(j), t[3].col(j),
                                   t[4].col(j), t[5].col(j), t[6].col(j), t[7].col(j)};
    cf::directional_volume_market(*m.ctx, step, in, outs[0].col(j));
}

py::object add_directional_volume_features(vx::Args a) {
    // The index 1 picks kPieces[1], which agrees with anchor = 1 in the family table, so both
    // describe the same anchoring input.
    return trade_ref_differences(a, "directional_volume", {"imbalance"}, kPieces, 1 /* close */, &column);
}

// The parameter line matches the one build() composes for a trade/reference family, with
// ref_exchange_market defaulting to ''.
vx::Define d_directional_volume(
    "PYFeatureCalculator", "add_directional_volume_features",
    "self, features_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''",
    &add_directional_volume_features);

}  // namespace
