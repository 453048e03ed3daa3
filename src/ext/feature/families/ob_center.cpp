// PYFeatureCalculator.add_ob_center_features: arguments and outputs in
// family_table.cpp. The price is read once; each level is then read,
// computed and stored before the next: level 1 from the best quotes, any
// other from its depth tables.
#include "core/features/book_families.h"
#include "ext/feature/families/call.h"
#include "ext/feature/families/book_levels.h"

namespace vx::feature::families {

namespace {

void best(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in, const std::vector<cf::Out>& out) {
    cf::ob_center(c, in.data(), call.window(), true, out[0]);
}

void depth(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
           const std::vector<cf::Out>& out) {
    cf::ob_center(c, in.data(), call.window(), false, out[0]);
}

py::object add(Args a) {
    const Call call(get("ob_center"), a);
    const Family& family = get("ob_center");
    const py::object price = call.lookup_piece(family.inputs[0]);
    const std::vector<const char*> book(family.inputs.begin() + 1, family.inputs.end());
    const auto& levels = call.book_levels();
    for (std::size_t l = 0; l < levels.size(); ++l) {
        if (is_best_level(levels[l]))
            call.run_part({price}, {"bid_q", "ask_q", "bid_p", "ask_p", "cbid_q", "cask_q", "cbid_p", "cask_p"},
                          {call.names()[l]}, &best);
        else
            call.run_part({price}, level_pieces(book, levels[l]), {call.names()[l]}, &depth);
    }
    return call.result();
}

Define d = define("ob_center", &add);

}  // namespace

}  // namespace vx::feature::families
