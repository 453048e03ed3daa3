// PYFeatureCalculator.add_directional_volume_features
#include "core/features/directional_volume.h"
#include "core/features/volume.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

const std::vector<const char*> kPieces = {".open_",  ".close_",  ".bpq_",  ".spq_",
                                          ".copen_", ".cclose_", ".cbpq_", ".cspq_"};

Out compute(const Market& m, int64_t step) {
    Out imbalance = new_out(m.ax);
    each_column(m.ax.cols, [&](py::ssize_t j) {
        const auto& t = m.t;
        cf::DirectionalVolumeInputs in{t[0].col(j), t[1].col(j), t[2].col(j), t[3].col(j),
                                       t[4].col(j), t[5].col(j), t[6].col(j), t[7].col(j)};
        cf::directional_volume_market(*m.ctx, step, in, imbalance.col(j));
    });
    return imbalance;
}

py::object add_directional_volume_features(vx::Args a) {
    const TradeRefCall call(a);
    auto tables = call.trade_tables(kPieces);
    const Axes anchor = axes_of(tables[1]);  // close
    const int64_t ts0 = first_time(anchor);
    const Market trade = load_market(anchor, tables, call.merge_step, ts0);
    Out t = compute(trade, call.step);
    store(call.fm, call.key("directional_volume", "imbalance", call.trade_em), to_frame(t, trade.ax));
    if (!call.has_ref()) return call.result();

    const std::string ref_em = call.ref_em();
    const Market ref = load_market(anchor, call.ref_tables(kPieces), call.merge_step, ts0);
    Out r = compute(ref, call.step);
    store(call.fm, call.key("directional_volume", "imbalance", ref_em), to_frame(r, ref.ax));

    const Axes both = union_of(trade.ax, ref.ax);
    if (!same_axes(both, trade.ax)) t = realign(t, trade.ax, both);
    if (!same_axes(both, ref.ax)) r = realign(r, ref.ax, both);
    Out diff = new_out(both);
    each_column(both.cols, [&](py::ssize_t j) { cf::difference(t.col(j), r.col(j), both.rows, diff.col(j)); });
    store(call.fm, call.key("directional_volume", "imbalance_diff", call.trade_em, ref_em), to_frame(diff, both));
    return call.result();
}

vx::Define d_directional_volume(
    "PYFeatureCalculator", "add_directional_volume_features",
    "self, features_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''",
    &add_directional_volume_features);

}  // namespace
