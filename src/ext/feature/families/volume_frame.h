// The table side of the trade-volume families: argument checks, input lookups,
// the rows and symbols a market's tables share, float64 column views, new
// output tables and feature keys.
#pragma once

#include "core/features/volume_common.h"
#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include <memory>
#include <string>
#include <vector>

namespace vx::volfam {

using core::features::Col;

// Rows and symbols of a group of tables, with the row times.
struct Axes {
    py::object index, columns;
    py::object ts_arr;  // contiguous int64 row times
    const int64_t* ts = nullptr;
    py::ssize_t rows = 0, cols = 0;
};

Axes axes_of(py::handle df);
bool same_axes(const Axes& a, const Axes& b);
// The union of the rows and symbols of `base` and of every table, as table
// arithmetic aligns them; `base` itself when every table has its axes.
Axes union_axes(const Axes& base, const std::vector<py::object>& tables);

// A float64 view of a table on the given axes (reindexed when its own differ).
struct Table {
    py::object keep;
    const double* p = nullptr;
    py::ssize_t rs = 1, cs = 0;
    Col col(py::ssize_t j) const { return Col{p + j * cs, rs}; }
};
Table load(py::handle df, const Axes& ax);

// A new column-major output table.
struct Out {
    py::array_t<double, py::array::f_style> arr;
    double* p = nullptr;
    py::ssize_t rows = 0;
    double* col(py::ssize_t j) const { return p + j * rows; }
};
Out new_out(const Axes& ax);
py::object to_frame(const Out& o, const Axes& ax);
// An output re-aligned onto other axes (NaN where it has no value).
Out realign(const Out& o, const Axes& from, const Axes& to);

// An integer argument (TypeError for non-integers).
int64_t as_int(py::handle v, const char* name);

// The short market name through the calculator's own naming helper.
std::string short_name(py::handle self, py::handle exchange_market);

// Feature key: family "|" name "|" parts joined by "-".
std::string key(const char* family, const char* name, const std::vector<std::string>& parts);

// Looks every key up, in order (KeyError at the first missing one).
std::vector<py::object> lookup(py::handle fm, const std::string& prefix, const std::vector<const char*>& pieces,
                               const std::string& suffix);

void store(py::handle fm, const std::string& k, py::object table);

// Run-wide settings read at call time.
int64_t dump_time_interval();
double nan_limit();

// A market's loaded tables on its axes plus the bar context of the call.
struct Market {
    Axes ax;
    std::vector<Table> t;
    std::unique_ptr<core::features::BarContext> ctx;
};

// Loads `tables` on the union of their axes and `anchor`, with the open-bar
// rescaling origin at `ts0`.
Market load_market(const Axes& anchor, const std::vector<py::object>& tables, int64_t merge_step, int64_t ts0);

// The union of two axes (`a` itself when they are equal).
Axes union_of(const Axes& a, const Axes& b);

// The first row time of a market's anchor table (IndexError when it has none).
int64_t first_time(const Axes& ax);

// Runs f(j) for every column without the GIL.
template <class F>
void each_column(py::ssize_t cols, F&& f) {
    py::gil_scoped_release nogil;
    for (py::ssize_t j = 0; j < cols; ++j) f(j);
}

// merge_step below 1 is refused before any table is read (the window and
// step checks are those of the price families).
void check_merge_step(int64_t merge_step);

// The prologue of a trade/reference family call (self, features_map,
// merge_step, signal_time, trade_exchange_market, ref_exchange_market):
// settings, the trade market's short name, the argument checks and the key
// tail. Nothing is looked up in the map.
struct TradeRefCall {
    py::handle self, fm, trade_arg, ref_arg;
    int64_t dti = 0, merge_step = 0, step = 0;
    std::string suffix;    // N "s"
    std::string trade_em;  // short name
    std::vector<std::string> tail;

    explicit TradeRefCall(Args a);
    bool has_ref() const;
    std::string ref_em() const { return short_name(self, ref_arg); }
    std::vector<py::object> trade_tables(const std::vector<const char*>& pieces) const {
        return lookup(fm, str(trade_arg), pieces, suffix);
    }
    std::vector<py::object> ref_tables(const std::vector<const char*>& pieces) const {
        return lookup(fm, str(ref_arg), pieces, suffix);
    }
    std::string key(const char* family, const char* name, const std::string& em) const;
    std::string key(const char* family, const char* name, const std::string& em, const std::string& em2) const;
    py::object result() const { return py::reinterpret_borrow<py::object>(fm); }
};

}  // namespace vx::volfam
