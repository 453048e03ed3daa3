// PYFeatureCalculator.add_funding_rate_features and add_funding_time_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_funding_rate_features(Args a) {
    // The arguments are positional as in d_rate's line: a[2] is merge_step, a[3] signal_time and
    // a[4] exchange_market.
    Call c(a, a[2]);
    const std::string em = c.short_name(a[4]);
    // The level table is keyed by the full market name with no bar length; the other two tables go
    // through bar().
    const std::size_t rate0 = c.get(str(a[4]) + ".funding_rate");
    const std::size_t rate = c.bar(a[4], "funding_rate"), crate = c.bar(a[4], "cfunding_rate");
    const int64_t w = c.window(a[3]);
    c.load(rate);
    const famio::Out rate1 = c.out(), rate2 = c.out();
    c.each([&](py::ssize_t j) {
        cf::funding_rate(c.ctx(), w, c.col(rate0, j), c.col(rate, j), c.col(crate, j), rate1.col(j), rate2.col(j));
    });
    // Only rate1 and rate2 carry the merge and signal parts in their key; rate0 is keyed by the
    // short name alone, matching the family's bare entry.
    const std::vector<std::string> tail = {c.merge_text(), str(a[3]), em};
    c.store(key("funding_rate", "rate0", {em}), c.table(rate0));  // the level itself
    c.store(key("funding_rate", "rate1", tail), rate1);
    c.store(key("funding_rate", "rate2", tail), rate2);
    return c.result();
}

py::object add_funding_time_features(Args a) {
    // The only argument is exchange_market (a[2]), so there is no bar length or window.
    Call c(a);
    const std::string em = c.short_name(a[2]);
    const std::size_t countdown = c.get(str(a[2]) + ".funding_time");
    c.load();
    const famio::Out share = c.out();
    // The total row count is passed with each column, so every symbol sees the same number of
    // rows.
    c.each([&](py::ssize_t j) { cf::funding_time(c.axes().rows, c.col(countdown, j), share.col(j)); });
    c.store(key("funding_time", "time0", {em}), c.table(countdown));  // the level itself
    c.store(key("funding_time", "time1", {em}), share);
    return c.result();
}

vx::Define d_rate("PYFeatureCalculator", "add_funding_rate_features",
                  "self, features_map, merge_step, signal_time, exchange_market", &add_funding_rate_features);
vx::Define d_time("PYFeatureCalculator", "add_funding_time_features", "self, features_map, exchange_market",
                  &add_funding_time_features);

}  // namespace
}  // namespace vx::bookfam
