// PYFeatureCalculator.add_spread_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_spread_features(Args a) {
    Call c(a, a[2]);
    const std::string em = c.short_name(a[4]);
    // Asks for the four best-quote tables of the market in a[4] by piece name; each c.bar returns
    // an index that c.col uses later.
    const std::size_t bid = c.bar(a[4], "bid_p"), ask = c.bar(a[4], "ask_p"), cbid = c.bar(a[4], "cbid_p"),
                      cask = c.bar(a[4], "cask_p");
    const int64_t w = c.window(a[3]);
    c.load();
    const famio::Out s0 = c.out(), s1 = c.out(), s2 = c.out();
    // For each column j, the core computes the spread from the four quote columns and writes
    // column j of all three outputs.
    c.each([&](py::ssize_t j) {
        cf::spread(c.ctx(), w, c.col(bid, j), c.col(ask, j), c.col(cbid, j), c.col(cask, j), s0.col(j), s1.col(j),
                   s2.col(j));
    });
    // The key of spread0 ends with the short name alone; the keys of spread1 and spread2 also
    // carry the merge step text and signal_time.
    const std::vector<std::string> tail = {c.merge_text(), str(a[3]), em};
    c.store(key("spread", "spread0", {em}), s0);
    c.store(key("spread", "spread1", tail), s1);
    c.store(key("spread", "spread2", tail), s2);
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_spread_features", "self, features_map, merge_step, signal_time, exchange_market",
             &add_spread_features);

}  // namespace
}  // namespace vx::bookfam
