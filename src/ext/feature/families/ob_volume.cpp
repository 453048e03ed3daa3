// PYFeatureCalculator.add_ob_volume_features: arguments and outputs in
// family_table.cpp. Each level is read, computed and stored before the next:
// level 1 from the best quotes, any other from its depth tables.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"
#include "ext/feature/families/book_levels.h"

namespace vx::feature::families {

namespace {

void best(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in, const std::vector<cf::Out>& out) {
    cf::ob_volume_best(c, in.data(), call.window(), out[0]);
}

void depth(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
           const std::vector<cf::Out>& out) {
    cf::ob_volume(c, in.data(), call.window(), out[0]);
}

py::object add(Args a) {
    const Call call(get("ob_volume"), a);
    const auto& levels = call.book_levels();
    for (std::size_t l = 0; l < levels.size(); ++l) {
        if (is_best_level(levels[l]))
            call.run_part({}, {"bid_p", "bid_q", "ask_p", "ask_q", "cbid_p", "cbid_q", "cask_p", "cask_q"},
                          {call.names()[l]}, &best);
        else
            call.run_part({}, level_pieces(get("ob_volume").inputs, levels[l]), {call.names()[l]}, &depth);
    }
    return call.result();
}

Define d = define("ob_volume", &add);

}  // namespace

}  // namespace vx::feature::families
