// PYFeatureCalculator.add_bbo_count_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_bbo_count_features(Args a) {
    Call c(a, a[2]);
    const std::string em = c.short_name(a[4]);
    // The four lookups fill slots 0 to 3 in this order, and load anchors the open-bar rescaling on
    // mclose.
    const std::size_t mclose = c.bar(a[4], "mclose"), cmclose = c.bar(a[4], "cmclose"), mc = c.bar(a[4], "mc"),
                      cmc = c.bar(a[4], "cmc");
    c.load(mclose);
    const int64_t w = c.window(a[3]);
    const famio::Out imbalance = c.out();
    c.each([&](py::ssize_t j) {
        cf::bbo_count(c.ctx(), w, c.col(mclose, j), c.col(cmclose, j), c.col(mc, j), c.col(cmc, j),
                      imbalance.col(j));
    });
    // The key carries merge_step, signal_time and the market, so each window and market is stored
    // separately.
    c.store(key("bbo_count", "imbalance", {c.merge_text(), str(a[3]), em}), imbalance);
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_bbo_count_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_bbo_count_features);

}  // namespace
}  // namespace vx::bookfam
