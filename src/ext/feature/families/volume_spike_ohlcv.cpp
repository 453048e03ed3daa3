// PYFeatureCalculator.add_volume_spike_ohlcv_features
#include "core/features/volume.h"
#include "core/features/volume_spike_ohlcv.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

const std::vector<const char*> kPieces = {".open_",  ".high_",  ".low_",   ".close_",  ".bq_",  ".sq_",
                                          ".bpq_",   ".spq_",   ".copen_", ".chigh_",  ".clow_", ".cclose_",
                                          ".cbq_",   ".csq_",   ".cbpq_",  ".cspq_"};
const std::vector<const char*> kRefPieces = {".bq_", ".sq_", ".bpq_", ".spq_", ".cbq_", ".csq_", ".cbpq_", ".cspq_"};
const char* const kNames[] = {"open", "high", "low", "close", "vwap"};

py::object level(const TradeRefCall& call, py::handle exchange_market) {
    return lookup(call.fm, vx::str(exchange_market), {".price"}, "")[0];
}

py::object add_volume_spike_ohlcv_features(vx::Args a) {
    const TradeRefCall call(a);
    std::vector<py::object> tables = {level(call, call.trade_arg)};
    for (auto& t : call.trade_tables(kPieces)) tables.push_back(std::move(t));
    const Axes anchor = axes_of(tables[0]);  // price
    const int64_t ts0 = first_time(anchor);
    const Market trade = load_market(anchor, tables, call.merge_step, ts0);
    std::vector<Out> outs;
    for (int k = 0; k < 5; ++k) outs.push_back(new_out(trade.ax));
    each_column(trade.ax.cols, [&](py::ssize_t j) {
        const auto& t = trade.t;
        cf::VolumeSpikeInputs in{t[0].col(j),  t[1].col(j),  t[2].col(j),  t[3].col(j),  t[4].col(j),  t[5].col(j),
                                 t[6].col(j),  t[7].col(j),  t[8].col(j),  t[9].col(j),  t[10].col(j), t[11].col(j),
                                 t[12].col(j), t[13].col(j), t[14].col(j), t[15].col(j), t[16].col(j)};
        cf::volume_spike_market(*trade.ctx, call.step, in, outs[0].col(j), outs[1].col(j), outs[2].col(j),
                                outs[3].col(j), outs[4].col(j));
    });
    for (int k = 0; k < 5; ++k)
        store(call.fm, call.key("volume_spike_ohlcv", kNames[k], call.trade_em), to_frame(outs[k], trade.ax));
    if (!call.has_ref()) return call.result();

    const std::string ref_em = call.ref_em();
    std::vector<py::object> ref_tables = {level(call, call.ref_arg)};
    for (auto& t : call.ref_tables(kRefPieces)) ref_tables.push_back(std::move(t));
    const Market ref = load_market(anchor, ref_tables, call.merge_step, ts0);
    Out r = new_out(ref.ax);
    each_column(ref.ax.cols, [&](py::ssize_t j) {
        const auto& t = ref.t;
        cf::VolumeSpikeRefInputs in{t[0].col(j), t[1].col(j), t[2].col(j), t[3].col(j), t[4].col(j),
                                    t[5].col(j), t[6].col(j), t[7].col(j), t[8].col(j)};
        cf::volume_spike_ref_market(*ref.ctx, call.step, in, r.col(j));
    });
    store(call.fm, call.key("volume_spike_ohlcv", "vwap", ref_em), to_frame(r, ref.ax));

    const Axes both = union_of(trade.ax, ref.ax);
    Out t = same_axes(both, trade.ax) ? outs[4] : realign(outs[4], trade.ax, both);
    if (!same_axes(both, ref.ax)) r = realign(r, ref.ax, both);
    Out diff = new_out(both);
    each_column(both.cols, [&](py::ssize_t j) { cf::difference(t.col(j), r.col(j), both.rows, diff.col(j)); });
    store(call.fm, call.key("volume_spike_ohlcv", "vwap_diff", call.trade_em, ref_em), to_frame(diff, both));
    return call.result();
}

vx::Define d_volume_spike_ohlcv("PYFeatureCalculator", "add_volume_spike_ohlcv_features",
                                "self, features_map, merge_step, signal_time, trade_exchange_market, "
                                "ref_exchange_market=''",
                                &add_volume_spike_ohlcv_features);

}  // namespace
