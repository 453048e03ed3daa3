// The quote, order-book, premium, fixed-start and funding families, one
// symbol column at a time: every input is a column of the call's rows, every
// output a contiguous column the caller allocates. Rolling means run over the
// context's bars with the open-bar update; open-bar running sums are rescaled
// by the context's factors. No Python; safe without the GIL.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

// The column itself when its rows are adjacent, else a copy in `scratch`.
inline const double* contiguous(Col c, std::ptrdiff_t n, double* scratch) {
    if (c.stride == 1) return c.p;
    for (std::ptrdiff_t i = 0; i < n; ++i) scratch[i] = c[i];
    return scratch;
}

// spread0 from the forward-filled open-bar quotes, spread1 its bar mean,
// spread2 = spread0 - spread1.
void spread(const BarContext& c, int64_t window, Col bid_p, Col ask_p, Col cbid_p, Col cask_p, double* spread0,
            double* spread1, double* spread2);

// Imbalance of the bar means of the bid and ask sums (open-bar sums rescaled).
void bbo_idq(const BarContext& c, int64_t window, Col bid_idq, Col ask_idq, Col cbid_idq, Col cask_idq,
             double* imbalance);

// Imbalance of the quote counts of rising and falling bars.
void bbo_count(const BarContext& c, int64_t window, Col mclose, Col cmclose, Col mc, Col cmc, double* imbalance);

// Mean of net mid move over summed move, and mean summed move.
void bbo_move(const BarContext& c, int64_t window, Col mclose, Col move, Col cmclose, Col cmove, double* net_ratio,
              double* r_move);

// Bar mean of the bid/ask notional imbalance of one book level.
void ob_volume(const BarContext& c, int64_t window, Col bid_pq, Col ask_pq, Col cbid_pq, Col cask_pq,
               double* imbalance);
// The same at the best quotes: notionals are price times quantity.
void ob_volume_quotes(const BarContext& c, int64_t window, Col bid_p, Col bid_q, Col ask_p, Col ask_q, Col cbid_p,
                      Col cbid_q, Col cask_p, Col cask_q, double* imbalance);

// Log of the bar mean of the notional-weighted book centre over the price.
void ob_center(const BarContext& c, int64_t window, Col price, Col bid_q, Col ask_q, Col bid_pq, Col ask_pq,
               Col cbid_q, Col cask_q, Col cbid_pq, Col cask_pq, double* center);
// The same at the best quotes.
void ob_center_quotes(const BarContext& c, int64_t window, Col price, Col bid_q, Col ask_q, Col bid_p, Col ask_p,
                      Col cbid_q, Col cask_q, Col cbid_p, Col cask_p, double* center);

// Premium of a price over a reference price (basis and index families):
// basis0 = price / ref_price - 1, basis1 its bar mean from the bar and
// open-bar premiums, basis2 = basis0 - basis1.
void premium(const BarContext& c, int64_t window, Col price, Col ref_price, Col mclose, Col ref_mclose, Col cmclose,
             Col ref_cmclose, double* basis0, double* basis1, double* basis2);

// Log ratios of the bar prices to the price and buy/sell notional imbalances
// of the last bar, the open bar and both; outputs in the family's order.
struct FixedStartInputs {
    Col price, open, high, low, copen, chigh, clow, bpq, spq, cbpq, cspq;
};
void fixedstart(const BarContext& c, const FixedStartInputs& in, double* const out[9]);

// rate1 = bar mean of the rate, rate2 = rate0 - rate1.
void funding_rate(const BarContext& c, int64_t window, Col rate0, Col rate, Col crate, double* rate1, double* rate2);

// Share of the funding period still ahead: the countdown over the whole
// hours of the countdown at its latest rise.
void funding_time(std::ptrdiff_t n, Col countdown, double* share);

}  // namespace vx::core::features
