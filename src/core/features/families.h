// The direct feature families, computed on whole tables: each rolling
// statistic of a family runs over a block of columns at once (the rolling
// core walks them side by side), or over every column, and the arithmetic
// that joins the statistics follows column by column. Inputs are the
// tables the family reads, in the order its descriptor lists them; outputs
// are column-major rows-by-symbols arrays the caller allocates. Open-bar sums
// (bc, sc, bq, sq, bpq, spq) are read as stored and rescaled here by the
// context's divisors. No Python; safe without the GIL.
#pragma once

#include "core/features/context.h"

#include <vector>

namespace vx::core::features {

// ------------------------------------------------------------ price and bar

// macd0/1/2 = (fast - slow, its signal line, their difference) / price.
void macd(const Context& f, Table price, Table mclose, Table cmclose, int64_t fast_step, int64_t slow_step,
          int64_t signal_step, Out macd0, Out macd1, Out macd2);

// rsi0 from summed moves, rsi1 from mean move sizes, over mid open-to-close
// log returns.
void rsi(const Context& f, Table mopen, Table mclose, Table cmopen, Table cmclose, int64_t signal_step, Out rsi0,
         Out rsi1);

// range0 = mean bar range / price; range1 = price move per bar / mean range.
void price_move_range(const Context& f, Table price, Table mhigh, Table mlow, Table cmhigh, Table cmlow,
                      int64_t signal_step, Out range0, Out range1);

// Least-squares line of the close (over its own rolling mean) on time in hours.
void price_trend(const Context& f, Table mclose, Table cmclose, int64_t signal_step, Out slope, Out r2,
                 Out prediction);

// Correlations of the log notional with the mid close and with its bar change.
void price_volume_corr(const Context& f, Table mclose, Table cmclose, Table bpq, Table spq, Table cbpq, Table cspq,
                       int64_t signal_step, Out corr0, Out corr1);

// Trade market: log of mean open, max high, min low and vwap over the price.
void ohlcv_trade(const Context& f, Table price, Table open, Table high, Table low, Table bq, Table sq, Table bpq,
                 Table spq, Table copen, Table chigh, Table clow, Table cbq, Table csq, Table cbpq, Table cspq,
                 int64_t signal_step, Out norm_open, Out norm_high, Out norm_low, Out norm_vwap);

// Reference market: its log vwap over its price.
void ohlcv_reference(const Context& f, Table ref_price, Table bq, Table sq, Table bpq, Table spq, Table cbq,
                     Table csq, Table cbpq, Table cspq, int64_t signal_step, Out ref_norm_vwap);

// Per level l: log of the q_high[l] quantile of the highs and of the q_low[l]
// quantile of the lows over the price; all levels in one pass per column.
void high_low_quantile(const Context& f, Table price, Table high, Table low, Table chigh, Table clow,
                       int64_t signal_step, const std::vector<double>& q_high, const std::vector<double>& q_low,
                       const std::vector<Out>& norm_high, const std::vector<Out>& norm_low);

// Std of bar log returns; window extremes minus price over (close std + price/10).
void volatility(const Context& f, Table price, Table high, Table low, Table close, Table chigh, Table clow,
                Table cclose, int64_t signal_step, Out ret_std, Out std_norm_high, Out std_norm_low);

// Age of the window high and low as a share of signal_time, their contrast
// and each over its own rolling mean.
void high_low_time(const Context& f, Table high, Table low, Table chigh, Table clow, int64_t signal_step,
                   double signal_time, Out high_time0, Out low_time0, Out high_low_time_diff, Out high_time1,
                   Out low_time1);

// ------------------------------------------------------------- trade volume

// in: bpq, spq, cbpq, cspq. imbalance = (r_bpq - r_spq) / (r_bpq + r_spq) of
// the interpolated mean turnovers of both sides; total = r_bpq + r_spq.
void volume(const Context& c, const Table* in, int64_t window, Out imbalance, Out total);

// in: open, close, bpq, spq, copen, cclose, cbpq, cspq. imbalance = (up -
// down) / (up + down), up and down the interpolated means of the turnover of
// rising and of falling bars (flat bars enter both as 0).
void directional_volume(const Context& c, const Table* in, int64_t window, Out imbalance);

// in: bc, sc, bpq, spq, cbc, csc, cbpq, cspq.
// imbalance0 = (r_bc - r_sc) / (r_bc + r_sc);
// imbalance1 = (r_bpq / r_bc - r_spq / r_sc) / (r_bpq / r_bc + r_spq / r_sc).
void count_volume(const Context& c, const Table* in, int64_t window, Out imbalance0, Out imbalance1);

// in: high, low, bq, sq, bpq, spq, chigh, clow, cbq, csq, cbpq, cspq.
// imbalance0 compares the turnover where the highest high and the lowest low
// were made, imbalance1 where the highest and lowest bar vwap were made.
void price_hl_volume(const Context& c, const Table* in, int64_t window, Out imbalance0, Out imbalance1);

// in: price, open, high, low, close, bq, sq, bpq, spq, copen, chigh, clow,
// cclose, cbq, csq, cbpq, cspq. ln(spike bar open, high, low, close / price)
// and ln(spike bar vwap / price), the spike bar the window's bar of highest
// turnover, located once and read for all five values.
void volume_spike_ohlcv(const Context& c, const Table* in, int64_t window, Out norm_open, Out norm_high,
                        Out norm_low, Out norm_close, Out norm_vwap);

// in: price, bq, sq, bpq, spq, cbq, csq, cbpq, cspq. ln(spike bar vwap /
// price) of the reference market, located on its own turnover.
void volume_spike_ohlcv_reference(const Context& c, const Table* in, int64_t window, Out norm_vwap);

// in: open, high, low, close, bpq, spq, copen, cclose, cbpq, cspq. Turnover
// shares of the recent bars that the newest bar (last complete, and open)
// engulfs, rising minus falling, smoothed.
void kline_engulfing(const Context& c, const Table* in, int64_t kline_step, int64_t signal_step, Out oc_imbalance,
                     Out hl_imbalance);

}  // namespace vx::core::features
