// Engine form of the fixed-start family: the bar boundaries of the merge
// step, no window; the open-bar notionals enter as they stand.
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

namespace {

py::object fixedstart(Args a) {
    Exprs e("fixedstart", a);
    py::object price = e.in("price");
    py::object open = e.in("open"), high = e.in("high"), low = e.in("low");
    py::object copen = e.in("copen"), chigh = e.in("chigh"), clow = e.in("clow");
    py::object bpq = e.in("bpq"), spq = e.in("spq"), cbpq = e.in("cbpq"), cspq = e.in("cspq");
    const std::pair<const char*, py::object*> levels[] = {{"open0", &open}, {"open1", &copen}, {"high0", &high},
                                                          {"high1", &chigh}, {"low0", &low}, {"low1", &clow}};
    for (const auto& [name, level] : levels) e.put(name, e.op("log", {*level / price}));
    e.put("imbalance0", (bpq - spq) / (bpq + spq));
    e.put("imbalance1", (cbpq - cspq) / (cbpq + cspq));
    e.put("imbalance2", (bpq + cbpq - spq - cspq) / (bpq + cbpq + spq + cspq));
    return e.done();
}

Define d = define("fixedstart", &fixedstart);

}  // namespace

}  // namespace vx::feature::exprs
