// The price and bar feature families, computed column by column: every
// rolling statistic of a family and the arithmetic that joins them run on one
// symbol's column before the next symbol is touched. Outputs are column-major
// rows-by-symbols arrays the caller allocates. No Python; safe without the GIL.
#pragma once

#include "core/features/price_common.h"

namespace vx::core::features {

// macd0/1/2 = (fast - slow, its signal line, their difference) / price.
void macd(const Frame& f, Table price, Table mclose, Table cmclose, int64_t fast_step, int64_t slow_step,
          int64_t signal_step, Out macd0, Out macd1, Out macd2);

// rsi0 from summed moves, rsi1 from mean move sizes, over mid open-to-close
// log returns.
void rsi(const Frame& f, Table mopen, Table mclose, Table cmopen, Table cmclose, int64_t signal_step, Out rsi0,
         Out rsi1);

// range0 = mean bar range / price; range1 = price move per bar / mean range.
void price_move_range(const Frame& f, Table price, Table mhigh, Table mlow, Table cmhigh, Table cmlow,
                      int64_t signal_step, Out range0, Out range1);

// Least-squares line of the close (over its own rolling mean) on time in hours.
void price_trend(const Frame& f, Table mclose, Table cmclose, int64_t signal_step, Out slope, Out r2,
                 Out prediction);

// Correlations of the log notional with the mid close and with its bar change.
void price_volume_corr(const Frame& f, Table mclose, Table cmclose, Table bpq, Table spq, Table cbpq, Table cspq,
                       int64_t signal_step, Out corr0, Out corr1);

// Trade market: log of mean open, max high, min low and vwap over the price.
void ohlcv_trade(const Frame& f, Table price, Table open, Table high, Table low, Table bq, Table sq, Table bpq,
                 Table spq, Table copen, Table chigh, Table clow, Table cbq, Table csq, Table cbpq, Table cspq,
                 int64_t signal_step, Out norm_open, Out norm_high, Out norm_low, Out norm_vwap);

// Reference market: its log vwap over its price, and the trade ratio minus it.
void ohlcv_reference(const Frame& f, Table ref_price, Table bq, Table sq, Table bpq, Table spq, Table cbq,
                     Table csq, Table cbpq, Table cspq, int64_t signal_step, const double* trade_norm_vwap,
                     Out ref_norm_vwap, Out vwap_diff);

// Per level l: log of the q_high[l] quantile of the highs and of the q_low[l]
// quantile of the lows over the price; all levels in one pass per column.
void high_low_quantile(const Frame& f, Table price, Table high, Table low, Table chigh, Table clow,
                       int64_t signal_step, const std::vector<double>& q_high, const std::vector<double>& q_low,
                       const std::vector<Out>& norm_high, const std::vector<Out>& norm_low);

// Std of bar log returns; window extremes minus price over (close std + price/10).
void volatility(const Frame& f, Table price, Table high, Table low, Table close, Table chigh, Table clow,
                Table cclose, int64_t signal_step, Out ret_std, Out std_norm_high, Out std_norm_low);

// Age of the window high and low as a share of signal_time, their contrast
// and each over its own rolling mean.
void high_low_time(const Frame& f, Table high, Table low, Table chigh, Table clow, int64_t signal_step,
                   double signal_time, Out high_time0, Out low_time0, Out high_low_time_diff, Out high_time1,
                   Out low_time1);

}  // namespace vx::core::features
