// PYFeatureCalculator.add_volume_features
#include "core/features/volume.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

// compute reads the four tables as m.t[0] to m.t[3] in this order, so the fields of VolumeInputs
// follow this list.
const std::vector<const char*> kPieces = {".bpq_", ".spq_", ".cbpq_", ".cspq_"};

// Holds one market's results; total stays a default Out when it is not kept.
struct Side {
    Out imbalance, total;  // total: r_bpq + r_spq, kept only for the ratio
};

// Always allocates imbalance, but allocates total only when keep_total is set; otherwise the core
// gets nullptr for the total column.
Side compute(const Market& m, int64_t step, bool keep_total) {
    Side s{new_out(m.ax), keep_total ? new_out(m.ax) : Out{}};
    each_column(m.ax.cols, [&](py::ssize_t j) {
        cf::VolumeInputs in{m.t[0].col(j), m.t[1].col(j), m.t[2].col(j), m.t[3].col(j)};
        cf::volume_market(*m.ctx, step, in, s.imbalance.col(j), keep_total ? s.total.col(j) : nullptr);
    });
    return s;
}

Side realigned(const Side& s, const Axes& from, const Axes& to) {
    // When the axes already match, returns the side unchanged; otherwise both outputs are
    // reindexed onto `to`.
    if (same_axes(from, to)) return s;
    return {realign(s.imbalance, from, to), realign(s.total, from, to)};
}

py::object add_volume_features(vx::Args a) {
    const TradeRefCall call(a);
    auto tables = call.trade_tables(kPieces);
    // The first trade table, the .bpq_ piece, sets the rows and symbols, and its first time is
    // also used as the reference market's ts0, so both markets rescale open bars from one origin.
    const Axes anchor = axes_of(tables[0]);
    const int64_t ts0 = first_time(anchor);
    const Market trade = load_market(anchor, tables, call.merge_step, ts0);
    // the turnover totals serve the reference ratio alone
    const Side t = compute(trade, call.step, call.has_ref());
    store(call.fm, call.key("volume", "imbalance", call.trade_em), to_frame(t.imbalance, trade.ax));
    // Without a reference market, only the trade imbalance is stored before the map is returned.
    if (!call.has_ref()) return call.result();

    const std::string ref_em = call.ref_em();
    const Market ref = load_market(anchor, call.ref_tables(kPieces), call.merge_step, ts0);
    // The reference market always keeps its total, because the ratio needs it.
    const Side r = compute(ref, call.step, true);
    store(call.fm, call.key("volume", "imbalance", ref_em), to_frame(r.imbalance, ref.ax));

    // The difference and the ratio are computed on the union of both markets' axes, so rows or
    // symbols that only one side has are reindexed in; the ratio takes the reference total first
    // and the trade total second.
    const Axes both = union_of(trade.ax, ref.ax);
    const Side tb = realigned(t, trade.ax, both), rb = realigned(r, ref.ax, both);
    Out diff = new_out(both), ratio = new_out(both);
    each_column(both.cols, [&](py::ssize_t j) {
        cf::difference(tb.imbalance.col(j), rb.imbalance.col(j), both.rows, diff.col(j));
        cf::volume_ref_trade_ratio(rb.total.col(j), tb.total.col(j), both.rows, ratio.col(j));
    });
    // The cross-market keys carry both short names, with the trade market first.
    store(call.fm, call.key("volume", "imbalance_diff", call.trade_em, ref_em), to_frame(diff, both));
    store(call.fm, call.key("volume", "ref_trade_ratio", call.trade_em, ref_em), to_frame(ratio, both));
    return call.result();
}

vx::Define d_volume("PYFeatureCalculator", "add_volume_features",
                    "self, features_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''",
                    &add_volume_features);

}  // namespace
