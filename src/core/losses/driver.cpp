/*
 * Turns LossParams and the label column into a concrete loss type and a typed label reader, then
 * runs one generic pass per request. objective writes gradients and hessians per row over disjoint
 * row ranges from parallel_rows. evaluate adds loss, squared error and weight with
 * parallel_pairwise_sum, then divides by the weight total or by n. Losses with positions get tanh
 * positions in row[1], computed per block in objective and through PositionRows in evaluate.
 */
#include "core/losses/driver.h"

#include "core/losses/parallel.h"
#include "core/losses/point.h"
#include "core/losses/positions.h"

#include <algorithm>
#include <type_traits>

namespace vcore::losses {

namespace {

template <class T>
struct Reader {
    const T* p;
    std::ptrdiff_t s;
    // Elements are read at i * s and widened to double, so float32 and float64 columns share one
    // code path.
    double operator[](std::ptrdiff_t i) const { return static_cast<double>(p[i * s]); }
};

struct Ones {
    // Ones selects the unweighted branch of run_evaluate at compile time.
    double operator[](std::ptrdiff_t) const { return 1.0; }
};

// Losses that read a position, tanh(s * x), computed a block of rows at a time.
template <class L>
constexpr bool uses_positions = requires { L::positions; };

// Row ranges of a pass start on a block boundary, so blocks are the same for any thread count.
static_assert(kRowAlign % kPositionBlock == 0);

// The raw outputs of row i; for position losses its position as row[1].
template <class L>
void load(const Outputs& x, std::ptrdiff_t i, double* row) {
    const double* r = x.p + i * x.row_stride;
    row[0] = r[0];
    if constexpr (L::outputs == 2) row[1] = r[x.col_stride];
}

template <class L, class Y>
void derivative_row(const L& loss, Y y, std::ptrdiff_t n, std::ptrdiff_t i, const double* row, double* grad,
                    double* hess) {
    double g[2], h[2];
    loss.derivatives(y[i], row, g, h);
    grad[i] = g[0];
    hess[i] = h[0];
    if constexpr (L::outputs == 2) {
        // The second output's derivatives go to column 1 of the column-major arrays, at n + i.
        grad[n + i] = g[1];
        hess[n + i] = h[1];
    }
}

template <class L, class Y>
void objective_rows(const L& loss, Y y, Outputs x, std::ptrdiff_t n, std::ptrdiff_t lo, std::ptrdiff_t hi,
                    double* grad, double* hess) {
    double row[2];
    if constexpr (uses_positions<L>) {
        // lo is a block boundary: each block's positions, then its rows
        double pos[kPositionBlock];
        for (std::ptrdiff_t b = lo; b < hi; b += kPositionBlock) {
            // b / kPositionBlock is a whole block index only because lo starts on a block
            // boundary; e cuts the last block short at hi.
            soft_position_block(x, loss.sensitivity, n, b / kPositionBlock, pos);
            const std::ptrdiff_t e = std::min(hi, b + kPositionBlock);
            for (std::ptrdiff_t i = b; i < e; ++i) {
                load<L>(x, i, row);
                row[1] = pos[i - b];
                derivative_row(loss, y, n, i, row, grad, hess);
            }
        }
    } else {
        for (std::ptrdiff_t i = lo; i < hi; ++i) {
            load<L>(x, i, row);
            derivative_row(loss, y, n, i, row, grad, hess);
        }
    }
}

template <class L, class Y>
void run_objective(const L& loss, Y y, Outputs x, std::ptrdiff_t n, double* grad, double* hess) {
    // Each range writes only its own rows of grad and hess, so the pieces need no synchronisation.
    parallel_rows(n, L::heavy, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) { objective_rows(loss, y, x, n, lo, hi, grad, hess); });
}

// The positions of a pass's rows where the loss reads them (a copy per piece of the pass).
template <class L>
struct Positions {
    // Losses without positions get this empty form, so put leaves row untouched.
    explicit Positions(const L&, Outputs, std::ptrdiff_t) {}
    void put(std::ptrdiff_t, double*) const {}
};
template <class L>
    requires uses_positions<L>
struct Positions<L> {
    Positions(const L& loss, Outputs x, std::ptrdiff_t n) : rows(x, loss.sensitivity, n) {}
    void put(std::ptrdiff_t i, double* row) const { row[1] = rows[i]; }
    PositionRows rows;
};

template <class L, class Y, class W>
Evaluation run_evaluate(const L& loss, Y y, W w, Outputs x, std::ptrdiff_t n) {
    const Positions<L> positions(loss, x, n);
    // Both lambdas capture positions by value, so the copy made per piece in parallel_pairwise_sum
    // carries its own PositionRows.
    auto value = [&loss, y, w, x, positions](std::ptrdiff_t i, double* out) {
        double row[2], l, sq;
        load<L>(x, i, row);
        positions.put(i, row);
        loss.evaluate(y[i], row, l, sq);
        double wi = w[i];
        out[0] = l * wi;
        out[1] = sq * wi;
        out[2] = wi;
    };
    auto plain = [&loss, y, x, positions](std::ptrdiff_t i, double* out) {
        double row[2];
        load<L>(x, i, row);
        positions.put(i, row);
        loss.evaluate(y[i], row, out[0], out[1]);
    };
    if constexpr (std::is_same_v<W, Ones>) {
        Sums<2> s = parallel_pairwise_sum<2>(plain, n, L::heavy);
        double dn = static_cast<double>(n);
        // Unweighted means divide by n, so n = 0 gives NaN means and weight 0.
        return {s[0] / dn, s[1] / dn, dn};
    } else {
        Sums<3> s = parallel_pairwise_sum<3>(value, n, L::heavy);
        return {s[0] / s[2], s[1] / s[2], s[2]};
    }
}

template <class L, class F>
auto with_label(const L& loss, Column label, F&& f) {
    // The label type is chosen at run time, so each loss is compiled for both float32 and float64
    // labels.
    if (label.f32) return f(loss, Reader<float>{static_cast<const float*>(label.p), label.stride});
    return f(loss, Reader<double>{static_cast<const double*>(label.p), label.stride});
}

template <class F>
auto with_loss(const LossParams& p, F&& f) {
    switch (p.kind) {
        case LossKind::normal: return f(Normal{});
        case LossKind::student_t: return f(StudentT{p.dof});
        case LossKind::pnl: return f(Pnl{p.fee});
        case LossKind::soft_pnl: return f(SoftPnl{p.fee, p.sensitivity});
        // Every kind not listed above runs as NormalizedPnl.
        default: return f(NormalizedPnl{p.fee, p.sensitivity});
    }
}

}  // namespace

