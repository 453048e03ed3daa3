// PYFeatureCalculator.add_bbo_idq_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_bbo_idq_features(Args a) {
    Call c(a, a[2]);
    const std::string em = c.short_name(a[4]);
    const std::size_t bid = c.bar(a[4], "bid_idq"), ask = c.bar(a[4], "ask_idq"), cbid = c.bar(a[4], "cbid_idq"),
                      cask = c.bar(a[4], "cask_idq");
    c.load(bid);
    const int64_t w = c.window(a[3]);
    const famio::Out imbalance = c.out();
    c.each([&](py::ssize_t j) {
        cf::bbo_idq(c.ctx(), w, c.col(bid, j), c.col(ask, j), c.col(cbid, j), c.col(cask, j), imbalance.col(j));
    });
    c.store(key("bbo_idq", "imbalance", {c.merge_text(), str(a[3]), em}), imbalance);
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_bbo_idq_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_bbo_idq_features);

}  // namespace
}  // namespace vx::bookfam
