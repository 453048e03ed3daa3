// Engine forms of the price families: macd, rsi, price_move_range,
// price_trend, price_volume_corr and volatility.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

// Both EMAs run over merged closes, with the open bar's close cmclose as the extra operand. Each
// output is divided by the current price so that markets at different price levels compare; for
// example, a line of 5 at price 100 gives macd0 0.05.
py::object macd(Args a) {
    Exprs e("macd", a);
    const Call& c = e.call();
    py::object price = e.in("price"), mclose = e.in("mclose"), cmclose = e.in("cmclose");
    py::object fast = e.merge("ewm", mclose, c.arg("fast_step"), cmclose);
    py::object slow = e.merge("ewm", mclose, c.arg("slow_step"), cmclose);
    py::object line = fast - slow;
    // the line is its own open-bar operand
    py::object signal = e.op("merge_ewm", {line, py::int_(e.merge_step()), py::int_(c.arg("signal_step")), py::bool_(true)});
    py::object diff = line - signal;
    e.put("macd0", line / price);
    e.put("macd1", signal / price);
    e.put("macd2", diff / price);
    return e.done();
}

// Bars are classed by the sign of log(mclose / mopen). A flat bar with a return of 0 is neither up
// nor down, so it adds to no count and no sum.
py::object rsi(Args a) {
    Exprs e("rsi", a);
    const int64_t n = e.call().arg("signal_step");
    py::object mclose = e.in("mclose"), cmclose = e.in("cmclose"), mopen = e.in("mopen"), cmopen = e.in("cmopen");
    py::object ret = e.op("log", {mclose / mopen}), cret = e.op("log", {cmclose / cmopen});
    py::object zero = py::int_(0);
    py::object is_up = gt(ret, zero), is_down = lt(ret, zero), is_cup = gt(cret, zero), is_cdown = lt(cret, zero);
    py::object up_count = e.merge("mean", is_up, n, is_cup);
    py::object down_count = e.merge("mean", is_down, n, is_cdown);
    py::object total_up = e.merge("mean", ret * is_up, n, cret * is_cup);
    // Down returns are negative, so the factor of -1 turns total_down into a positive size. rsi0
    // then lies in [0, 1]; for example, total_up 0.03 against total_down 0.01 gives 0.75.
    py::object total_down = py::int_(-1) * e.merge("mean", ret * is_down, n, cret * is_cdown);
    e.put("rsi0", total_up / (total_up + total_down));
    // rsi1 compares the average move per up bar with the average per down bar. When a side has no
    // bars in the window, its total is also zero, and the 1e-9 makes its average 0 rather than
    // 0/0.
    py::object up = total_up / (up_count + num(1e-9)), down = total_down / (down_count + num(1e-9));
    e.put("rsi1", up / (up + down));
    return e.done();
}

py::object price_move_range(Args a) {
    Exprs e("price_move_range", a);
    const int64_t n = e.window();
    py::object price = e.in("price");
    py::object mhigh = e.in("mhigh"), mlow = e.in("mlow"), cmhigh = e.in("cmhigh"), cmlow = e.in("cmlow");
    // The shift is merge_step * n base rows, which is n merged bars; for example, merge_step 5 and
    // n 12 shift by 60 rows, and the change is then divided by n to give a change per bar.
    py::object price_diff = (price - e.op("shift", {price, py::int_(e.merge_step() * n)})) / py::int_(n);
    py::object r_range = e.mean(mhigh - mlow, cmhigh - cmlow);
    e.put("range0", r_range / price);
    // range1 is the per-bar drift over the mean bar range, so a trend that moves one full range
    // every bar gives 1.
    e.put("range1", price_diff / r_range);
    return e.done();
}

py::object price_trend(Args a) {
    Exprs e("price_trend", a);
    py::object mclose = e.in("mclose"), cmclose = e.in("cmclose");
    // The timestamp is divided by 1e9 and then by 3600, so a nanosecond ts becomes hours and the
    // slope is a change per hour.
    py::object t = e.ts() / num(1e9) / py::int_(3600);
    py::object r_mclose = e.mean(mclose, cmclose);
    // Closes are scaled by their own rolling mean, which makes the slope a relative change; the
    // open bar's close uses the same mean so that it stays on the same scale.
    py::object y = mclose / r_mclose, cy = cmclose / r_mclose;
    // Each fit regresses y on t over the window of merged bars, with the open bar's (t, cy) as the
    // extra point; prediction evaluates the fitted line at the current t.
    auto fit = [&](const char* what) {
        return e.op(what, {t, y, py::int_(e.merge_step()), py::int_(e.window()), py::bool_(true), t, cy});
    };
    py::object slope = fit("merge_lr_slope"), intercept = fit("merge_lr_intercept"), r2 = fit("merge_lr_r2");
    e.put("slope", slope);
    e.put("r2", r2);
    e.put("prediction", slope * t + intercept);
    return e.done();
}

py::object price_volume_corr(Args a) {
    Exprs e("price_volume_corr", a);
    py::object mclose = e.in("mclose"), cmclose = e.in("cmclose"), bpq = e.in("bpq"), spq = e.in("spq");
    auto c = e.adjust({e.in("cbpq"), e.in("cspq")});
    py::object one = py::int_(1);
    // cdiff is the open bar's close measured from the last merged close, which matches diff's
    // one-bar step between merged closes.
    py::object diff = mclose - e.op("shift", {mclose, py::int_(e.merge_step())}), cdiff = cmclose - mclose;
    // Adding 1 inside the log maps a bar with no notional to 0 instead of log 0.
    py::object volume = e.op("log", {bpq + spq + one}), cvolume = e.op("log", {c[0] + c[1] + one});
    auto corr = [&](const py::object& x, const py::object& cx) {
        return e.op("merge_corr", {x, volume, py::int_(e.merge_step()), py::int_(e.window()), py::bool_(true), cx, cvolume});
    };
    e.put("corr0", corr(mclose, cmclose));
    e.put("corr1", corr(diff, cdiff));
    return e.done();
}

py::object volatility(Args a) {
    Exprs e("volatility", a);
    py::object price = e.in("price"), high = e.in("high"), low = e.in("low"), chigh = e.in("chigh");
    py::object clow = e.in("clow"), close = e.in("close"), cclose = e.in("cclose");
    py::object ret = e.op("log", {close / e.op("shift", {close, py::int_(e.merge_step())})});
    // cret is the open bar's log return from the last complete close, the counterpart of ret's
    // one-bar return.
    py::object cret = e.op("log", {cclose / close});
    e.put("ret_std", e.merge("std", ret, e.window(), cret));
    py::object r_high = e.merge("max", high, e.window(), chigh), r_low = e.merge("min", low, e.window(), clow);
    // The 0.1 * price term keeps the scale above zero when closes are flat; for example, std 0 at
    // price 200 gives a scale of 20, so a high 2 above the price gives 0.1.
    py::object scale = e.merge("std", close, e.window(), cclose) + num(0.1) * price;
    e.put("std_norm_high", (r_high - price) / scale);
    e.put("std_norm_low", (r_low - price) / scale);
    return e.done();
}

Define d1 = define("macd", &macd);
Define d2 = define("rsi", &rsi);
Define d3 = define("price_move_range", &price_move_range);
Define d4 = define("price_trend", &price_trend);
Define d5 = define("price_volume_corr", &price_volume_corr);
Define d6 = define("volatility", &volatility);

}  // namespace

}  // namespace vx::feature::exprs
