// Look-back rules of the single-market families with a signal_time whose
// outputs read one window of bars, or a window of values that each read
// further bars: price move range, price trend, price-volume correlation,
// volatility, high/low time and the quote families bbo_count and bbo_move.
#include "ext/feature/look_back.h"

namespace {

using vx::feature::look_back::Rule;

// What an output's first value reads, with ss the window in bars and ms the
// merge step:
enum class Need {
    window,          // ss bars
    previous_bar,    // ss bars of values that each compare a bar with the one before
    twice,           // ss bars of values that each read ss bars
    window_or_twice, // the earlier of window and twice
    window_or_shift, // the earlier of window and the price ms * ss raw rows back
};

struct Output {
    const char* name;
    Need need;
};

struct WindowFamily {
    const char* name;
    std::vector<Output> outputs;
};

const WindowFamily kFamilies[] = {
    {"price_move_range", {{"range0", Need::window}, {"range1", Need::window_or_shift}}},
    {"price_trend", {{"slope", Need::twice}, {"r2", Need::twice}, {"prediction", Need::twice}}},
    {"price_volume_corr", {{"corr0", Need::window}, {"corr1", Need::previous_bar}}},
    {"volatility", {{"ret_std", Need::previous_bar}, {"std_norm_high", Need::window}, {"std_norm_low", Need::window}}},
    {"high_low_time",
     {{"high_time0", Need::window}, {"low_time0", Need::window}, {"high_low_time_diff", Need::window},
      {"high_time1", Need::window_or_twice}, {"low_time1", Need::window_or_twice}}},
    {"bbo_count", {{"imbalance", Need::previous_bar}}},
    {"bbo_move", {{"net_ratio", Need::previous_bar}, {"move", Need::window}}},
};

py::object first_read(const Rule& r, Need need, py::handle ss) {
    py::handle ms = r.arg(0);
    switch (need) {
        case Need::window: return r.start(ms, ss);
        case Need::previous_bar: return r.nested(ms, ss, py::int_(2));
        case Need::twice: return r.nested(ms, ss, ss);
        case Need::window_or_twice: return Rule::earlier(r.start(ms, ss), r.nested(ms, ss, ss));
        case Need::window_or_shift:
            return Rule::earlier(r.start(ms, ss), r.start(py::int_(1), ss * ms + py::int_(1)));
    }
    return py::none();
}

// (look_back_map, merge_step, signal_time, exchange_market)
template <int I>
py::object add_window(vx::Args a) {
    const WindowFamily& f = kFamilies[I];
    Rule r(f.name, a);
    std::string em = r.short_name(2);
    py::object ss = r.window(0, 1);
    std::string tail = Rule::tail({r.text(0), r.text(1), em});
    for (const Output& out : f.outputs) r.set(out.name, tail, r.need(first_read(r, out.need, ss)));
    return r.done();
}

const char* const kParams = "self, look_back_map, merge_step, signal_time, exchange_market";

vx::Define d1("LookBackCalculator", "add_price_move_range_look_back", kParams, &add_window<0>);
vx::Define d2("LookBackCalculator", "add_price_trend_look_back", kParams, &add_window<1>);
vx::Define d3("LookBackCalculator", "add_price_volume_corr_look_back", kParams, &add_window<2>);
vx::Define d4("LookBackCalculator", "add_volatility_look_back", kParams, &add_window<3>);
vx::Define d5("LookBackCalculator", "add_high_low_time_look_back", kParams, &add_window<4>);
vx::Define d6("LookBackCalculator", "add_bbo_count_look_back", kParams, &add_window<5>);
vx::Define d7("LookBackCalculator", "add_bbo_move_look_back", kParams, &add_window<6>);

}  // namespace
