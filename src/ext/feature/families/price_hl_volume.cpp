// PYFeatureCalculator.add_price_hl_volume_features
#include "core/features/price_hl_volume.h"
#include "core/features/volume.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

const std::vector<const char*> kPieces = {".high_",  ".low_",  ".bq_",  ".sq_",  ".bpq_",  ".spq_",
                                          ".chigh_", ".clow_", ".cbq_", ".csq_", ".cbpq_", ".cspq_"};

struct Side {
    Out imbalance0, imbalance1;
};

Side compute(const Market& m, int64_t step) {
    Side s{new_out(m.ax), new_out(m.ax)};
    each_column(m.ax.cols, [&](py::ssize_t j) {
        const auto& t = m.t;
        cf::PriceHlVolumeInputs in{t[0].col(j), t[1].col(j), t[2].col(j),  t[3].col(j),
                                   t[4].col(j), t[5].col(j), t[6].col(j),  t[7].col(j),
                                   t[8].col(j), t[9].col(j), t[10].col(j), t[11].col(j)};
        cf::price_hl_volume_market(*m.ctx, step, in, s.imbalance0.col(j), s.imbalance1.col(j));
    });
    return s;
}

py::object add_price_hl_volume_features(vx::Args a) {
    const TradeRefCall call(a);
    auto tables = call.trade_tables(kPieces);
    const Axes anchor = axes_of(tables[0]);  // high
    const int64_t ts0 = first_time(anchor);
    const Market trade = load_market(anchor, tables, call.merge_step, ts0);
    Side t = compute(trade, call.step);
    store(call.fm, call.key("price_hl_volume", "imbalance0", call.trade_em), to_frame(t.imbalance0, trade.ax));
    store(call.fm, call.key("price_hl_volume", "imbalance1", call.trade_em), to_frame(t.imbalance1, trade.ax));
    if (!call.has_ref()) return call.result();

    const std::string ref_em = call.ref_em();
    const Market ref = load_market(anchor, call.ref_tables(kPieces), call.merge_step, ts0);
    Side r = compute(ref, call.step);
    store(call.fm, call.key("price_hl_volume", "imbalance0", ref_em), to_frame(r.imbalance0, ref.ax));
    store(call.fm, call.key("price_hl_volume", "imbalance1", ref_em), to_frame(r.imbalance1, ref.ax));

    const Axes both = union_of(trade.ax, ref.ax);
    if (!same_axes(both, trade.ax)) t = {realign(t.imbalance0, trade.ax, both), realign(t.imbalance1, trade.ax, both)};
    if (!same_axes(both, ref.ax)) r = {realign(r.imbalance0, ref.ax, both), realign(r.imbalance1, ref.ax, both)};
    Out d0 = new_out(both), d1 = new_out(both);
    each_column(both.cols, [&](py::ssize_t j) {
        cf::difference(t.imbalance0.col(j), r.imbalance0.col(j), both.rows, d0.col(j));
        cf::difference(t.imbalance1.col(j), r.imbalance1.col(j), both.rows, d1.col(j));
    });
    store(call.fm, call.key("price_hl_volume", "imbalance0_diff", call.trade_em, ref_em), to_frame(d0, both));
    store(call.fm, call.key("price_hl_volume", "imbalance1_diff", call.trade_em, ref_em), to_frame(d1, both));
    return call.result();
}

vx::Define d_price_hl_volume("PYFeatureCalculator", "add_price_hl_volume_features",
                          "self, features_map, merge_step, signal_time, trade_exchange_market, "
                          "ref_exchange_market=''",
                          &add_price_hl_volume_features);

}  // namespace
