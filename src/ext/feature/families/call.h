// The direct side of a family call: the plan arguments read and checked from
// the family's descriptor, the key tail, the input lookups in the listed
// order, the rows and symbols of each market (aligned as table arithmetic
// aligns them), one core context per market, the outputs and the
// trade/reference/comparison flow. A family's own file holds only the
// adapter from its tables to its core arithmetic, which the call runs in
// pieces of columns on the core's threads (core/features/context.h).
#pragma once

#include "core/features/context.h"
#include "ext/feature/families/family.h"
#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include <memory>
#include <string>
#include <vector>

namespace vx::feature::families {

namespace cf = vx::core::features;

// Rows and symbols of a group of tables, with the row times.
struct Axes {
    py::object index, columns;
    py::object ts_arr;  // contiguous int64 row times
    const int64_t* ts = nullptr;
    py::ssize_t rows = 0, cols = 0;
};

// A new column-major output table.
struct OutTable {
    py::array_t<double, py::array::f_style> arr;
    cf::Out core;
};

// A quantile level and its complement, with the texts the keys print.
struct Level {
    double high, low;
    std::string high_text, low_text;
};

class Call;

// What a family computes for one market: its input tables in the listed
// order, its outputs (stored ones, then hidden ones) in the listed order.
using Compute = void (*)(const Call& call, const cf::Context& c, const std::vector<cf::Table>& in,
                         const std::vector<cf::Out>& out);

class Call {
public:
    // Reads and checks every argument in the descriptor's order; looks nothing
    // up. `a` holds self (any calculator: its get_exchange_market_short_name
    // names the markets), the results map, then the plan arguments; the
    // look-back and engine calculators read the same arguments this way.
    // `any_window`: a signal_time below one merged bar is taken as it is
    // (the engine form builds its expressions for any window).
    Call(const Family& family, Args a, bool any_window = false);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Runs the family: trade market, then (when a reference market is given)
    // the reference market and the comparisons; returns the features map.
    py::object run(Compute trade, Compute ref = nullptr);

    // The integer value of the named argument (merge_step, signal_time, a step).
    int64_t arg(const char* name) const;
    // The window in bars of a signal_time family.
    int64_t window() const { return window_; }
    const std::vector<Level>& levels() const { return levels_; }
    int64_t dti() const { return dti_; }  // DUMP_TIME_INTERVAL as read
    int64_t merge_step() const { return merge_step_; }
    // The feature key of an output name for the market(s) `em`.
    std::string key(const std::string& name, const std::string& em) const;
    // The short name of the market (with the other market's, for the families that have one).
    const std::string& market_short_name() const { return em_; }

    // Families whose inputs change along their book levels run each level
    // as a part: the levels as given, the output names of each level (the
    // descriptor's outputs with "{l}" replaced, level after level).
    const std::vector<py::object>& book_levels() const { return book_levels_; }
    const std::vector<std::string>& names() const { return names_; }
    // The table of a piece of the market (grammar in family.h), looked up now.
    py::object lookup_piece(const std::string& piece) const;
    // One part: `given` tables, then `pieces` looked up in order, aligned
    // (rows and symbols anchored on the first table), computed by f into the
    // outputs `names`, which are stored at once.
    void run_part(std::vector<py::object> given, const std::vector<std::string>& pieces,
                  const std::vector<std::string>& names, Compute f) const;
    py::object result() const { return py::reinterpret_borrow<py::object>(fm_); }
    // The input key of a piece (grammar in family.h) of `exchange_market`.
    std::string input_key(py::handle exchange_market, const std::string& piece) const;
    py::handle market() const { return market_arg_; }
    py::handle ref_market() const { return ref_arg_; }
    py::handle other_market() const { return other_arg_; }

private:
    struct Market;
    // A market's inputs as looked up, in order: the tables, and for a merged
    // bar that the working map has not built (inside add_features) its
    // base-step table with how the pieces merge it (merged.h).
    struct Inputs {
        std::vector<py::object> tables;
        std::vector<std::string> keys;
        std::vector<cf::BarInput> bars;
    };
    std::vector<py::object> lookup_all(py::handle exchange_market, const std::vector<std::string>& pieces) const;
    Inputs lookup_inputs(py::handle exchange_market, const std::vector<std::string>& pieces) const;
    // `sums`: the positions of the open-bar sums among the inputs.
    std::unique_ptr<Market> load(Inputs inputs, std::size_t anchor_index, const Axes* anchor, int64_t ts0,
                                 const std::vector<std::size_t>& sums) const;
    void rescale_through_self(Market& m, std::vector<py::object>& tables, const std::vector<std::size_t>& at) const;
    // The rows the call stores: all, or those from the map's kept start on.
    void keep_rows(Market& m) const;
    void compute(Market& m, Compute f, const std::vector<std::string>& names) const;
    void store(const Market& m, std::size_t count, const std::vector<std::string>& names, const std::string& em) const;

    const Family& family_;
    py::handle self_, fm_, market_arg_, ref_arg_, other_arg_;
    int64_t dti_ = 0, merge_step_ = 1, window_ = 0;
    bool trims_ = false;      // the map keeps the rows from keep_from_ on
    int64_t keep_from_ = 0;
    std::vector<int64_t> ints_;
    std::vector<Level> levels_;
    std::string bar_text_;  // N of the input keys
    std::string tail_;      // integer arguments joined by "-", with a trailing "-"
    std::string em_;        // the market's short name ("-" the other market's)
    std::vector<py::object> book_levels_;
    std::vector<std::string> names_;  // the outputs, then the hidden results
};

// The method body of a direct family: `static vx::Define d = define(...)`.
Define define(const char* family_name, Impl impl);

}  // namespace vx::feature::families
