// Engine forms of the window-extreme families: high_low_quantile and
// high_low_time.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

py::object high_low_quantile(Args a) {
    Exprs e("high_low_quantile", a);
    const Call& c = e.call();
    py::object price = e.in("price"), high = e.in("high"), low = e.in("low");
    py::object chigh = e.in("chigh"), clow = e.in("clow");
    py::object m = py::int_(e.merge_step()), n = py::int_(e.window()), flag = py::bool_(true);
    // names() holds high_<q>, low_<1-q> per level, in the levels' order
    for (std::size_t l = 0; l < c.levels().size(); ++l) {
        const families::Level& lv = c.levels()[l];
        py::object r_high = e.op("merge_quantile", {high, m, n, num(lv.high), flag, chigh});
        py::object r_low = e.op("merge_quantile", {low, m, n, num(lv.low), flag, clow});
        e.put(c.names()[2 * l], e.op("log", {r_high / price}));
        e.put(c.names()[2 * l + 1], e.op("log", {r_low / price}));
    }
    return e.done();
}

py::object high_low_time(Args a) {
    Exprs e("high_low_time", a);
    py::object ts = e.ts(), high = e.in("high"), low = e.in("low"), chigh = e.in("chigh"), clow = e.in("clow");
    py::object m = py::int_(e.merge_step()), n = py::int_(e.window()), flag = py::bool_(true);
    py::object signal_time = py::int_(e.call().arg("signal_time"));
    // seconds since the window's extreme last changed, as a share of signal_time
    py::object r_high = e.op("merge_maxtime", {high, m, n, flag, ts, chigh}) / signal_time;
    py::object r_low = e.op("merge_mintime", {low, m, n, flag, ts, clow}) / signal_time;
    e.put("high_time0", r_high);
    e.put("low_time0", r_low);
    e.put("high_low_time_diff", e.op("exp", {e.op("neg", {r_high})}) - e.op("exp", {e.op("neg", {r_low})}));
    // each share is its own open-bar operand
    py::object rr_high = e.op("merge_mean", {r_high, m, n, flag});
    py::object rr_low = e.op("merge_mean", {r_low, m, n, flag});
    e.put("high_time1", r_high / rr_high);
    e.put("low_time1", r_low / rr_low);
    return e.done();
}

Define d1 = define("high_low_quantile", &high_low_quantile);
Define d2 = define("high_low_time", &high_low_time);

}  // namespace

}  // namespace vx::feature::exprs
