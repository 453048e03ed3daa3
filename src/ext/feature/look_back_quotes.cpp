// Look-back rules of the spread, order-book, basis, fixed-start, funding and
// index families. Instantaneous outputs read only the current row (0) and
// carry the short market names alone.
#include "ext/feature/look_back.h"

namespace {

using vx::feature::look_back::Rule;

// (look_back_map, merge_step, signal_time, exchange_market): an instantaneous
// output, then the two outputs over one window.
template <int I>
py::object add_premium(vx::Args a) {
    static const char* const names[][4] = {{"spread", "spread0", "spread1", "spread2"},
                                           {"funding_rate", "rate0", "rate1", "rate2"},
                                           {"index", "basis0", "basis1", "basis2"}};
    const auto& n = names[I];
    Rule r(n[0], a);
    std::string em = r.short_name(2);
    // With D = dump_time_interval(), merge_step 2 and signal_time 8D, the window is 8D // 2D = 2
    // bars; when start_time sits on a bar boundary, the start is 2D + D earlier, so need is 3D.
    py::object need = r.need(r.start(r.arg(0), r.window(0, 1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), em});
    // The instantaneous output reads only the current row, so its key tail is the market name
    // alone and its need is 0.
    r.set(n[1], em, py::int_(0));
    r.set(n[2], tail, need);
    r.set(n[3], tail, need);
    return r.done();
}

// The basis family always names both markets.
py::object add_basis(vx::Args a) {
    Rule r("basis", a);
    // ref_exchange_market is read as a short name even when it is left at its default.
    std::string em = r.short_name(2), ref = r.short_name(3);
    py::object need = r.need(r.start(r.arg(0), r.window(0, 1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), em, ref});
    // basis0 is instantaneous, yet its key carries both markets joined by "-".
    r.set("basis0", Rule::tail({em, ref}), py::int_(0));
    r.set("basis1", tail, need);
    r.set("basis2", tail, need);
    return r.done();
}

// (look_back_map, merge_step, signal_time, levels, exchange_market)
template <int I>
py::object add_book(vx::Args a) {
    static const char* const names[][2] = {{"ob_volume", "imbalance_l"}, {"ob_center", "center_l"}};
    Rule r(names[I][0], a);
    std::string em = r.short_name(3);
    py::object need = r.need(r.start(r.arg(0), r.window(0, 1)));
    std::string tail = Rule::tail({r.text(0), r.text(1), em});
    // Every level shares one need, and an empty levels list writes no key.
    for (py::handle level : r.arg(2)) r.set(names[I][1] + vx::str(level), tail, need);
    return r.done();
}

// The last complete bar's values, and the open bar's.
py::object add_fixedstart(vx::Args a) {
    Rule r("fixedstart", a);
    std::string em = r.short_name(1);
    // One step back keeps the last complete bar; with merge_step 3 and start_time on a boundary,
    // the need is 2D, the bar's earlier raw rows.
    py::object last_bar = r.need(r.start(r.arg(0), py::int_(1)));
    py::object open_bar = r.need(r.start(r.arg(0), py::int_(0)));
    std::string tail = Rule::tail({r.text(0), em});
    for (const char* name : {"open", "high", "low", "imbalance"}) {
        r.set(std::string(name) + "0", tail, last_bar);
        r.set(std::string(name) + "1", tail, open_bar);
    }
    r.set("imbalance2", tail, open_bar);
    return r.done();
}

py::object add_funding_time(vx::Args a) {
    Rule r("funding_time", a);
    std::string em = r.short_name(0);
    // Funding time reads no bars, so both outputs need 0 and are keyed by the market alone.
    r.set("time0", em, py::int_(0));
    r.set("time1", em, py::int_(0));
    return r.done();
}

// The order matches add_premium's arguments: arg 0 is merge_step, arg 1 signal_time, arg 2
// exchange_market.
const char* const kSingle = "self, look_back_map, merge_step, signal_time, exchange_market";
const char* const kLevels = "self, look_back_map, merge_step, signal_time, levels, exchange_market";

vx::Define d1("LookBackCalculator", "add_spread_look_back", kSingle, &add_premium<0>);
vx::Define d5("LookBackCalculator", "add_ob_volume_look_back", kLevels, &add_book<0>);
vx::Define d6("LookBackCalculator", "add_ob_center_look_back", kLevels, &add_book<1>);
vx::Define d7("LookBackCalculator", "add_basis_look_back",
              "self, look_back_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market=''",
              &add_basis);
vx::Define d8("LookBackCalculator", "add_fixedstart_look_back", "self, look_back_map, merge_step, exchange_market",
              &add_fixedstart);
vx::Define d9("LookBackCalculator", "add_funding_rate_look_back", kSingle, &add_premium<1>);
vx::Define d10("LookBackCalculator", "add_funding_time_look_back", "self, look_back_map, exchange_market",
               &add_funding_time);
vx::Define d11("LookBackCalculator", "add_index_look_back", kSingle, &add_premium<2>);

}  // namespace