// normal and student_t fill two output columns, and the pnl kinds fill one.
int output_count(LossKind kind) { return kind == LossKind::normal || kind == LossKind::student_t ? 2 : 1; }

void objective(const LossParams& params, Column label, Outputs x, std::ptrdiff_t n, double* grad, double* hess) {
    with_loss(params, [&](const auto& loss) {
        with_label(loss, label, [&](const auto& l, auto y) {
            run_objective(l, y, x, n, grad, hess);
            // with_loss and with_label return f's result, so this void dispatch returns a dummy 0.
            return 0;
        });
        return 0;
    });
}

Evaluation evaluate(const LossParams& params, Column label, Column weight, Outputs x, std::ptrdiff_t n) {
    return with_loss(params, [&](const auto& loss) {
        return with_label(loss, label, [&](const auto& l, auto y) {
            // Weights, when present, get their own reader, giving up to three run_evaluate
            // instantiations per loss and label type.
            if (!weight.p) return run_evaluate(l, y, Ones{}, x, n);
            if (weight.f32)
                return run_evaluate(l, y, Reader<float>{static_cast<const float*>(weight.p), weight.stride}, x, n);
            return run_evaluate(l, y, Reader<double>{static_cast<const double*>(weight.p), weight.stride}, x, n);
        });
    });
}

}  // namespace vcore::losses
