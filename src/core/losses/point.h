// Closed-form per-row functions of the custom losses: the loss with its
// squared error, and the first and second derivatives with respect to each
// raw output. Operations follow the written formulas term by term, so the
// results match the same formulas over whole arrays.
#pragma once

#include <cmath>

namespace vcore::losses {

// sign(0) = 0, a missing value stays missing. The sign bit is copied rather
// than tested, as signs are random and a test would be mispredicted.
inline double sign(double x) {
    double s = std::copysign(1.0, x);
    if (x == 0.0) s = 0.0;
    if (x != x) s = x;
    return s;
}

// Normal negative log-likelihood; x[0] the mean, x[1] the log-variance.
struct Normal {
    static constexpr int outputs = 2;
    static constexpr bool heavy = true;  // worth several threads on large inputs
    void derivatives(double y, const double* x, double* g, double* h) const {
        double m1 = y - x[0], m2 = std::exp(x[1]);
        double sq = m1 * m1;
        g[0] = -m1 / m2;
        g[1] = (1.0 - sq / m2) / 2.0;
        h[0] = 1.0 / m2;
        h[1] = sq / m2 / 2.0;
    }
    void evaluate(double y, const double* x, double& loss, double& l2) const {
        double m1 = y - x[0], m2 = std::exp(x[1]);
        double sq = m1 * m1;
        loss = (sq / m2 + std::log(m2)) / 2.0;
        l2 = sq;
    }
};

// Student-t negative log-likelihood with `dof` degrees of freedom; x[0] the
// location, x[1] the log squared scale.
struct StudentT {
    static constexpr int outputs = 2;
    static constexpr bool heavy = true;
    double dof;
    void derivatives(double y, const double* x, double* g, double* h) const {
        double m1 = y - x[0], m2 = std::exp(x[1]);
        double sq = m1 * m1;
        double d = sq + dof * m2;
        double d2 = d * d;
        g[0] = -(dof + 1.0) * m1 / d;
        g[1] = dof * (m2 - sq) / d / 2.0;
        h[0] = (dof + 1.0) * (dof * m2 - sq) / d2;
        h[1] = dof * (dof + 1.0) * sq * m2 / d2 / 2.0;
    }
    void evaluate(double y, const double* x, double& loss, double& l2) const {
        double m1 = y - x[0], m2 = std::exp(x[1]);
        double sq = m1 * m1;
        loss = ((dof + 1.0) * std::log(sq + dof * m2) - dof * std::log(m2)) / 2.0;
        l2 = sq;
    }
};

// Negative profit of the position x net of the fee on |x|.
struct Pnl {
    static constexpr int outputs = 1;
    static constexpr bool heavy = false;
    double fee;
    void derivatives(double y, const double* x, double* g, double* h) const {
        g[0] = -(y - fee * sign(x[0]));
        h[0] = 1.0;
    }
    void evaluate(double y, const double* x, double& loss, double& l2) const {
        loss = -(y * x[0] - fee * std::fabs(x[0]));
        double r = y - x[0];
        l2 = r * r;
    }
};

// The position is tanh(sensitivity * x), computed a block of rows at a time
// (soft_position_block) and handed in as row[1].
struct SoftPnl {
    static constexpr int outputs = 1;
    static constexpr bool heavy = true;  // the tanh makes it worth several threads on large inputs
    static constexpr bool positions = true;
    double fee, sensitivity;
    void derivatives(double y, const double* x, double* g, double* h) const {
        double p = x[1];
        g[0] = -(y - fee * sign(p)) * (sensitivity * (1.0 - p * p));
        h[0] = 1.0;
    }
    void evaluate(double y, const double* x, double& loss, double& l2) const {
        double p = x[1];
        loss = -(y * p - fee * std::fabs(p));
        double r = y - x[0];
        l2 = r * r;
    }
};

// The profit of x is divided by 1 + (sensitivity * x)^2.
struct NormalizedPnl {
    static constexpr int outputs = 1;
    static constexpr bool heavy = false;
    double fee, sensitivity;
    void derivatives(double y, const double* x, double* g, double* h) const {
        double sx = sensitivity * x[0];
        double n = 1.0 + sx * sx;
        double profit = y * x[0] - fee * std::fabs(x[0]);
        g[0] = -((y - fee * sign(x[0])) / n - profit * 2.0 * (sensitivity * sensitivity) * x[0] / (n * n));
        h[0] = 1.0;
    }
    void evaluate(double y, const double* x, double& loss, double& l2) const {
        double sx = sensitivity * x[0];
        double n = 1.0 + sx * sx;
        loss = -(y * x[0] - fee * std::fabs(x[0])) / n;
        double r = y - x[0];
        l2 = r * r;
    }
};

}  // namespace vcore::losses
