/*
 * Builds the sampler's inputs and runs its event scan. cumulative_move turns one price column into
 * a running path length in basis points. ordered_sum adds table columns cell by cell in a fixed
 * order. scan_stream marks as events the rows whose distance in time or move from the previous
 * event reaches the thresholds.
 */
#include "core/sampler/scan.h"

#include <cmath>

namespace vx::core::sampler {

void cumulative_move(const double* price, std::ptrdiff_t stride, std::ptrdiff_t n, double* out) {
    double sum = 0.0, last = NAN;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double p = price[i * stride];
        double term = 0.0;
        // last holds the latest present price, so a gap is bridged: for prices 100, NaN, 101 the
        // third term is |ln(1.01)| ≈ 0.00995, giving 99.5 bp.
        if (i > 0 && !std::isnan(p) && !std::isnan(last)) term = std::fabs(std::log(p / last));
        if (std::isnan(term)) term = 0.0;
        sum += term;
        out[i] = sum;
        if (!std::isnan(p)) last = p;
    }
    // Scaling comes after the whole sum, so out[i] is 10000 times the running sum rather than a
    // sum of scaled terms.
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 10000.0 * out[i];
}

namespace {

double term(const SumTerm& t, std::ptrdiff_t i) {
    return t.is_int ? static_cast<double>(static_cast<const int64_t*>(t.p)[i * t.stride])
                    : static_cast<const double*>(t.p)[i * t.stride];
}

bool contiguous_float(const SumTerm& t) { return !t.is_int && t.stride == 1; }

}  // namespace

void ordered_sum(const SumTerm* terms, std::size_t k, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 0.0;
    for (std::size_t c = 0; c < k;) {
        // This path is taken only when all four columns are contiguous float64, and the nested
        // brackets keep the left-to-right order of adding.
        if (c + 4 <= k && contiguous_float(terms[c]) && contiguous_float(terms[c + 1]) &&
            contiguous_float(terms[c + 2]) && contiguous_float(terms[c + 3])) {
            // four columns in one pass over `out`, still added one after the other
            const auto* a = static_cast<const double*>(terms[c].p);
            const auto* b = static_cast<const double*>(terms[c + 1].p);
            const auto* d = static_cast<const double*>(terms[c + 2].p);
            const auto* e = static_cast<const double*>(terms[c + 3].p);
            for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = (((out[i] + a[i]) + b[i]) + d[i]) + e[i];
            c += 4;
        } else {
            for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = out[i] + term(terms[c], i);
            c += 1;
        }
    }
}

void scan_stream(const double* time_cs, const double* move_cs, const uint8_t* valid, std::ptrdiff_t n,
                 Trigger mode, double min_time, double min_move, uint8_t* out) {
    // Both references start at 0, so the first valid row is measured from the cumulative origin.
    // Invalid rows get 0 and leave the references unchanged.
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
