/*
 * Merges a raw column into bars of merge_step rows. merge_column feeds each row to an Acc, which
 * holds one bar's running aggregate. On each bar-closing row it records that aggregate as the last
 * complete bar and resets the Acc. start_idx supplies the first closing row from the table's first
 * timestamp, and agg_from_name maps a name to the aggregation.
 */
#include "core/bars/bars.h"

#include "core/rolling/grid.h"

#include <cmath>
#include <limits>

namespace vx::core::bars {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Running state of one bar.
struct Acc {
    Agg agg;
    double value = kNaN;  // aggregate so far, NaN before the first present value
    double comp = 0.0;    // compensation of the running sum
    void reset() { value = kNaN; comp = 0.0; }
    void add(double v) {
        if (std::isnan(v)) return;
        if (std::isnan(value)) {
            value = v;
            comp = 0.0;
            // Here the first present value passes through the same compensated step as later
            // values, starting from a sum of zero.
            if (agg == Agg::sum) {  // 0 + v with compensation, as a grouped sum starts from 0
                double y = v - 0.0;
                double t = 0.0 + y;
                comp = t - 0.0 - y;
                if (comp != comp) comp = 0.0;
                value = t;
            }
            return;
        }
        switch (agg) {
            case Agg::first: break;
            case Agg::last: value = v; break;
            case Agg::max: if (v > value) value = v; break;
            case Agg::min: if (v < value) value = v; break;
            case Agg::sum: {
                double y = v - comp;
                double t = value + y;
                comp = t - value - y;
                // comp comes out NaN when an infinity takes part (inf - inf). It is reset to 0 so
                // the NaN does not spread into later sums.
                if (comp != comp) comp = 0.0;
                value = t;
                break;
            }
        }
    }
};
}  // namespace

Agg agg_from_name(std::string_view name) {
    if (name == "first") return Agg::first;
    if (name == "max") return Agg::max;
    if (name == "min") return Agg::min;
    if (name == "last") return Agg::last;
    return Agg::sum;
}

int64_t start_idx(int64_t ts0, int64_t merge_step, double dti) {
    // The integer path is taken only for a whole interval small enough to convert to int64_t.
    if (dti >= 1 && dti == std::floor(dti) && dti < 9.2e9)
        return rolling::first_close(ts0, merge_step, static_cast<int64_t>(dti));
    // a fractional interval: the row number in floating point
    double n0 = static_cast<double>(ts0) / 1e9 / dti;
    double m = static_cast<double>(merge_step);
    // For example, merge_step 4 and n0 10 give r = fmod(9, 4) = 1 and s = 4 - 2 = 2. Position 2 is
    // row number 12, the first number divisible by 4.
    double r = std::fmod(n0 - 1.0, m);
    if (r < 0) r += m;  // floor modulo
    int64_t s = merge_step - (static_cast<int64_t>(r) + 1);
    return s >= 0 && s < merge_step ? s : 0;
}

void merge_column(const double* x, std::ptrdiff_t stride, std::ptrdiff_t n, int64_t merge_step,
                  int64_t start, Agg agg, double* out_df, double* out_cdf) {
    Acc acc{agg};
    double last_complete = kNaN;
    std::ptrdiff_t next_close = start;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        acc.add(v);
        // The closing row's own value was added just above, so it belongs to the bar that closes
        // here.
        if (i == next_close) {
            last_complete = acc.value;
            if (out_df) out_df[i] = last_complete;
            if (out_cdf) out_cdf[i] = last_complete;
            acc.reset();
            // This is the same as next_close + merge_step >= n, written without the addition
            // overflowing. Once no closing row fits, next_close becomes n and no later i matches.
            next_close = merge_step >= n - next_close ? n : next_close + merge_step;
            continue;
        }
        if (out_df) out_df[i] = last_complete;
        if (out_cdf) out_cdf[i] = (agg == Agg::sum && std::isnan(v)) ? kNaN : acc.value;
    }
}

}  // namespace vx::core::bars
