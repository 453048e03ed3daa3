// PYFeatureCalculator.add_ob_volume_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_ob_volume_features(Args a) {
    Call c(a, a[2]);
    const py::handle em_arg = a[5];
    const std::string em = c.short_name(em_arg);
    const int64_t w = c.window(a[3]);
    const std::string tail = "|" + c.merge_text() + "-" + str(a[3]) + "-" + em;
    for (const py::object& level : levels_of(a[4])) {
        c.reset();
        const famio::Out imbalance = [&] {
            if (is_best_level(level)) {
                std::size_t s[8];
                const char* pieces[8] = {"bid_p", "bid_q", "ask_p", "ask_q", "cbid_p", "cbid_q", "cask_p", "cask_q"};
                for (int k = 0; k < 8; ++k) s[k] = c.bar(em_arg, pieces[k]);
                c.load();
                famio::Out o = c.out();
                c.each([&](py::ssize_t j) {
                    cf::ob_volume_quotes(c.ctx(), w, c.col(s[0], j), c.col(s[1], j), c.col(s[2], j),
                                         c.col(s[3], j), c.col(s[4], j), c.col(s[5], j), c.col(s[6], j),
                                         c.col(s[7], j), o.col(j));
                });
                return o;
            }
            const std::string l = "_l" + str(level) + "_pq";
            const std::size_t bid = c.bar(em_arg, "bid" + l), ask = c.bar(em_arg, "ask" + l),
                              cbid = c.bar(em_arg, "cbid" + l), cask = c.bar(em_arg, "cask" + l);
            c.load();
            famio::Out o = c.out();
            c.each([&](py::ssize_t j) {
                cf::ob_volume(c.ctx(), w, c.col(bid, j), c.col(ask, j), c.col(cbid, j), c.col(cask, j), o.col(j));
            });
            return o;
        }();
        c.store("ob_volume|imbalance_l" + str(level) + tail, imbalance);
    }
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_ob_volume_features",
             "self, features_map, merge_step, signal_time, levels, exchange_market", &add_ob_volume_features);

}  // namespace
}  // namespace vx::bookfam
