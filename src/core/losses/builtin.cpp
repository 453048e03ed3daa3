/*
 * Scores predictions with a built-in regression loss. Each row's residual, the label minus the
 * first output column, goes through row_loss. pairwise_sum then adds the losses, weighted when
 * weights are given, before the mean is taken.
 */
#include "core/losses/builtin.h"

#include "core/losses/pairwise.h"

#include <cmath>

namespace vcore::losses {

namespace {

double read(const Column& c, std::ptrdiff_t i) {
    if (c.f32) return static_cast<double>(static_cast<const float*>(c.p)[i * c.stride]);
    return static_cast<const double*>(c.p)[i * c.stride];
}

double row_loss(const BuiltinParams& p, double r) {
    switch (p.kind) {
        case BuiltinKind::l2: return r * r;
        case BuiltinKind::huber: {
            double a = std::fabs(r);
            // The two pieces meet at |r| = alpha, where both give alpha^2 / 2.
            return a <= p.alpha ? r * r / 2.0 : p.alpha * a - p.alpha * p.alpha / 2.0;
        }
        case BuiltinKind::fair: {
            double a = std::fabs(r) / p.fair_c;
            return p.fair_c * p.fair_c * (a - std::log(1.0 + a));
        }
        case BuiltinKind::l1: return std::fabs(r);
        // Any other kind is the pinball loss. Example: alpha 0.9 gives 0.2 for r = -2 and 1.8 for
        // r = 2.
        default: return r <= 0.0 ? (p.alpha - 1.0) * r : p.alpha * r;
    }
}

}  // namespace

Evaluation builtin_loss(const BuiltinParams& params, Column label, Column weight, Outputs x, std::ptrdiff_t n) {
    auto residual = [&](std::ptrdiff_t i) { return read(label, i) - x.p[i * x.row_stride]; };
    if (!weight.p) {
        auto value = [&](std::ptrdiff_t i, double* out) { out[0] = row_loss(params, residual(i)); };
        double dn = static_cast<double>(n);
        return {pairwise_sum<1>(value, 0, n)[0] / dn, 0.0, dn};
    }
    auto value = [&](std::ptrdiff_t i, double* out) {
        double w = read(weight, i);
        out[0] = row_loss(params, residual(i)) * w;
        out[1] = w;
    };
    Sums<2> s = pairwise_sum<2>(value, 0, n);
    return {s[0] / s[1], 0.0, s[1]};
}

}  // namespace vcore::losses
