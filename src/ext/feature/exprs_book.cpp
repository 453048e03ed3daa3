// Engine forms of the quote-mid bar and order-book families: bbo_count,
// bbo_move, ob_volume and ob_center.
#include "ext/feature/exprs.h"
#include "ext/feature/families/book_levels.h"

namespace vx::feature::exprs {

namespace {

py::object bbo_count(Args a) {
    Exprs e("bbo_count", a);
    py::object mclose = e.in("mclose"), cmclose = e.in("cmclose"), mc = e.in("mc");
    // Only the open bar's count is passed through adjust to scale it to a full bar. The closed-bar
    // count mc enters as it is.
    py::object cmc = e.adjust({e.in("cmc")})[0];
    py::object m = py::int_(e.merge_step());
    // Closed bars are judged against mclose shifted by the merge step. The open bar instead
    // compares its current mid cmclose with mclose.
    py::object is_up = gt(mclose, e.op("shift", {mclose, m}));
    py::object is_down = lt(mclose, e.op("shift", {mclose, m}));
    py::object is_cup = gt(cmclose, mclose), is_cdown = lt(cmclose, mclose);
    // Multiplying each count by its comparison keeps only the counts of up (or down) moves before
    // the windowed mean.
    py::object up = e.mean(mc * is_up, cmc * is_cup), down = e.mean(mc * is_down, cmc * is_cdown);
    // For example, up 3 and down 1 give (3−1)/(3+1) = 0.5.
    e.put("imbalance", (up - down) / (up + down));
    return e.done();
}

py::object bbo_move(Args a) {
    Exprs e("bbo_move", a);
    py::object mclose = e.in("mclose"), move = e.in("bbo_mid_move"), cmclose = e.in("cmclose");
    py::object cmove = e.in("cbbo_mid_move");
    // The absolute log of the net price change across the merge step, compared below with the
    // summed mid moves.
    py::object net_move = e.op("abs", {e.op("log", {mclose / e.op("shift", {mclose, py::int_(e.merge_step())})})});
    py::object net_cmove = e.op("abs", {e.op("log", {cmclose / mclose})});
    e.put("net_ratio", e.mean(net_move / move, net_cmove / cmove));  // the open bar's sum as it stands
    // Unlike net_ratio, the open bar's move is scaled to a full bar before the mean.
    e.put("move", e.mean(move, e.adjust({cmove})[0]));
    return e.done();
}

// The four notionals of a level: best price times quantity at level 1, the
// depth notionals otherwise.
std::vector<py::object> notionals(const Exprs& e, py::handle level) {
    std::vector<py::object> out;
    const std::string l = str(level);
    for (const char* side : {"bid", "ask", "cbid", "cask"}) {
        const std::string s = side;
        // The best level multiplies price by quantity. Deeper levels read a stored notional, for
        // example level 3 reads bid_l3_pq.
        out.push_back(families::is_best_level(level) ? e.in(s + "_p") * e.in(s + "_q")
                                                     : e.in(s + "_l" + l + "_pq"));
    }
    return out;
}

std::vector<py::object> quantities(const Exprs& e, py::handle level) {
    std::vector<py::object> out;
    // The best level reads bid_q and similar keys. Level 2 reads bid_l2_q.
    const std::string mid = families::is_best_level(level) ? "" : "_l" + str(level);
    for (const char* side : {"bid", "ask", "cbid", "cask"}) out.push_back(e.in(side + mid + "_q"));
    return out;
}

py::object ob_volume(Args a) {
    Exprs e("ob_volume", a);
    const auto& levels = e.call().book_levels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        auto pq = notionals(e, levels[i]);
        py::object imbalance = (pq[0] - pq[1]) / (pq[0] + pq[1]);
        py::object cimbalance = (pq[2] - pq[3]) / (pq[2] + pq[3]);
        // names() runs parallel to book_levels(), so output i belongs to level i.
        e.put(e.call().names()[i], e.mean(imbalance, cimbalance));
    }
    return e.done();
}

py::object ob_center(Args a) {
    Exprs e("ob_center", a);
    py::object price = e.in("price");
    const auto& levels = e.call().book_levels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        auto q = quantities(e, levels[i]);
        auto pq = notionals(e, levels[i]);
        // A quantity-weighted mean of the two sides' prices: (pb·qb + pa·qa)/(qb + qa).
        py::object center = (pq[0] + pq[1]) / (q[0] + q[1]);
        py::object ccenter = (pq[2] + pq[3]) / (q[2] + q[3]);
        // The windowed center is expressed as a log ratio to the current price.
        e.put(e.call().names()[i], e.op("log", {e.mean(center, ccenter) / price}));
    }
    return e.done();
}

// Each Define registers its method during static initialisation.
Define d1 = define("bbo_count", &bbo_count);
Define d2 = define("bbo_move", &bbo_move);
Define d3 = define("ob_volume", &ob_volume);
Define d4 = define("ob_center", &ob_center);

}  // namespace

}  // namespace vx::feature::exprs
