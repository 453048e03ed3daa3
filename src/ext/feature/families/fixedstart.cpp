// PYFeatureCalculator.add_fixedstart_features
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {
namespace {

const char* const kPieces[] = {"open", "high", "low", "copen", "chigh", "clow", "bpq", "spq", "cbpq", "cspq"};
const char* const kNames[] = {"open0", "open1", "high0", "high1", "low0", "low1", "imbalance0", "imbalance1",
                              "imbalance2"};

py::object add_fixedstart_features(Args a) {
    Call c(a, a[2]);
    const std::string em = c.short_name(a[3]);
    c.get(str(a[3]) + ".price");
    for (const char* piece : kPieces) c.bar(a[3], piece);
    c.load();
    std::vector<famio::Out> outs;
    for (int k = 0; k < 9; ++k) outs.push_back(c.out());
    c.each([&](py::ssize_t j) {
        const cf::FixedStartInputs in{c.col(0, j), c.col(1, j), c.col(2, j),  c.col(3, j),
                                      c.col(4, j), c.col(5, j), c.col(6, j),  c.col(7, j),
                                      c.col(8, j), c.col(9, j), c.col(10, j)};
        double* const out[9] = {outs[0].col(j), outs[1].col(j), outs[2].col(j), outs[3].col(j), outs[4].col(j),
                                outs[5].col(j), outs[6].col(j), outs[7].col(j), outs[8].col(j)};
        cf::fixedstart(c.ctx(), in, out);
    });
    for (int k = 0; k < 9; ++k) c.store(key("fixedstart", kNames[k], {c.merge_text(), em}), outs[k]);
    return c.result();
}

vx::Define d("PYFeatureCalculator", "add_fixedstart_features", "self, features_map, merge_step, exchange_market",
             &add_fixedstart_features);

}  // namespace
}  // namespace vx::bookfam
