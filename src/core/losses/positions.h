// Positions tanh(s * x) of the soft PnL loss for whole arrays, computed in
// blocks that the compiler turns into vector code where the processor allows.
#pragma once

#include "core/losses/driver.h"

#include <cstddef>

namespace vcore::losses {

// out[i] = tanh(sensitivity * x[i]) for i in [lo, hi), within a few units in
// the last place (max relative error below 1e-15); a missing value stays missing.
void soft_positions(Outputs x, double sensitivity, std::ptrdiff_t lo, std::ptrdiff_t hi, double* out);

}  // namespace vcore::losses
