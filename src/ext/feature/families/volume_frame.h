// The table side of the trade-volume families: a market's tables loaded on
// their shared axes with the bar context of the call, and the prologue of a
// trade/reference call. Argument checks, lookups, axes, views and outputs are
// the shared family helpers.
#pragma once

#include "core/features/volume_common.h"
#include "ext/feature/families/family_io.h"

#include <memory>
#include <string>
#include <vector>

namespace vx::volfam {

using famio::as_int;
using famio::Axes;
using famio::axes_of;
using famio::check_merge_step;
using famio::Col;
using famio::dump_time_interval;
using famio::first_time;
using famio::key;
using famio::load;
using famio::lookup;
using famio::nan_limit;
using famio::new_out;
using famio::Out;
using famio::realign;
using famio::same_axes;
using famio::short_name;
using famio::store;
using famio::Table;
using famio::to_frame;
using famio::union_axes;
using famio::union_of;

// A market's loaded tables on its axes plus the bar context of the call.
struct Market {
    Axes ax;
    std::vector<Table> t;
    std::unique_ptr<core::features::BarContext> ctx;
};

// Loads `tables` on the union of their axes and `anchor`, with the open-bar
// rescaling origin at `ts0`.
Market load_market(const Axes& anchor, const std::vector<py::object>& tables, int64_t merge_step, int64_t ts0);

// Runs f(j) for every column without the GIL.
template <class F>
void each_column(py::ssize_t cols, F&& f) {
    py::gil_scoped_release nogil;
    for (py::ssize_t j = 0; j < cols; ++j) f(j);
}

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

// Fills column j of a market's outputs (one per name), without the GIL.
using ColumnRule = void (*)(const Market& m, int64_t step, py::ssize_t j, const std::vector<Out>& outs);

// The whole call of a family whose every output has a reference difference:
// the trade market's tables (`pieces`, rows and symbols anchored on
// pieces[anchor_piece]) give one output per name, stored as family|name; with a
// reference market, its outputs as well and, on the union of both markets'
// axes, trade minus reference as family|name_diff.
py::object trade_ref_differences(Args a, const char* family, const std::vector<const char*>& names,
                                 const std::vector<const char*>& pieces, std::size_t anchor_piece, ColumnRule rule);

}  // namespace vx::volfam
