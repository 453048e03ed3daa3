// Per-row losses of the built-in regression objectives, for scoring
// predictions: the weighted mean loss of the residuals label - prediction.
#pragma once

#include "core/losses/driver.h"

#include <cstddef>

namespace vcore::losses {

enum class BuiltinKind { l2, huber, fair, l1, quantile };

struct BuiltinParams {
    BuiltinKind kind;
    double alpha = 0.0;
    double fair_c = 0.0;
};

// `loss` holds the weighted mean loss and `weight` the total weight; `l2` is unused.
Evaluation builtin_loss(const BuiltinParams& params, Column label, Column weight, Outputs x, std::ptrdiff_t n);

}  // namespace vcore::losses
