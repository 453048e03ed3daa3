// PYFeatureCalculator.add_price_hl_volume_features
#include "core/features/price_hl_volume.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

const std::vector<const char*> kPieces = {".high_",  ".low_",  ".bq_",  ".sq_",  ".bpq_",  ".spq_",
                                          ".chigh_", ".clow_", ".cbq_", ".csq_", ".cbpq_", ".cspq_"};

void column(const Market& m, int64_t step, py::ssize_t j, const std::vector<Out>& outs) {
    const auto& t = m.t;
    cf::PriceHlVolumeInputs in{t[0].col(j), t[1].col(j), t[2].col(j),  t[3].col(j),
                               t[4].col(j), t[5].col(j), t[6].col(j),  t[7].col(j),
                               t[8].col(j), t[9].col(j), t[10].col(j), t[11].col(j)};
    cf::price_hl_volume_market(*m.ctx, step, in, outs[0].col(j), outs[1].col(j));
}

py::object add_price_hl_volume_features(vx::Args a) {
    return trade_ref_differences(a, "price_hl_volume", {"imbalance0", "imbalance1"}, kPieces, 0 /* high */,
                                 &column);
}

vx::Define d_price_hl_volume("PYFeatureCalculator", "add_price_hl_volume_features",
                          "self, features_map, merge_step, signal_time, trade_exchange_market, "
                          "ref_exchange_market=''",
                          &add_price_hl_volume_features);

}  // namespace
