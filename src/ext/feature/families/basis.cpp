// PYFeatureCalculator.add_basis_features and add_index_features: the premium
// of a market's price over a reference or index price.
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

// Slots in the order: price, reference price, then the bar prices
// mclose, cmclose, reference mclose, reference cmclose.
void premium(Call& c, int64_t w, const char* family, const std::vector<std::string>& names,
             const std::vector<std::string>& tail) {
    // load is called with no anchor, so the open-bar rescaling starts from slot 0, the trade price
    // table.
    c.load();
    const famio::Out b0 = c.out(), b1 = c.out(), b2 = c.out();
    c.each([&](py::ssize_t j) {
        // Columns are passed in a different order from the slots: reference mclose (slot 4) goes
        // before cmclose (slot 3), so that each bar price sits beside its reference, as in the
        // engine form's premium.
        cf::premium(c.ctx(), w, c.col(0, j), c.col(1, j), c.col(2, j), c.col(4, j), c.col(3, j), c.col(5, j),
                    b0.col(j), b1.col(j), b2.col(j));
    });
    // basis0 is keyed by the market names only. basis1 and basis2 depend on the window, so their
    // keys also carry merge_step and signal_time.
    c.store(key(family, "basis0", names), b0);
    c.store(key(family, "basis1", tail), b1);
    c.store(key(family, "basis2", tail), b2);
}

py::object add_basis_features(Args a) {
    // a[2] is merge_step, a[3] is signal_time, and a[4] and a[5] are the trade and reference
    // markets, as the Define's signature lists them.
    Call c(a, a[2]);
    const std::string trade_em = c.short_name(a[4]), ref_em = c.short_name(a[5]);
    const std::string trade = str(a[4]), ref = str(a[5]);
    // These six lookups fill slots 0 to 5, which premium reads by position, so their order must
    // not change.
    c.get(trade + ".price");
    c.get(ref + ".price");
    c.bar(a[4], "mclose");
    c.bar(a[4], "cmclose");
    c.bar(a[5], "mclose");
    c.bar(a[5], "cmclose");
    const int64_t w = c.window(a[3]);
    premium(c, w, "basis", {trade_em, ref_em}, {c.merge_text(), str(a[3]), trade_em, ref_em});
    return c.result();
}

py::object add_index_features(Args a) {
    Call c(a, a[2]);
    const std::string em = c.short_name(a[4]);
    const std::string market = str(a[4]);
    c.get(market + ".price");
    c.get(market + ".index_price");
    c.bar(a[4], "mclose");
    c.bar(a[4], "cmclose");
    // The index bar values stand in the reference slots 4 and 5, so the same premium gives the
    // price over the index price.
    c.bar(a[4], "index_price");
    c.bar(a[4], "cindex_price");
    const int64_t w = c.window(a[3]);
    premium(c, w, "index", {em}, {c.merge_text(), str(a[3]), em});
    return c.result();
}

vx::Define d_basis("PYFeatureCalculator", "add_basis_features",
                   "self, features_map, merge_step, signal_time, trade_exchange_market, ref_exchange_market",
                   &add_basis_features);
vx::Define d_index("PYFeatureCalculator", "add_index_features",
                   "self, features_map, merge_step, signal_time, exchange_market", &add_index_features);

}  // namespace
}  // namespace vx::bookfam
