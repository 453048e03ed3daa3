// What the price and bar family methods share on the Python side: looking
// their tables up in the features map, settling the rows and symbols of the
// call (every table aligned as table arithmetic aligns them), viewing the
// tables on them, allocating the output tables and storing them under their
// keys, and handing the rows to the core.
#pragma once

#include "core/bars/bars.h"
#include "core/features/price_families.h"
#include "ext/feature/families/family_io.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vx::price_families {

namespace cf = vx::core::features;

using famio::BarLength;
using famio::short_name;
using famio::step_arg;

class Inputs;

// A table of the call: looked up at once, read once the inputs are aligned.
class Slot {
public:
    operator cf::Table() const;

private:
    friend class Inputs;
    Slot(const Inputs* in, std::size_t i) : in_(in), i_(i) {}
    const Inputs* in_;
    std::size_t i_;
};

// The tables of one call. They are looked up in order as they are named; the
// first use of the axes settles the rows and symbols of the call, the anchor's
// (the first table's, or the one given) or, when a table differs from them,
// the union of all, and views every table on them: in place when a table is on
// those axes, else a reindexed copy with NaN where the table has no value.
class Inputs {
public:
    Inputs(py::handle features_map, const BarLength& bar) : map_(features_map), bar_(bar) {}
    // Tables aligned with `anchor` as well (the trade market's for its reference market).
    Inputs(py::handle features_map, const BarLength& bar, const famio::Axes& anchor)
        : map_(features_map), bar_(bar), anchor_(anchor), has_anchor_(true) {}

    Slot get(const std::string& key) {
        if (aligned_) throw std::logic_error("inputs looked up after their axes were settled");
        tables_.push_back(famio::get(map_, key));
        if (!has_anchor_) {
            anchor_ = famio::axes_of(tables_.back());
            has_anchor_ = true;
        }
        return Slot(this, tables_.size() - 1);
    }
    // `exchange_market` + "." + piece + "_" + N + "s"
    Slot bar(const std::string& exchange_market, const char* piece) {
        return get(exchange_market + "." + piece + "_" + bar_.text + "s");
    }

    const famio::Axes& anchor() const { return anchor_; }
    const famio::Axes& axes() {
        align();
        return axes_;
    }
    cf::Table table(std::size_t i) const {
        if (!aligned_) throw std::logic_error("inputs read before their axes were settled");
        return views_[i].core();
    }

    // The rows of the call, for the core; open-bar rescaling and time axes
    // start from the anchor's first row.
    cf::Frame frame() {
        align();
        cf::Frame f;
        f.grid.ts = axes_.ts;
        f.grid.n = axes_.rows;
        f.grid.merge_step = bar_.merge_step;
        f.cols = axes_.cols;
        f.dti = bar_.dti.cast<double>();
        f.grid.start_idx = axes_.rows > 0 ? vx::core::bars::start_idx(axes_.ts[0], bar_.merge_step, f.dti) : 0;
        f.ts0 = anchor_.rows > 0 ? anchor_.ts[0] : (axes_.rows > 0 ? axes_.ts[0] : 0);
        f.nan_limit = vx::constant("ROLLING_WINDOW_NAN_LIMIT").cast<double>();
        return f;
    }

private:
    void align() {
        if (aligned_) return;
        if (!has_anchor_) throw std::logic_error("no input table");
        axes_ = famio::union_axes(anchor_, tables_);
        views_.reserve(tables_.size());
        for (const auto& t : tables_) views_.push_back(famio::load(t, axes_));
        aligned_ = true;
    }

    py::handle map_;
    const BarLength& bar_;
    famio::Axes anchor_, axes_;
    bool has_anchor_ = false, aligned_ = false;
    std::vector<py::object> tables_;
    std::vector<famio::Table> views_;
};

inline Slot::operator cf::Table() const { return in_->table(i_); }

// The start of a call (self, features_map, merge_step, signal_time, ...,
// exchange_market): the bar length, the market's short name and the window in
// bars, checked in that order before any table is read; the inputs, which read
// nothing until a table is asked for; and the key tail
// "|merge_step-signal_time-short name".
struct WindowCall {
    py::handle self, fm, merge_step, signal_time, em_arg;
    BarLength bar;
    std::string em;
    int64_t signal;
    std::string market;
    Inputs in;
    std::string tail;

    WindowCall(Args a, Py_ssize_t em_index)
        : self(a[0]), fm(a[1]), merge_step(a[2]), signal_time(a[3]), em_arg(a[em_index]), bar(merge_step),
          em(short_name(self, em_arg)), signal(bar.window_of(signal_time)), market(vx::str(em_arg)), in(fm, bar),
          tail("|" + vx::str(merge_step) + "-" + vx::str(signal_time) + "-" + em) {}
    WindowCall(const WindowCall&) = delete;
    WindowCall& operator=(const WindowCall&) = delete;
};

// New output tables on the axes of the call, stored into the map under their
// keys in creation order.
class Outputs {
public:
    explicit Outputs(Inputs& in) : axes_(in.axes()) {}
    cf::Out add(std::string key) {
        famio::Out o = famio::new_out(axes_);
        cf::Out c = o.core();
        items_.emplace_back(std::move(key), std::move(o));
        return c;
    }
    // The i-th output since the last store().
    const famio::Out& out(std::size_t i) const { return items_[i].second; }
    void store(py::handle features_map) {
        for (auto& [key, o] : items_) famio::store(features_map, key, famio::to_frame(o, axes_));
        items_.clear();
    }

private:
    const famio::Axes& axes_;
    std::vector<std::pair<std::string, famio::Out>> items_;
};

}  // namespace vx::price_families
