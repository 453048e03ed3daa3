// The quote, order-book, premium, fixed-start and funding families on whole
// tables, one symbol's column after the other (see families.h for the
// conventions). `in` holds the tables in the order of the family's descriptor.
#pragma once

#include "core/features/context.h"

namespace vx::core::features {

// The column itself when its rows are adjacent, else a copy in `scratch`.
inline const double* contiguous(Col c, std::ptrdiff_t n, double* scratch) {
    if (c.stride == 1) return c.p;
    for (std::ptrdiff_t i = 0; i < n; ++i) scratch[i] = c[i];
    return scratch;
}

// in: bid_p, ask_p, cbid_p, cask_p. spread0 from the forward-filled open-bar
// quotes, spread1 the bar mean of the spread, spread2 = spread0 - spread1.
void spread(const Context& c, const Table* in, int64_t window, Out spread0, Out spread1, Out spread2);

// in: bid_idq, ask_idq, cbid_idq, cask_idq (open-bar sums rescaled).
void bbo_idq(const Context& c, const Table* in, int64_t window, Out imbalance);

// in: mclose, cmclose, mc, cmc (open-bar count rescaled).
void bbo_count(const Context& c, const Table* in, int64_t window, Out imbalance);

// in: mclose, bbo_mid_move, cmclose, cbbo_mid_move as read, cbbo_mid_move to
// rescale.
void bbo_move(const Context& c, const Table* in, int64_t window, Out net_ratio, Out move);

// in: bid_pq, ask_pq, cbid_pq, cask_pq of a book level.
void ob_volume(const Context& c, const Table* in, int64_t window, Out imbalance);
// in: bid_p, bid_q, ask_p, ask_q, cbid_p, cbid_q, cask_p, cask_q: the best
// quotes, notionals as price times quantity.
void ob_volume_best(const Context& c, const Table* in, int64_t window, Out imbalance);

// in: price, bid_q, ask_q, bid_pq, ask_pq, cbid_q, cask_q, cbid_pq, cask_pq of a
// book level; with `best` the notionals are the best quote prices, to be
// multiplied by the quantities.
void ob_center(const Context& c, const Table* in, int64_t window, bool best, Out center);

// in: price, reference price, mclose, cmclose, reference mclose, reference
// cmclose (basis and index families).
void premium(const Context& c, const Table* in, int64_t window, Out basis0, Out basis1, Out basis2);

// in: price, open, high, low, copen, chigh, clow, bpq, spq, cbpq, cspq; out: the
// nine outputs in the family's order.
void fixedstart(const Context& c, const Table* in, const Out* out);

// in: funding_rate level, funding_rate, cfunding_rate.
void funding_rate(const Context& c, const Table* in, int64_t window, Out rate1, Out rate2);

// in: the hours-to-funding level; time1 = hours over the period.
void funding_time(const Context& c, const Table* in, Out time1);

}  // namespace vx::core::features
