// Shared pieces of the label path loops: strided columns and the row index
// of a day's table (row times in nanoseconds, ascending).
//
// Every routine of src/core/labels works on one symbol's column at a time, in
// passes linear in the rows (a hash set only where a clock is not monotonic).
// Pure C++: no Python, safe without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::core::labels {

template <class T>
struct Col {
    const T* p;
    std::ptrdiff_t s;  // element stride
    T operator[](std::ptrdiff_t i) const { return p[i * s]; }
};
using ColD = Col<double>;
using ColI = Col<int64_t>;
using ColB = Col<uint8_t>;

// Row times of a table; finds the row of a time (the label lookup). A
// gap-free grid answers by arithmetic, any other ascending index by binary
// search.
class RowIndex {
public:
    RowIndex(const int64_t* ts, std::ptrdiff_t n);
    // Row of time t, or -1 when t is not one of the row times: on a grid a
    // guess by multiplication, confirmed against the row's time.
    std::ptrdiff_t row(int64_t t) const {
        if (step_ > 0 && t >= ts_[0]) {
            const auto r = static_cast<std::ptrdiff_t>(static_cast<double>(t - ts_[0]) * inv_step_ + 0.5);
            if (r < n_ && ts_[r] == t) return r;
        }
        return search(t);
    }
    const int64_t* ts() const { return ts_; }
    std::ptrdiff_t size() const { return n_; }
    int64_t last() const { return ts_[n_ - 1]; }

private:
    std::ptrdiff_t search(int64_t t) const;
    const int64_t* ts_;
    std::ptrdiff_t n_;
    int64_t step_ = 0;  // grid step, 0 when the index is no regular grid
    double inv_step_ = 0.0;
};

// Rows of the targets of one column (out[i] = row of target[i], -1 where a
// target is not a row time). Returns the first row whose target is not a row
// time, or -1 when all are.
std::ptrdiff_t target_rows(const RowIndex& idx, ColI target, std::ptrdiff_t* out);

}  // namespace vx::core::labels
