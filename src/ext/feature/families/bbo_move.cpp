// PYFeatureCalculator.add_bbo_move_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

py::object add_bbo_move_features(Args a) {
    Call c(a, a[2]);
    const std::string em = c.short_name(a[4]);
    const std::size_t mclose = c.bar(a[4], "mclose"), move = c.bar(a[4], "bbo_mid_move"),
                      cmclose = c.bar(a[4], "cmclose"), cmove = c.bar(a[4], "cbbo_mid_move");
    const int64_t w = c.window(a[3]);
    c.load(mclose);
    const famio::Out net_ratio = c.out(), r_move = c.out();
    c.each([&](py::ssize_t j) {
        cf::bbo_move(c.ctx(), w, c.col(mclose, j), c.col(move, j), c.col(cmclose, j), c.col(cmove, j),
                     net_ratio.col(j), r_move.col(j));
    });
    const std::vector<std::string> tail = {c.merge_text(), str(a[3]), em};
    c.store(key("bbo_move", "net_ratio", tail), net_ratio);
    c.store(key("bbo_move", "move", tail), r_move);
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_bbo_move_features",
             "self, features_map, merge_step, signal_time, exchange_market", &add_bbo_move_features);

}  // namespace
}  // namespace vx::bookfam
