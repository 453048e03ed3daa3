// Look-back rules of the families whose every output is a rolling statistic
// over one window of bars (ohlcv and the trade-volume families), and of
// kline engulfing.
#include "ext/feature/families/family.h"
#include "ext/feature/look_back.h"

namespace {

using vx::feature::look_back::Rule;
namespace families = vx::feature::families;

// Families whose every output is a rolling statistic over one window: their
// output names are the descriptor's.
const char* const kFamilies[] = {"ohlcv", "volume", "directional_volume", "count_volume", "volume_spike_ohlcv",
                                 "price_hl_volume"};

// (look_back_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market='')
template <int I>
py::object add_uniform(vx::Args a) {
    const families::Family& f = families::get(kFamilies[I]);
    Rule r(f.name, a);
    std::string em = r.short_name(2);
    py::object need = r.need(r.start(r.arg(0), r.window(0, 1)));
    for (const char* out : f.outputs) r.set(out, Rule::tail({r.text(0), r.text(1), em}), need);
    if (vx::truth(r.arg(3))) {
        std::string ref = r.short_name(3);
        for (const char* out : f.ref_outputs) r.set(out, Rule::tail({r.text(0), r.text(1), ref}), need);
        for (const auto& out : f.compare) r.set(out.name, Rule::tail({r.text(0), r.text(1), em, ref}), need);
    }
    return r.done();
}

// Each bar's value compares kline_step bars; the values are averaged over
// signal_step bars.
py::object add_kline_engulfing(vx::Args a) {
    Rule r("kline_engulfing", a);
    std::string em = r.short_name(3);
    py::object need = r.need(r.nested(r.arg(0), r.arg(2), r.arg(1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), r.text(2), em});
    r.set("oc_imbalance", tail, need);
    r.set("hl_imbalance", tail, need);
    return r.done();
}

const char* const kTradeRef =
    "self, look_back_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''";

vx::Define d1("LookBackCalculator", "add_ohlcv_look_back", kTradeRef, &add_uniform<0>);
vx::Define d2("LookBackCalculator", "add_volume_look_back", kTradeRef, &add_uniform<1>);
vx::Define d3("LookBackCalculator", "add_directional_volume_look_back", kTradeRef, &add_uniform<2>);
vx::Define d4("LookBackCalculator", "add_count_volume_look_back", kTradeRef, &add_uniform<3>);
vx::Define d5("LookBackCalculator", "add_volume_spike_ohlcv_look_back", kTradeRef, &add_uniform<4>);
vx::Define d6("LookBackCalculator", "add_price_hl_volume_look_back", kTradeRef, &add_uniform<5>);
vx::Define d7("LookBackCalculator", "add_kline_engulfing_look_back",
              "self, look_back_map, merge_step, kline_step, signal_step, exchange_market", &add_kline_engulfing);

}  // namespace
