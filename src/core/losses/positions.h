// Positions tanh(s * x) of the soft PnL loss, computed in blocks of rows that
// the compiler turns into vector code where the processor allows.
#pragma once

#include "core/losses/driver.h"

#include <cstddef>

namespace vcore::losses {

// Rows come in blocks of this many from the array's first row: every whole
// block is taken in vector code, the rows after the last whole block one by
// one with the math library's tanh. Both are within a few units in the last
// place (max relative error below 1e-15); a missing value stays missing.
constexpr std::ptrdiff_t kPositionBlock = 256;

// out[i - b * kPositionBlock] = tanh(sensitivity * x[i]) for the rows i of
// block b of an array of n rows (up to the next block or n).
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
