// Positions tanh(s * x) of the soft PnL loss for whole arrays, computed in
// blocks that the compiler turns into vector code where the processor allows.
#pragma once

#include "core/losses/driver.h"

#include <cstddef>

namespace vcore::losses {

// out[i] = tanh(sensitivity * x[i]) for i in [lo, hi), within a few units in
// the last place (max relative error below 1e-15); a missing value stays missing.
void soft_positions(Outputs x, double sensitivity, std::ptrdiff_t lo, std::ptrdiff_t hi, double* out);

// Rows come in blocks of this many: soft_positions(x, s, 0, n, out) takes
// every whole block in vector code and the rows after the last whole block
// one by one.
constexpr std::ptrdiff_t kPositionBlock = 256;

// The positions of block b (rows b * kPositionBlock up to the next block or
// n) of an array of n rows, as soft_positions(x, s, 0, n, out) gives them.
void soft_position_block(Outputs x, double sensitivity, std::ptrdiff_t n, std::ptrdiff_t b, double* out);

// Positions of rows visited in increasing order, a block at a time: an
// object per pass (or per piece of a pass), as it keeps the current block.
class PositionRows {
public:
    PositionRows(Outputs x, double sensitivity, std::ptrdiff_t n) : x_(x), s_(sensitivity), n_(n) {}
    double operator[](std::ptrdiff_t i) const {
        const std::ptrdiff_t b = i / kPositionBlock;
        if (b != block_) {
            soft_position_block(x_, s_, n_, b, p_);
            block_ = b;
        }
        return p_[i - b * kPositionBlock];
    }

private:
    Outputs x_;
    double s_;
    std::ptrdiff_t n_;
    mutable std::ptrdiff_t block_ = -1;
    mutable double p_[kPositionBlock];
};

}  // namespace vcore::losses
