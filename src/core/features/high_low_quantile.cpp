#include "core/features/families.h"

#include <algorithm>

namespace vx::core::features {

namespace {

struct Entry {
    double v;
    int64_t bar;  // closing-row sequence number: equal values keep bar order
};

bool entry_before(const Entry& a, const Entry& b) { return a.v < b.v || (a.v == b.v && a.bar < b.bar); }

// Rolling quantiles of one column at several levels in one pass over its bars.
// On a closing row: the linear quantile of the window's present bar values.
// Inside the open bar: the weighted quantile of those values (the window's
// oldest bar weighted 1 - f, the others 1) and the open-bar value (weight f,
// after every equal value), f the elapsed share of the open bar. The window is
// kept sorted and updated by one insertion and one removal per bar; the
// weights are summed in value order, as the engine kernel does.
void quantile_levels(const Context& f, rl::Col df, rl::Col cdf, int64_t window, int64_t min_periods,
                     const double* levels, std::size_t n_levels, double* const* outs) {
    const std::ptrdiff_t n = f.grid.n, m = static_cast<std::ptrdiff_t>(f.grid.merge_step);
    const std::ptrdiff_t sidx = static_cast<std::ptrdiff_t>(f.grid.start_idx);
    for (std::size_t l = 0; l < n_levels; ++l) std::fill(outs[l], outs[l] + n, kNaN);
    std::vector<Entry> win;
    win.reserve(static_cast<std::size_t>(window) + 1);
    for (int64_t b = 0; sidx + b * m < n; ++b) {
        const std::ptrdiff_t c = sidx + static_cast<std::ptrdiff_t>(b) * m;
        const double v = df[c];
        if (v == v) win.insert(std::upper_bound(win.begin(), win.end(), Entry{v, b}, entry_before), Entry{v, b});
        if (b >= window) {
            const int64_t ob = b - window;
            const double o = df[sidx + static_cast<std::ptrdiff_t>(ob) * m];
            if (o == o) win.erase(std::lower_bound(win.begin(), win.end(), Entry{o, ob}, entry_before));
        }
        const auto k = static_cast<std::ptrdiff_t>(win.size());
        if (k < min_periods || k == 0) continue;
        for (std::size_t l = 0; l < n_levels; ++l) {  // the closing row
            const double q = levels[l];
            double r;
            if (k == 1) {
                r = win[0].v;
            } else {
                const double h = q * static_cast<double>(k - 1);
                const auto idx = static_cast<std::ptrdiff_t>(h);
                if (static_cast<double>(idx) == h) {
                    r = win[idx].v;
                } else {
                    const double lo = win[idx].v, hi = win[idx + 1].v;
                    r = lo + (hi - lo) * (h - static_cast<double>(idx));
                }
            }
            outs[l][c] = r;
        }
        const int64_t oldest = std::max<int64_t>(0, b - window + 1);
        for (std::ptrdiff_t i = 1; i < m && c + i < n; ++i) {  // the open bar's rows
            const double pv = cdf[c + i];
            if (pv != pv) continue;
            const double fi = static_cast<double>(i) / static_cast<double>(m);
            const double w_old = 1 - fi;
            const std::ptrdiff_t ins =
                std::upper_bound(win.begin(), win.end(), pv, [](double x, const Entry& e) { return x < e.v; }) -
                win.begin();
            // the merged sequence: window entries with the open bar at `ins`
            auto value = [&](std::ptrdiff_t j) { return j == ins ? pv : win[j < ins ? j : j - 1].v; };
            auto weight = [&](std::ptrdiff_t j) {
                if (j == ins) return fi;
                return win[j < ins ? j : j - 1].bar == oldest ? w_old : 1.0;
            };
            const std::ptrdiff_t total_n = k + 1;
            double total = 0.0;
            for (std::ptrdiff_t j = 0; j < total_n; ++j) total += weight(j);
            const double w1 = weight(0);
            for (std::size_t l = 0; l < n_levels; ++l) {
                const double q = levels[l];
                double r;
                if (q == 0) {
                    r = value(0);
                } else if (q == 1) {
                    r = value(total_n - 1);
                } else {
                    const double target = (1 - q) * w1 + total * q;
                    double run = 0.0, prev_run = 0.0;
                    r = value(total_n - 1);
                    for (std::ptrdiff_t j = 0; j < total_n; ++j) {
                        prev_run = run;
                        run += weight(j);
                        if (run > target) {
                            if (j == 0) {
                                r = value(0);
                            } else {
                                const double lo = value(j - 1), hi = value(j);
                                r = lo + (hi - lo) * ((target - prev_run) / (run - prev_run));
                            }
                            break;
                        }
                    }
                }
                outs[l][c + i] = r;
            }
        }
    }
}

}  // namespace

void high_low_quantile(const Context& f, Table price, Table high, Table low, Table chigh, Table clow,
                       int64_t signal_step, const std::vector<double>& q_high, const std::vector<double>& q_low,
                       const std::vector<Out>& norm_high, const std::vector<Out>& norm_low) {
    const std::ptrdiff_t n = f.grid.n;
    const int64_t min_periods = rl::min_periods(signal_step, f.nan_limit);
    const std::size_t levels = q_high.size();
    std::vector<double*> hs(levels), ls(levels);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        for (std::size_t l = 0; l < levels; ++l) {
            hs[l] = norm_high[l].col(j);
            ls[l] = norm_low[l].col(j);
        }
        quantile_levels(f, high.col(j), chigh.col(j), signal_step, min_periods, q_high.data(), levels, hs.data());
        quantile_levels(f, low.col(j), clow.col(j), signal_step, min_periods, q_low.data(), levels, ls.data());
        const rl::Col pr = price.col(j);
        for (std::size_t l = 0; l < levels; ++l) {
            double *oh = hs[l], *ol = ls[l];
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                oh[i] = std::log(oh[i] / pr[i]);
                ol[i] = std::log(ol[i] / pr[i]);
            }
        }
    }
}

}  // namespace vx::core::features
