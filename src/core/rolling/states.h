// Window states of the rolling statistics: each holds what one statistic
// needs of the values in its window and answers add / remove / query. The
// drivers (plain.cpp, open_bar.cpp) decide which values enter and leave.
//   MeanState, EwmState  (lanes.h: several columns side by side)
//   ExtremeQueue  monotonic deque of positions in a ring buffer: the window's
//                 extreme, earliest (strict) or latest (ties) of equal values
//   SortedWindow  (core/kernels/sorted_window.h) the window's present values
//                 kept sorted: plain and weighted quantiles
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::core::rolling {

// Positions of the window's extreme over a sequence: push(i, v) for every
// present value in order, drop(i) before reading front() for window end i.
// sign 1: maximum, -1: minimum. keep_earliest: of equal values the earliest
// stays in front (strict comparison), else the latest.
class ExtremeQueue {
public:
    ExtremeQueue(std::size_t capacity, int sign, bool keep_earliest)
        : pos_(capacity + 1), val_(capacity + 1), sign_(sign), earliest_(keep_earliest) {}
    void clear() { head_ = tail_ = 0; }
    bool empty() const { return head_ == tail_; }
    // Leaves the positions at or before `last_gone`.
    void drop(std::ptrdiff_t last_gone) {
        while (!empty() && pos_[head_] <= last_gone) head_ = next(head_);
    }
    void push(std::ptrdiff_t i, double v) {
        const double sv = sign_ * v;
        while (!empty()) {
            const std::size_t back = prev(tail_);
            const double sb = sign_ * val_[back];
            if (earliest_ ? !(sb < sv) : !(sb <= sv)) break;
            tail_ = back;
        }
        pos_[tail_] = i;
        val_[tail_] = v;
        tail_ = next(tail_);
    }
    std::ptrdiff_t front() const { return pos_[head_]; }
    double front_value() const { return val_[head_]; }

private:
    std::size_t next(std::size_t k) const { return k + 1 == pos_.size() ? 0 : k + 1; }
    std::size_t prev(std::size_t k) const { return k == 0 ? pos_.size() - 1 : k - 1; }
    std::vector<std::ptrdiff_t> pos_;
    std::vector<double> val_;
    std::size_t head_ = 0, tail_ = 0;
    double sign_;
    bool earliest_;
};

}  // namespace vx::core::rolling
