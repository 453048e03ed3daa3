// PYFeatureCalculator.add_ob_center_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_ob_center_features(Args a) {
    Call c(a, a[2]);
    const py::handle em_arg = a[5];
    const std::string em = c.short_name(em_arg);
    const py::object price = famio::get(a[1], str(em_arg) + ".price");
    const int64_t w = c.window(a[3]);
    const std::string tail = "|" + c.merge_text() + "-" + str(a[3]) + "-" + em;
    for (const py::object& level : levels_of(a[4])) {
        c.reset();
        const std::size_t p = c.add(price);
        const bool best = is_best_level(level);
        // quantities, then notionals (level 1: prices), complete bar then open bar
        const std::string l = best ? "" : "_l" + str(level);
        const std::string value = best ? "_p" : "_pq";
        std::size_t s[8];
        int k = 0;
        for (const char* side : {"bid", "ask"}) s[k++] = c.bar(em_arg, side + l + "_q");
        for (const char* side : {"bid", "ask"}) s[k++] = c.bar(em_arg, side + l + value);
        for (const char* side : {"cbid", "cask"}) s[k++] = c.bar(em_arg, side + l + "_q");
        for (const char* side : {"cbid", "cask"}) s[k++] = c.bar(em_arg, side + l + value);
        c.load(s[0]);
        const famio::Out center = c.out();
        const auto kernel = best ? &cf::ob_center_quotes : &cf::ob_center;
        c.each([&](py::ssize_t j) {
            kernel(c.ctx(), w, c.col(p, j), c.col(s[0], j), c.col(s[1], j), c.col(s[2], j), c.col(s[3], j),
                   c.col(s[4], j), c.col(s[5], j), c.col(s[6], j), c.col(s[7], j), center.col(j));
        });
        c.store("ob_center|center_l" + str(level) + tail, center);
    }
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_ob_center_features",
             "self, features_map, merge_step, signal_time, levels, exchange_market", &add_ob_center_features);

}  // namespace
}  // namespace vx::bookfam
