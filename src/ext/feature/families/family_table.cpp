// The descriptors of the direct families (see family.h for their shape).
#include "ext/feature/families/family.h"

#include <stdexcept>

namespace vx::feature::families {

namespace {

using A = Arg;

// Shared argument specs. The name becomes the Python parameter name in the composed signature, and
// the kind decides the check applied.
constexpr ArgSpec kMergeStep{"merge_step", A::merge_step};
constexpr ArgSpec kSignalTime{"signal_time", A::signal_time};
constexpr ArgSpec kMarket{"exchange_market", A::market};
constexpr ArgSpec kTrade{"trade_exchange_market", A::market};
// Only this kind makes build add the default '' to the signature and fill in ref_inputs and
// ref_outputs.
constexpr ArgSpec kRef{"ref_exchange_market", A::ref_market};

// Single-market families put merge_step and signal_time before the market, and the integer parts
// of the key tail follow that order.
std::vector<ArgSpec> single() { return {kMergeStep, kSignalTime, kMarket}; }
std::vector<ArgSpec> trade_ref() { return {kMergeStep, kSignalTime, kTrade, kRef}; }

// Built on first use: the table may be read while other sources are still
// being initialised.
std::vector<const char*> sums() { return {"bq", "sq", "bpq", "spq", "cbq", "csq", "cbpq", "cspq"}; }

// The open-bar tables of the trade counts and volumes.
bool is_open_bar_sum(std::string_view piece) {
    // Only these open-bar tables are found automatically as sums. Closed-bar pieces such as bpq,
    // and open-bar tables like cbid_idq, are left out unless a family lists its sums explicitly.
    for (const char* s : {"cbc", "csc", "cbq", "csq", "cbpq", "cspq"})
        if (piece == s) return true;
    return false;
}

// a is taken by value, so each call returns a fresh list; it is used to put price in front of the
// eight volume pieces.
std::vector<const char*> join(std::vector<const char*> a, const std::vector<const char*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Family> build() {
    std::vector<Family> t;
    // No signal_time: the windows come from three step arguments, so the key tail is merge_step,
    // fast, slow and signal, then the market.
    t.push_back({.name = "macd",
                 .args = {kMergeStep, {"fast_step", A::step}, {"slow_step", A::step}, {"signal_step", A::step},
                          kMarket},
                 .inputs = {"price", "mclose", "cmclose"},
                 .outputs = {"macd0", "macd1", "macd2"}});
    t.push_back({.name = "rsi",
                 .args = {kMergeStep, {"signal_step", A::step}, kMarket},
                 .inputs = {"mopen", "mclose", "cmopen", "cmclose"},
                 .outputs = {"rsi0", "rsi1"}});
    t.push_back({.name = "price_move_range",
                 .args = single(),
                 .inputs = {"price", "mhigh", "mlow", "cmhigh", "cmlow"},
                 .outputs = {"range0", "range1"}});
    t.push_back({.name = "price_trend",
                 .args = single(),
                 .inputs = {"mclose", "cmclose"},
                 .outputs = {"slope", "r2", "prediction"}});
    // Sums are left empty, so build picks cbpq and cspq, at input indices 4 and 5.
    t.push_back({.name = "price_volume_corr",
                 .args = single(),
                 .inputs = {"mclose", "cmclose", "bpq", "spq", "cbpq", "cspq"},
                 .outputs = {"corr0", "corr1"},
                 .rescales = true});
    // The trade side's sums come out as cbq, csq, cbpq and cspq at indices 11–14. On the reference
    // side, price plus sums() puts the same pieces at 5–8, and build records those positions as
    // ref_sums.
    t.push_back({.name = "ohlcv",
                 .args = trade_ref(),
                 .inputs = {"price", "open", "high", "low", "bq", "sq", "bpq", "spq", "copen", "chigh", "clow", "cbq",
                            "csq", "cbpq", "cspq"},
                 .outputs = {"open", "high", "low", "vwap"},
                 .ref_inputs = join({"price"}, sums()),
                 .ref_outputs = {"vwap"},
                 .compare = {{"vwap_diff", Op::difference, "vwap"}},
                 .rescales = true});
    // A levels family: for quantiles [0.9] it stores high_0.9 and low_0.1, and it reads no
    // open-bar sums because it does not rescale.
    t.push_back({.name = "high_low_quantile",
                 .args = {kMergeStep, kSignalTime, {"quantiles", A::levels}, kMarket},
                 .inputs = {"price", "high", "low", "chigh", "clow"},
                 .outputs = {"high_{q}", "low_{1-q}"}});
    t.push_back({.name = "volatility",
                 .args = single(),
                 .inputs = {"price", "high", "low", "close", "chigh", "clow", "cclose"},
                 .outputs = {"ret_std", "std_norm_high", "std_norm_low"}});
    t.push_back({.name = "high_low_time",
                 .args = single(),
                 .inputs = {"high", "low", "chigh", "clow"},
                 .outputs = {"high_time0", "low_time0", "high_low_time_diff", "high_time1", "low_time1"}});
    // total is computed for both markets but never stored. ref_trade_ratio divides the reference
    // total by the trade total, and the reference defaults to the same inputs, so both sides' sums
    // are {2, 3}.
    t.push_back({.name = "volume",
                 .args = trade_ref(),
                 .inputs = {"bpq", "spq", "cbpq", "cspq"},
                 .outputs = {"imbalance"},
                 .hidden = {"total"},
                 .compare = {{"imbalance_diff", Op::difference, "imbalance"},
                             {"ref_trade_ratio", Op::ratio, "total"}},
                 .rescales = true});
    // Close (index 1) sets the axes and the origin row for rescaling. The sums found are cbpq and
    // cspq at 6 and 7.
    t.push_back({.name = "directional_volume",
                 .args = trade_ref(),
                 .inputs = {"open", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"},
                 .outputs = {"imbalance"},
                 .compare = {{"imbalance_diff", Op::difference, "imbalance"}},
                 .anchor = 1,
                 .rescales = true});
    // The sums are cbc, csc, cbpq and cspq at 4–7, and the same positions on the reference side.
    t.push_back({.name = "count_volume",
                 .args = trade_ref(),
                 .inputs = {"bc", "sc", "bpq", "spq", "cbc", "csc", "cbpq", "cspq"},
                 .outputs = {"imbalance0", "imbalance1"},
                 .compare = {{"imbalance0_diff", Op::difference, "imbalance0"},
                             {"imbalance1_diff", Op::difference, "imbalance1"}},
                 .rescales = true});
    t.push_back({.name = "price_hl_volume",
                 .args = trade_ref(),
                 .inputs = {"high", "low", "bq", "sq", "bpq", "spq", "chigh", "clow", "cbq", "csq", "cbpq", "cspq"},
                 .outputs = {"imbalance0", "imbalance1"},
                 .compare = {{"imbalance0_diff", Op::difference, "imbalance0"},
                             {"imbalance1_diff", Op::difference, "imbalance1"}},
                 .rescales = true});
    t.push_back({.name = "volume_spike_ohlcv",
                 .args = trade_ref(),
                 .inputs = join({"price", "open", "high", "low", "close", "bq", "sq", "bpq", "spq"},
                                {"copen", "chigh", "clow", "cclose", "cbq", "csq", "cbpq", "cspq"}),
                 .outputs = {"open", "high", "low", "close", "vwap"},
                 .ref_inputs = join({"price"}, sums()),
                 .ref_outputs = {"vwap"},
                 .compare = {{"vwap_diff", Op::difference, "vwap"}},
                 .rescales = true});
    // Single market with two step arguments and no signal_time. Sums are found automatically as
    // cbpq and cspq at 8 and 9.
    t.push_back({.name = "kline_engulfing",
                 .args = {kMergeStep, {"kline_step", A::step}, {"signal_step", A::step}, kMarket},
                 .inputs = {"open", "high", "low", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq"},
                 .outputs = {"oc_imbalance", "hl_imbalance"},
                 .rescales = true});
    // quotes, order book, premiums, fixed start and funding
    t.push_back({.name = "spread",
                 .args = single(),
                 .inputs = {"bid_p", "ask_p", "cbid_p", "cask_p"},
                 .outputs = {"spread0", "spread1", "spread2"},
                 .bare = {"spread0"}});
    // The sums are explicit because cbid_idq and cask_idq are not in is_open_bar_sum's list.
    t.push_back({.name = "bbo_idq",
                 .args = single(),
                 .inputs = {"bid_idq", "ask_idq", "cbid_idq", "cask_idq"},
                 .outputs = {"imbalance"},
                 .rescales = true,
                 .sums = {2, 3}});
    // Only cmc at index 3 is rescaled; cmclose at index 1 is read as it is.
    t.push_back({.name = "bbo_count",
                 .args = single(),
                 .inputs = {"mclose", "cmclose", "mc", "cmc"},
                 .outputs = {"imbalance"},
                 .rescales = true,
                 .sums = {3}});
    // the open-bar move is read as it is for the net ratio, rescaled for the mean move
    t.push_back({.name = "bbo_move",
                 .args = single(),
                 .inputs = {"mclose", "bbo_mid_move", "cmclose", "cbbo_mid_move", "cbbo_mid_move"},
                 .outputs = {"net_ratio", "move"},
                 .rescales = true,
                 .sums = {4}});
    // book levels: the depth tables of a level; level 1 reads the best quotes
    // (prices times quantities) instead
    t.push_back({.name = "ob_volume",
                 .args = {kMergeStep, kSignalTime, {"levels", A::book_levels}, kMarket},
                 .inputs = {"bid_l{l}_pq", "ask_l{l}_pq", "cbid_l{l}_pq", "cask_l{l}_pq"},
                 .outputs = {"imbalance_l{l}"}});
    // The {l} placeholder is filled per book level in every input and in the output, so each level
    // reads and stores its own set of tables.
    t.push_back({.name = "ob_center",
                 .args = {kMergeStep, kSignalTime, {"levels", A::book_levels}, kMarket},
                 .inputs = {"price", "bid_l{l}_q", "ask_l{l}_q", "bid_l{l}_pq", "ask_l{l}_pq", "cbid_l{l}_q",
                            "cask_l{l}_q", "cbid_l{l}_pq", "cask_l{l}_pq"},
                 .outputs = {"center_l{l}"}});
    // The second market is other_market, not ref_market, so it stays required, gets no default,
    // and build leaves its reference lists empty; the "@" pieces read that market.
    t.push_back({.name = "basis",
                 .args = {kMergeStep, kSignalTime, kTrade, {"ref_exchange_market", A::other_market}},
                 .inputs = {"price", "@price", "mclose", "cmclose", "@mclose", "@cmclose"},
                 .outputs = {"basis0", "basis1", "basis2"},
                 .bare = {"basis0"}});
    // It does not rescale, so sums stay empty even though cbpq and cspq are among its inputs.
    t.push_back({.name = "fixedstart",
                 .args = {kMergeStep, kMarket},
                 .inputs = {"price", "open", "high", "low", "copen", "chigh", "clow", "bpq", "spq", "cbpq", "cspq"},
                 .outputs = {"open0", "open1", "high0", "high1", "low0", "low1", "imbalance0", "imbalance1",
                             "imbalance2"}});
    // rate0 is input 0, the level table stored under its own key, and it is bare, so its key tail
    // is only the short market name.
    t.push_back({.name = "funding_rate",
                 .args = single(),
                 .inputs = {".funding_rate", "funding_rate", "cfunding_rate"},
                 .outputs = {"rate0", "rate1", "rate2"},
                 .bare = {"rate0"},
                 .as_read = {{"rate0", 0}}});
    // Only the market argument: no bar length or window, and both outputs are keyed by the short
    // name alone.
    t.push_back({.name = "funding_time",
                 .args = {kMarket},
                 .inputs = {".funding_time"},
                 .outputs = {"time0", "time1"},
                 .bare = {"time0", "time1"},
                 .as_read = {{"time0", 0}}});
    // ".index_price" is the market's level table, while "index_price" and "cindex_price" are
    // bar-length tables.
    t.push_back({.name = "index",
                 .args = single(),
                 .inputs = {"price", ".index_price", "mclose", "cmclose", "index_price", "cindex_price"},
                 .outputs = {"basis0", "basis1", "basis2"},
                 .bare = {"basis0"}});
    // Fills in what the entries leave implicit; it finishes before all() returns, so every reader
    // sees the composed fields.
    for (auto& f : t) {
        // Only a ref_market argument triggers these defaults, so single-market families and basis
        // keep empty reference lists.
        if (f.has(A::ref_market) && f.ref_inputs.empty()) f.ref_inputs = f.inputs;
        if (f.has(A::ref_market) && f.ref_outputs.empty()) f.ref_outputs = f.outputs;
        // Explicit sums, as in bbo_idq, bbo_count and bbo_move, are kept as written.
        if (f.rescales && f.sums.empty())
            for (std::size_t k = 0; k < f.inputs.size(); ++k)
                if (is_open_bar_sum(f.inputs[k])) f.sums.push_back(k);
        // ref_sums are matched by piece name, so a sum missing from ref_inputs adds nothing, and a
        // piece listed twice there would add both positions.
        for (std::size_t k : f.sums)
            for (std::size_t r = 0; r < f.ref_inputs.size(); ++r)
                if (std::string_view(f.ref_inputs[r]) == f.inputs[k]) f.ref_sums.push_back(r);
        f.method = f.method_for("features");
        f.signature = "self, features_map";
        // For volume this gives "self, features_map, merge_step, signal_time,
        // trade_exchange_market, ref_exchange_market=''", the same line directional_volume passes
        // by hand.
        for (const auto& a : f.args)
            f.signature += std::string(", ") + a.name + (a.kind == A::ref_market ? "=''" : "");
    }
    return t;
}

}  // namespace

const std::vector<Family>& all() {
    // The function-local static is built on the first call, after other sources' statics are set
    // up, and C++11 makes that initialisation thread-safe.
    static const std::vector<Family> table = build();
    return table;
}

// A linear scan of the 26 entries; the names in the table are distinct, so at most one matches.
const Family& get(std::string_view name) {
    for (const auto& f : all())
        if (name == f.name) return f;
    throw std::out_of_range("no feature family " + std::string(name));
}

}  // namespace vx::feature::families
