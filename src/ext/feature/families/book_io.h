// The binding side of the quote, order-book, premium, fixed-start and funding
// families: a call's tables looked up in the order the family names them, the
// window in bars where the family computes it, the tables viewed on the rows
// and symbols they share (as table arithmetic aligns them), the bar context of
// those rows, and new output tables stored under their keys.
#pragma once

#include "core/features/book_families.h"
#include "ext/feature/families/family_io.h"

#include <memory>
#include <string>
#include <vector>

namespace vx::bookfam {

namespace cf = vx::core::features;
using famio::Col;

class Call {
public:
    // self, features_map; merge_step checked and the bar length read when given.
    Call(Args a, py::handle merge_step);
    explicit Call(Args a);

    std::string short_name(py::handle exchange_market) const { return famio::short_name(self_, exchange_market); }
    // The table under `key`, looked up now; returns its slot.
    std::size_t get(const std::string& key);
    // A table already at hand, as the next slot.
    std::size_t add(py::object table) {
        tables_.push_back(std::move(table));
        return tables_.size() - 1;
    }
    // exchange_market "." piece "_" N "s"
    std::size_t bar(py::handle exchange_market, const std::string& piece);
    // signal_time // bar length, refused below one bar.
    int64_t window(py::handle signal_time) const { return bar_->window_of(signal_time); }
    std::string merge_text() const { return str(merge_step_); }

    // Views every table looked up so far on the union of their axes; the
    // open-bar rescaling starts from the first row of the slot `anchor`.
    void load(std::size_t anchor = 0);
    const famio::Axes& axes() const { return axes_; }
    Col col(std::size_t slot, py::ssize_t j) const { return views_[slot].col(j); }
    const cf::BarContext& ctx() const { return *ctx_; }
    py::handle table(std::size_t slot) const { return tables_[slot]; }

    famio::Out out() const { return famio::new_out(axes_); }
    // Runs f(j) for every symbol without the GIL.
    template <class F>
    void each(F&& f) const {
        py::gil_scoped_release nogil;
        for (py::ssize_t j = 0; j < axes_.cols; ++j) f(j);
    }
    void store(const std::string& key, const famio::Out& o) const { famio::store(fm_, key, famio::to_frame(o, axes_)); }
    void store(const std::string& key, py::handle table) const {
        famio::store(fm_, key, py::reinterpret_borrow<py::object>(table));
    }
    // Forgets the tables of the last load (the next level of a book family).
    void reset();
    py::object result() const { return py::reinterpret_borrow<py::object>(fm_); }

private:
    py::handle self_, fm_, merge_step_;
    std::unique_ptr<famio::BarLength> bar_;
    std::vector<py::object> tables_;
    std::vector<famio::Table> views_;
    famio::Axes axes_;
    std::unique_ptr<cf::BarContext> ctx_;
};

// family "|" name "|" parts joined by "-"
inline std::string key(const char* family, const std::string& name, const std::vector<std::string>& parts) {
    return famio::key(family, name.c_str(), parts);
}

}  // namespace vx::bookfam

namespace vx::bookfam {

// Whether a book level is the best bid and offer (level == 1, as Python compares).
inline bool is_best_level(py::handle level) {
    const int r = PyObject_RichCompareBool(level.ptr(), py::int_(1).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The levels of a book family, taken from any iterable in order.
inline std::vector<py::object> levels_of(py::handle levels) {
    std::vector<py::object> out;
    for (py::handle level : levels) out.push_back(py::reinterpret_borrow<py::object>(level));
    return out;
}

}  // namespace vx::bookfam
