/*
 * Turns target rows into raw changes, funding and horizon measures, and adjusted labels, one row
 * per element.
 */
#include "core/labels/returns.h"

#include "core/labels/target_steps.h"

#include <cmath>
#include <limits>

namespace vx::core::labels {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void change_to_target(ColD x, const std::ptrdiff_t* rows, std::ptrdiff_t n, double* out) {
    // rows[i] is read directly, so every entry must be a real row, not the -1 that target_rows
    // reports for a missing target.
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[rows[i]] - x[i];
}

void target_measures(const int64_t* ts, ColI target, const std::ptrdiff_t* rows, ColD funding, ColD cs,
                     ColB valid, std::ptrdiff_t n, double* funding_ret, double* horizon, double* duration) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!valid[i]) {
            // All three outputs are set to NaN together, so an invalid row never mixes stale
            // values.
            funding_ret[i] = horizon[i] = duration[i] = kNaN;
            continue;
        }
        const std::ptrdiff_t r = rows[i];
        funding_ret[i] = funding[r] - funding[i];
        horizon[i] = std::fabs(cs[r] - cs[i]);
        duration[i] = duration_of(target[i], ts[i]);
    }
}

void mask_invalid(ColD x, ColB valid, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = valid[i] ? x[i] : kNaN;
}

void adjust_return(ColD raw, ColD funding_ret, ColD horizon, std::ptrdiff_t n, const Adjustment& a, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double r = raw[i];
        // The steps run in order: horizon scaling, funding subtraction, then sign or basis points.
        // For example, raw 0.002 with horizon 4 and sub_horizon 2 gives 0.001, minus funding
        // 0.0004 gives 0.0006, and that becomes 6.
        if (a.horizon_adjusting) r = (r / horizon[i]) * a.sub_horizon;
        if (a.funding_adjusting) r = r - funding_ret[i];
        // The sign keeps NaN, and zero stays 0.
        if (a.discrete) r = std::isnan(r) ? r : (r > 0 ? 1.0 : (r < 0 ? -1.0 : 0.0));
        else r = r * 10000.0;
        out[i] = r;
    }
}

}  // namespace vx::core::labels
