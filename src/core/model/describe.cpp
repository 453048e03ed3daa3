/*
 * Computes describe-style statistics (count, mean, std, min, percentiles, max, skew, kurtosis) for
 * each group of rows in each column. describe_columns hands out columns to pool threads through a
 * shared atomic counter. For each group, it copies that group's rows into a contiguous buffer and
 * passes them to describe_values, which writes one block of describe_width results. Sums go
 * through the pairwise_sum defined here, and each thread keeps one DescribeScratch for all of its
 * calls.
 */
#include "core/model/describe.h"

#include "core/threads/pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace vcore::model {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values whose magnitude is below this are taken as zero in the moment sums.
double zero_out_fperr(double v) { return std::fabs(v) < 1e-14 ? 0.0 : v; }

// Picks the order statistics at `positions` (ascending, within [0, n)) of
// `v`, leaving each chosen value at its position.
void select_positions(std::vector<double>& v, const std::vector<std::size_t>& positions) {
    // `first` marks where the unplaced part begins. Each nth_element leaves smaller values before
    // `nth`, so later, larger positions only need to search after it.
    auto first = v.begin();
    for (std::size_t p : positions) {
        auto nth = v.begin() + static_cast<std::ptrdiff_t>(p);
        if (nth < first) continue;  // already placed by an earlier pick
        std::nth_element(first, nth, v.end());
        first = nth + 1;
    }
}
}  // namespace

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    // Eight running sums stride over the values and are combined as a tree. For n 20, rows 0 to 15
    // go into the accumulators and rows 16 to 19 are added one by one afterwards.
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The split is cut down to a multiple of 8; for n 300, the halves are 144 and 156 values.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

