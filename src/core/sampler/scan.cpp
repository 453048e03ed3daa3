#include "core/sampler/scan.h"

#include <cmath>

namespace vx::core::sampler {

void cumulative_move(const double* price, std::ptrdiff_t stride, std::ptrdiff_t n, double* out) {
    double sum = 0.0, last = NAN;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double p = price[i * stride];
        double term = 0.0;
        if (i > 0 && !std::isnan(p) && !std::isnan(last)) term = std::fabs(std::log(p / last));
        if (std::isnan(term)) term = 0.0;
        sum += term;
        out[i] = sum;
        if (!std::isnan(p)) last = p;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 10000.0 * out[i];
}

void scan_stream(const double* time_cs, const double* move_cs, const uint8_t* valid, std::ptrdiff_t n,
                 Trigger mode, double min_time, double min_move, uint8_t* out) {
    double last_time = 0.0, last_move = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = 0;
        if (!valid[i]) continue;
        if (is_triggered(mode, min_time, min_move, time_cs[i] - last_time, move_cs[i] - last_move)) {
            out[i] = 1;
            last_time = time_cs[i];
            last_move = move_cs[i];
        }
    }
}

}  // namespace vx::core::sampler