void describe_values(const double* values, std::size_t n, const std::vector<double>& qs, double* out,
                     DescribeScratch& work) {
    std::vector<double>& scratch = work.values;
    std::vector<double>& tmp = work.tmp;
    std::vector<double>& adj2 = work.adj2;
    std::vector<double>& adj3 = work.adj3;
    std::vector<double>& adj4 = work.adj4;
    const std::size_t nq = qs.size();
    // Results are laid out as count, mean, std, min, the nq percentiles, max, skew, kurt; max,
    // skew and kurt sit at o_max[0..2].
    double* o_max = out + 4 + nq;
    // Missing values count as zero in the sums, as the table library fills them.
    scratch.assign(values, values + n);
    std::size_t count_i = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(scratch[i])) scratch[i] = 0.0;
        else ++count_i;
    }
    const double count = static_cast<double>(count_i);
    out[0] = count;
    // With no present values this is 0 / 0, which is NaN; the NaN mean also feeds the moments
    // below.
    const double mean = pairwise_sum(scratch.data(), n) / count;
    out[1] = count_i ? mean : kNaN;

    // Variance: squared distances from the mean, missing rows zero.
    tmp.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double d = mean - values[i];
        tmp[i] = std::isnan(values[i]) ? 0.0 : d * d;
    }
    // For fewer than two values, sqrt(NaN) leaves std missing.
    const double var = count_i > 1 ? pairwise_sum(tmp.data(), n) / (count - 1.0) : kNaN;
    out[2] = std::sqrt(var);

    // Third and fourth moments about the mean.
    adj2.resize(n);
    adj3.resize(n);
    adj4.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double a = std::isnan(values[i]) ? 0.0 : values[i] - mean;
        double a2 = a * a;
        adj2[i] = a2;
        adj3[i] = a2 * a;
        adj4[i] = a2 * a2;
    }
    // m2 and m3 below 1e-14 are taken as 0, so a flat group reports skew 0 instead of dividing
    // rounding noise.
    const double m2 = zero_out_fperr(pairwise_sum(adj2.data(), n));
    const double m3 = zero_out_fperr(pairwise_sum(adj3.data(), n));
    const double m4 = pairwise_sum(adj4.data(), n);
    double skew = kNaN;
    if (count_i >= 3)
        skew = m2 == 0 ? 0.0 : (count * std::pow(count - 1, 0.5) / (count - 2)) * (m3 / std::pow(m2, 1.5));
    double kurt = kNaN;
    if (count_i >= 4) {
        const double adj = 3 * ((count - 1) * (count - 1)) / ((count - 2) * (count - 3));
        // The bias-corrected excess kurtosis is n (n + 1) (n - 1) m4 / ((n - 2)(n - 3) m2^2) minus
        // the adj term.
        const double numerator = zero_out_fperr(count * (count + 1) * (count - 1) * m4);
        const double denominator = zero_out_fperr((count - 2) * (count - 3) * (m2 * m2));
        kurt = denominator == 0 ? 0.0 : numerator / denominator - adj;
    }
    o_max[1] = skew;
    o_max[2] = kurt;

    // Order statistics of the present values.
    scratch.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(values[i])) scratch.push_back(values[i]);
    if (count_i == 0) {
        // This fills min, the percentiles and max with NaN; count, mean, std, skew and kurt were
        // already written.
        for (std::size_t k = 3; k <= 4 + nq; ++k) out[k] = kNaN;
        return;
    }
    // Linear interpolation between the neighbours of (n - 1) * q.
    std::vector<std::size_t> positions;
    std::vector<double> gammas(nq);
    std::vector<std::size_t> lo(nq), hi(nq);
    const double last = static_cast<double>(count_i - 1);
    for (std::size_t k = 0; k < nq; ++k) {
        const double q = (qs[k] * 100.0) / 100.0;  // the library's percentage round trip
        // Example: 5 values with q 0.3 give v 1.2, so lo 1, hi 2 and gamma 0.2. With q 1, v is 4
        // and both ends are set to index 4.
        const double v = last * q;
        if (v >= last) {
            lo[k] = hi[k] = count_i - 1;
            gammas[k] = v - std::floor(v);
        } else if (v < 0) {
            lo[k] = hi[k] = 0;
            gammas[k] = v - std::floor(v);
        } else {
            const double f = std::floor(v);
            lo[k] = static_cast<std::size_t>(f);
            hi[k] = lo[k] + 1;
            gammas[k] = v - f;
        }
        positions.push_back(lo[k]);
        positions.push_back(hi[k]);
    }
    // Index 0 and the last index are selected too, so min and max come out in place.
    positions.push_back(0);
    positions.push_back(count_i - 1);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    select_positions(scratch, positions);
    out[3] = scratch[0];
    for (std::size_t k = 0; k < nq; ++k) {
        const double a = scratch[lo[k]], b = scratch[hi[k]], t = gammas[k];
        const double diff = b - a;
        // The value is interpolated from whichever neighbour is nearer; for a 10, b 20 and t 0.2,
        // the result is 12.
        out[4 + k] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
    o_max[0] = scratch[count_i - 1];
}

void describe_columns(const double* data, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::size_t n_cols,
                      const Groups& groups, const std::vector<double>& qs, double* out, int threads) {
    const std::size_t width = describe_width(qs.size());
    if (threads <= 0) threads = vx::core::threads::thread_count();
    // The thread count is capped at the number of columns, with at least one thread, so no worker
    // starts with nothing to do.
    threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(n_cols, 1)));
    // Each piece takes the next column until none is left, with working space
    // of its own that goes when the piece ends.
    std::atomic<std::size_t> next{0};
    vx::core::threads::parallel_for(
        threads,
        [&](std::ptrdiff_t) {
            std::vector<double> gathered;
            DescribeScratch work;
            // Each fetch-and-increment claims a distinct column, so every column is described by
            // exactly one worker.
            for (std::size_t j = next++; j < n_cols; j = next++) {
                const double* col = data + static_cast<std::ptrdiff_t>(j) * col_stride;
                for (std::size_t g = 0; g < groups.count; ++g) {
                    const std::int64_t b = groups.offsets[g], e = groups.offsets[g + 1];
                    gathered.resize(static_cast<std::size_t>(e - b));
                    // Row indices are scaled by row_stride, so strided column layouts are gathered
                    // correctly.
                    for (std::int64_t r = b; r < e; ++r) gathered[r - b] = col[groups.rows[r] * row_stride];
                    describe_values(gathered.data(), gathered.size(), qs, out + (j * groups.count + g) * width, work);
                }
            }
        },
        threads);
}

}  // namespace vcore::model
