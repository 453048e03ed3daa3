/*
 * Runs one feature family over a market and, when one is given, a reference market. The
 * constructor reads and checks the plan arguments. `run` then, for each market, looks the inputs
 * up in the features map (or takes the base-step table of a merged bar not yet built) and aligns
 * them onto the union of their rows and symbols. It runs the family's Compute over column pieces
 * with the GIL released, stores the outputs under keys of family, name, integer tail and short
 * name, and last computes the trade/reference comparisons. Each Market owns the Python arrays
 * behind the raw pointers its core views and context read, so it must outlive `compute`.
 */
#include "ext/feature/families/call.h"

#include "core/features/column_major.h"
#include "core/threads/pool.h"
#include "ext/feature/args.h"
#include "ext/feature/settings.h"
#include "ext/feature/merged.h"
#include "ext/feature/merged_map.h"
#include "ext/feature/tables.h"
#include "ext/frame/error_notes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vx::feature::families {

// ------------------------------------------------------------------- tables

namespace {

// The identity test skips calling pandas `equals` when both sides are the same object.
bool same_index(py::handle a, py::handle b) { return a.is(b) || truth(a.attr("equals")(b)); }

// The row times are the index values as a contiguous int64 array; `ts` points into `ts_arr`, so it
// stays valid only while some Axes (or copy) still holds that array.
Axes axes_of(py::handle df) {
    Axes ax;
    ax.index = df.attr("index");
    ax.columns = df.attr("columns");
    ax.ts_arr = lib("np").attr("ascontiguousarray")(ax.index, "int64");
    // Fails, with the given wording, unless the times form a one-dimensional int64 array.
    I64View v(ax.ts_arr, 1, "the row times");
    ax.ts = v.data();
    ax.rows = py::len(ax.index);
    ax.cols = py::len(ax.columns);
    return ax;
}

bool same_axes(const Axes& a, const Axes& b) {
    return same_index(a.index, b.index) && same_index(a.columns, b.columns);
}

// The union of the rows and symbols of `base` and of every table, as table
// arithmetic aligns them; `base` itself when every table has its axes.
Axes union_axes(const Axes& base, const std::vector<py::object>& tables) {
    // Each table's index and columns are unioned into the running axes in turn, so tables sharing
    // the base's axes cost only an `equals` check.
    py::object index = base.index, columns = base.columns;
    bool changed = false;
    for (const auto& t : tables) {
        py::object ti = t.attr("index"), tc = t.attr("columns");
        if (!same_index(index, ti)) {
            index = index.attr("union")(ti);
            changed = true;
        }
        if (!same_index(columns, tc)) {
            columns = columns.attr("union")(tc);
            changed = true;
        }
    }
    // Returning `base` itself keeps its `ts_arr`, so pointers already taken from it stay valid.
    if (!changed) return base;
    // An empty frame on the union axes exists only to read its axes and row times through axes_of.
    return axes_of(lib("pd").attr("DataFrame")(py::arg("index") = index, py::arg("columns") = columns));
}

// A float64 view of a table on the given axes: in place when the table is on
// them, else a reindexed copy (NaN where it has no value).
cf::Table load_view(py::handle df, const Axes& ax, std::vector<py::object>& keep) {
    // Borrowed so that rebinding `frame` to a reindexed copy leaves the caller's table untouched.
    py::object frame = py::reinterpret_borrow<py::object>(df);
    if (!same_index(frame.attr("index"), ax.index) || !same_index(frame.attr("columns"), ax.columns))
        frame = frame.attr("reindex")(py::arg("index") = ax.index, py::arg("columns") = ax.columns);
    py::object arr = frame.attr("to_numpy")();
    py::object np = lib("np");
    py::object dtype = arr.attr("dtype");
    // Tables of another dtype (integers, for instance) are converted so the view can be float64.
    if (!dtype.equal(np.attr("dtype")("float64"))) arr = np.attr("asarray")(arr, "float64");
    F64View v(arr, 2, "feature tables");
    // A row stride other than 1 means the table is not column-major; with one row or one column
    // either layout walks the same way, so no copy is made. Example: a 3x4 row-major table with
    // strides (4, 1) is copied into a column-major one with strides (1, 3).
    if (v.stride(0) != 1 && v.size(0) > 1 && v.size(1) > 1) {
        // a table stored by rows: the families walk it by columns
        auto copy = new_f64_matrix(v.size(0), v.size(1));
        double* out = copy.mutable_data();
        {
            // Only raw buffers are touched during the copy, so the GIL can be released.
            py::gil_scoped_release nogil;
            cf::to_column_major(v.data(), v.stride(0), v.stride(1), v.size(0), v.size(1), out);
        }
        // `keep` owns the copy, so the returned pointer stays valid as long as the Market that
        // holds `keep`.
        keep.push_back(copy);
        return {out, 1, static_cast<std::ptrdiff_t>(v.size(0))};
    }
    // The converted or reindexed array also goes into `keep`: `arr` may be a temporary that
    // nothing else references.
    keep.push_back(arr);
    return {v.data(), v.stride(0), v.stride(1)};
}

// The core writes column-major with `rows` as the column length, matching the f_style array.
OutTable new_out(const Axes& ax) {
    OutTable o{new_f64_matrix(ax.rows, ax.cols), {}};
    o.core = {o.arr.mutable_data(), ax.rows};
    return o;
}

// `copy=false` lets the frame wrap the computed array instead of duplicating it.
py::object to_frame(const OutTable& o, const Axes& ax) {
    return lib("pd").attr("DataFrame")(o.arr, py::arg("index") = ax.index, py::arg("columns") = ax.columns,
                                       py::arg("copy") = false);
}

// An output re-aligned onto other axes (NaN where it has no value).
OutTable realign(const OutTable& o, const Axes& from, const Axes& to) {
    // On the same axes the output is shared as it is, with no reindex.
    if (same_axes(from, to)) return o;
    py::object moved = to_frame(o, from).attr("reindex")(py::arg("index") = to.index, py::arg("columns") = to.columns);
    // Made Fortran-ordered so `core`, which assumes columns of `to.rows` values, reads it
    // correctly.
    py::object arr = lib("np").attr("asfortranarray")(moved.attr("to_numpy")(), "float64");
    OutTable r{py::array_t<double, py::array::f_style>::ensure(arr), {}};
    r.core = {r.arr.mutable_data(), to.rows};
    return r;
}

void store_table(py::handle fm, const std::string& k, const py::object& table) {
    // A failed assignment surfaces as the Python exception it raised.
    if (PyObject_SetItem(fm.ptr(), py::str(k).ptr(), table.ptr()) < 0) throw py::error_already_set();
}

// The keys the map holds, without building a working map's pending bars.
py::list held_keys(py::handle fm) {
    // A merged map lists its built keys here; asking it for all keys could build pending bars.
    if (is_merged_map(fm)) return built_keys(fm);
    return py::list(fm.attr("keys")());
}

// Example: {"a", "b", "c"} with " and " gives "a, b and c"; one item gives the item, none gives
// "".
std::string joined(const std::vector<std::string>& items, const char* last_sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? last_sep : ", ") + items[i];
    return out;
}

// What to do about an input key the features map lacks, or "" when there is
// nothing more to say than the key: a market that is none of the day's
// feeds, the funding and index columns that only LinearSwap feeds record, a
// book level the depth columns do not hold.
std::string missing_input_note(py::handle fm, const std::string& key, const char* family) {
    // Keys without a dot get no note; otherwise `em` is the market part before the first dot.
    const auto dot = key.find('.');
    if (dot == std::string::npos) return "";
    const std::string em = key.substr(0, dot), rest = key.substr(dot + 1);
    std::vector<std::string> feeds, levels;
    const std::string depth_prefix = em + ".bid_l";
    // Feeds are the distinct text prefixes before the first dot that contain '_'; levels are the
    // distinct texts after "<em>.bid_l" up to the next '_'. For example, "X_Spot.bid_l5_qty"
    // yields feed "X_Spot" and level "5".
    for (py::handle h : held_keys(fm)) {
        if (!PyUnicode_Check(h.ptr())) continue;
        const std::string k = str(h);
        const auto d = k.find('.');
        if (d == std::string::npos || k.substr(0, d).find('_') == std::string::npos) continue;
        if (std::find(feeds.begin(), feeds.end(), k.substr(0, d)) == feeds.end()) feeds.push_back(k.substr(0, d));
        if (k.compare(0, depth_prefix.size(), depth_prefix) == 0) {
            const std::string level = k.substr(depth_prefix.size(), k.find('_', depth_prefix.size()) - depth_prefix.size());
            if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(level);
        }
    }
    // A market absent from every held key is reported first, listing the feeds found.
    if (std::find(feeds.begin(), feeds.end(), em) == feeds.end())
        return em + " is not among the day's feeds (" + (feeds.empty() ? "none" : joined(feeds, " and ")) + ")";
    // A leading 'c' of the rest is dropped before the prefix tests, so "cfunding…" is tested as
    // "funding…".
    const std::string bare = !rest.empty() && rest[0] == 'c' ? rest.substr(1) : rest;
    // The size test guarantees there is text before "_Spot", and the compare reads only the last
    // five characters.
    const bool spot = em.size() > 5 && em.compare(em.size() - 5, 5, "_Spot") == 0;
    if (spot && (bare.rfind("funding", 0) == 0 || bare.rfind("index", 0) == 0))
        return std::string(family) + " reads " + key +
               ", which a Spot feed does not record: the funding and index families need a LinearSwap market";
    // The requested level is the text after "bid_l" or "ask_l" up to the next '_', or to the end.
    for (const char* side : {"bid_l", "ask_l"}) {
        if (bare.rfind(side, 0) != 0) continue;
        const auto end = bare.find('_', 5);
        const std::string level = bare.substr(5, end == std::string::npos ? std::string::npos : end - 5);
        // Sorting by length first makes level texts order as numbers, where plain text order would
        // put "15" before "5".
        std::sort(levels.begin(), levels.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;  // 5, 15, 25 as numbers
        });
        // Level "1" is always listed first, whether or not any held key names it.
        levels.insert(levels.begin(), "1");
        return "book level " + level + " is not held for " + em + ": readable levels are " + joined(levels, " and ");
    }
    return "";
}

// fm[k]; a missing key keeps its KeyError, with a note on what to do.
py::object lookup(py::handle fm, const std::string& k, const char* family) {
    // PyObject_GetItem returns a new reference, which `reinterpret_steal` takes over.
    PyObject* v = PyObject_GetItem(fm.ptr(), py::str(k).ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    py::error_already_set e;
    py::object key = missing_key(e);
    // The note is added only when the KeyError names this very key; a KeyError raised for some
    // other key, or any other error, passes through unchanged.
    if (key && key.equal(py::str(k))) {
        const std::string note = missing_input_note(fm, k, family);
        if (!note.empty()) add_note(e, note);
    }
    // Rethrows the same Python exception, now carrying the note when one applied.
    throw e;
}

// A market argument's short name; a name that is no exchange and market
// keeps the naming helper's error, with a note naming the argument.
std::string short_name(py::handle self, py::handle exchange_market, const char* family, const char* arg) {
    try {
        // Naming is left to the calculator's own method, so subclasses can name markets their way.
        return str(self.attr("get_exchange_market_short_name")(exchange_market));
    } catch (py::error_already_set& e) {
        // (a value that is no text has no split: AttributeError)
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) || e.matches(PyExc_AttributeError)) {
            const std::string what = std::string(arg) + " of " + family;
            const char* form = "an exchange (Binance, Bybit, Okex) and a market (LinearSwap, Spot) joined by '_'";
            // An empty string gets its own wording, since its repr would show nothing useful.
            if (PyUnicode_Check(exchange_market.ptr()) && py::len(exchange_market) == 0)
                add_note(e, what + " is empty: name a feed of the day, " + form);
            else
                add_note(e, what + " is " + vx::repr(exchange_market) + ", not " + form);
        }
        throw;
    }
}

// ------------------------------------------------------------------ levels

// Plain decimal text with digits after the point, such as 0.95.
bool plain_decimal(const std::string& t) {
    // Accepts "0.95" and ".5" but not "1", "0.", "1e-3" or "-0.5": every character other than the
    // single dot must be a digit.
    const auto dot = t.find('.');
    if (dot == std::string::npos || dot + 1 == t.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}

// Every level is checked before anything is read or stored. The low level is
// 1 - level rounded to the level's own number of decimals.
std::vector<Level> levels_of(py::handle quantiles) {
    std::vector<Level> out;
    // Levels are checked one by one; any failure throws before anything is returned, so no partial
    // list ever reaches the caller.
    py::object one = py::int_(1);
    py::object round = py::module_::import("builtins").attr("round");
    for (py::handle q : quantiles) {
        py::object level = py::reinterpret_borrow<py::object>(q);
        // Computed first so a non-numeric level raises Python's TypeError before the range and
        // text checks.
        py::object complement = one - level;  // a level that is no number fails here
        const std::string text = str(level);
        const double value = PyFloat_AsDouble(level.ptr());
        // PyFloat_AsDouble signals failure with -1.0 plus a set error, so both must be tested.
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!(value > 0.0 && value < 1.0) || !plain_decimal(text))
            raise_value_error("only support quantile levels strictly between 0 and 1 written as decimals "
                              "with digits after the point, got " + vx::repr(level));
        // Decimals are counted from the level's text. Example: "0.95" has 2, so the low level is
        // round(1 - 0.95, 2), which is 0.05 and prints as "0.05" rather than as the float's full
        // binary expansion.
        const auto decimals = static_cast<long>(text.size() - text.find('.') - 1);
        py::object low = round(complement, decimals);
        const double low_value = PyFloat_AsDouble(low.ptr());
        if (low_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back({value, low_value, text, str(low)});
    }
    return out;
}

// Only the first occurrence of `what` is replaced.
std::string replace(std::string s, const char* what, const std::string& with) {
    const auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, std::strlen(what), with);
    return s;
}

}  // namespace

// --------------------------------------------------------------- arguments

Call::Call(const Family& family, Args a, bool any_window) : family_(family), self_(a[0]), fm_(a[1]) {
    // Read first: the bar length, signal_time window and keys all depend on it.
    dti_ = dump_time_interval();
    // Whether the map trims its rows, and from which row time.
    trims_ = kept_from(fm_, &keep_from_);
    const auto& args = family.args;
    // One slot per argument; slots of kinds that are not integers stay 0.
    ints_.assign(args.size(), 0);
    // the bar length, then the market's short name, then the others in order
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i].kind == Arg::merge_step) ints_[i] = merge_step_ = read_merge_step(a[2 + i], dti_);
    // Example: dti 60 and merge step 5 give "300", the N of input keys such as "X.piece_300s".
    bar_text_ = std::to_string(dti_ * merge_step_);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].kind == Arg::market) {
            market_arg_ = a[2 + i];
            // `em_` is assigned here and only appended to for other_market, so the market argument
            // must come before other_market in the descriptor's order.
            em_ = short_name(self_, market_arg_, family.name, args[i].name);
        } else if (args[i].kind == Arg::ref_market) {
            ref_arg_ = a[2 + i];
        } else if (args[i].kind == Arg::other_market) {
            other_arg_ = a[2 + i];
            em_ += "-" + short_name(self_, other_arg_, family.name, args[i].name);
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        py::handle v = a[2 + i];
        switch (args[i].kind) {
            // The window is signal_time in whole merged bars, floored as in Python. Example: 900
            // with a 300-second bar gives 3; -1 gives C++ quotient 0 with remainder -1, corrected
            // to -1.
            case Arg::signal_time: {
                ints_[i] = read_int(v, args[i].name);
                const int64_t bar = dti_ * merge_step_;
                // floor division, as Python's //
                int64_t q = ints_[i] / bar;
                if (ints_[i] % bar != 0 && ints_[i] < 0) --q;
                // With `any_window` a window below one bar is kept as computed, even zero or
                // negative.
                if (q < 1 && !any_window)
                    raise_value_error("only support signal_time of at least one merged bar (" + bar_text_ +
                                      " seconds), got " + vx::repr(v));
                window_ = q;
                break;
            }
            case Arg::step: ints_[i] = read_int_at_least(v, args[i].name, 1); break;
            case Arg::levels:
                check_list_argument(v, args[i].name, "quantile levels");
                // Parsed only after the argument is confirmed to be a list.
                levels_ = levels_of(v);
                break;
            case Arg::book_levels:
                check_list_argument(v, args[i].name, "book levels");
                // Levels are kept as the given objects; their str() is what the output names
                // print.
                for (py::handle level : v) book_levels_.push_back(py::reinterpret_borrow<py::object>(level));
                break;
            default: break;
        }
    }
    // Example: merge_step 5 then signal_time 900 give the tail "5-900-".
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i].kind == Arg::merge_step || args[i].kind == Arg::signal_time || args[i].kind == Arg::step)
            tail_ += std::to_string(ints_[i]) + "-";
    if (family.has(Arg::levels)) {
        // Names are grouped by level, then by output. Example: levels 0.95 and 0.9 with output
        // "x_{q}_{1-q}" give "x_0.95_0.05" then "x_0.9_0.1".
        for (const Level& lv : levels_)
            for (const char* name : family.outputs)
                names_.push_back(replace(replace(name, "{q}", lv.high_text), "{1-q}", lv.low_text));
    } else if (family.has(Arg::book_levels)) {
        for (const py::object& level : book_levels_)
            for (const char* name : family.outputs) names_.push_back(replace(name, "{l}", str(level)));
    } else {
        names_.assign(family.outputs.begin(), family.outputs.end());
    }
    // Hidden results come after every stored output; `store` writes only the leading ones, so
    // hidden results are computed but never stored.
    for (const char* name : family.hidden) names_.push_back(name);
}

int64_t Call::arg(const char* name) const {
    for (std::size_t i = 0; i < family_.args.size(); ++i)
        if (std::strcmp(family_.args[i].name, name) == 0) return ints_[i];
    throw std::logic_error(std::string("no argument ") + name);
}

std::string Call::key(const std::string& name, const std::string& em) const {
    // Names listed as bare skip the integer tail. Example: family "f", name "x", tail "5-900-" and
    // em "E" give "f|x|5-900-E", or "f|x|E" when bare.
    for (const char* bare : family_.bare)
        if (name == bare) return std::string(family_.name) + "|" + name + "|" + em;
    return std::string(family_.name) + "|" + name + "|" + tail_ + em;
}

// ------------------------------------------------------------------ markets

struct Call::Market {
    // `anchor` is the axes of the anchor input (for a reference market, the trade market's);
    // `axes` is the union on which every view in `in` lies.
    Axes anchor, axes;
    // A pending merged bar: its pieces merge it from the base-step table in `in`.
    std::vector<cf::BarInput> bars;  // per input: merged by the pieces from the table in `in`
    Axes kept;                       // the rows stored: axes' rows from first_kept on
    std::ptrdiff_t first_kept = 0;
    // The first row time, handed to the core context and to a subclass's rescaling.
    int64_t ts0 = 0;
    std::vector<py::object> tables;  // as looked up
    // Owns the arrays behind the raw pointers in `in`; they must outlive compute.
    std::vector<py::object> keep;
    std::vector<cf::Table> in;
    std::unique_ptr<cf::Context> ctx;
    // One entry per computed name, in name order; names stored as read get an empty entry.
    std::vector<OutTable> out;
};

std::vector<py::object> Call::lookup_all(py::handle exchange_market, const std::vector<std::string>& pieces) const {
    std::vector<std::string> keys;
    std::vector<py::object> tables;
    for (const std::string& piece : pieces) {
        const std::string k = input_key(exchange_market, piece);
        std::size_t seen = 0;
        while (seen < keys.size() && keys[seen] != k) ++seen;
        // `keys` and `tables` grow together, so a repeated key reuses the table of its first
        // lookup and is looked up once.
        tables.push_back(seen < keys.size() ? tables[seen] : lookup(fm_, k, family_.name));
        keys.push_back(k);
    }
    return tables;
}

namespace {

// A base-step table the pieces can merge as the map's build would read it: a
// frame of one float64 block.
bool mergeable_source(py::handle cdf) {
    // A mixed-dtype frame converts to an object array and fails the float64 test, so it is looked
    // up normally.
    if (!py::isinstance(cdf, lib("pd").attr("DataFrame"))) return false;
    py::object arr = cdf.attr("to_numpy")();
    py::object dtype = arr.attr("dtype");
    return dtype.equal(lib("np").attr("dtype")("float64")) && py::len(arr.attr("shape")) == 2;
}

}  // namespace

Call::Inputs Call::lookup_inputs(py::handle exchange_market, const std::vector<std::string>& pieces) const {
    Inputs in;
    for (const std::string& piece : pieces) {
        const std::string k = input_key(exchange_market, piece);
        std::size_t seen = 0;
        while (seen < in.keys.size() && in.keys[seen] != k) ++seen;
        // A key seen before shares both the table and the merge description of its first
        // occurrence.
        if (seen < in.keys.size()) {
            in.tables.push_back(in.tables[seen]);
            in.bars.push_back(in.bars[seen]);
        } else {
            // a merged bar not built yet: its pieces merge it from its
            // base-step table, unless anything about it is out of the ordinary
            PendingBar bar;
            cf::BarInput spec;
            // The shortcut applies only when the map trims rows, the key is a pending bar, and its
            // source is one float64 block with at least one row the pieces can merge; in any other
            // case the key is looked up, so the map itself produces the bar.
            if (trims_ && pending_bar(fm_, py::str(k), &bar) && mergeable_source(bar.cdf)) {
                const std::vector<int64_t> ts = row_times(bar.cdf);
                if (!ts.empty() && merged_bar_input(bar, static_cast<std::ptrdiff_t>(ts.size()), ts[0], &spec)) {
                    in.tables.push_back(bar.cdf);
                    in.bars.push_back(spec);
                    in.keys.push_back(k);
                    // This path records the key itself and skips the push shared by the other two
                    // paths, keeping `keys` parallel to `tables`.
                    continue;
                }
            }
            in.tables.push_back(lookup(fm_, k, family_.name));
            // An empty BarInput marks a table read as it is.
            in.bars.push_back({});
        }
        in.keys.push_back(k);
    }
    return in;
}

std::string Call::input_key(py::handle exchange_market, const std::string& piece) const {
    // A leading '@' reads the piece from the other market instead of the given one.
    const bool other = !piece.empty() && piece[0] == '@';
    const std::string p = other ? piece.substr(1) : piece;
    const std::string market = str(other ? other_arg_ : exchange_market);
    if (p == "price") return market + ".price";
    if (!p.empty() && p[0] == '.') return market + p;
    // Example: piece "vol" with bar text "300" on market "X_Spot" gives "X_Spot.vol_300s"; ".vol"
    // gives "X_Spot.vol"; "price" gives "X_Spot.price".
    return market + "." + p + "_" + bar_text_ + "s";
}

// A plain lookup: the pending-bar shortcut of lookup_inputs is not used.
py::object Call::lookup_piece(const std::string& piece) const { return lookup_all(market_arg_, {piece})[0]; }

namespace {

std::vector<std::string> texts(const std::vector<const char*>& pieces) { return {pieces.begin(), pieces.end()}; }

// Whether the calculator's class replaces the open-bar rescaling.
bool rescaling_overridden(py::handle self) {
    const char* name = "adjust_cummulative_current_features";
    // The method found on self's type is compared by identity with the base class's; any subclass
    // definition counts as an override.
    return !py::type::handle_of(self).attr(name).is(unit("_feature", "FeatureCalculator").attr(name));
}

}  // namespace

// The open-bar sums of a subclass that rescales them itself: its method gets
// the row times of the anchor's rows and symbols, the first row time, the
// merge step and the sums, and its results are read as they are.
void Call::rescale_through_self(Market& m, std::vector<py::object>& tables, const std::vector<std::size_t>& at) const {
    py::object np = lib("np");
    // A frame on the anchor axes whose every cell holds its row's time. Example: times [t0, t1]
    // and 3 symbols give rows [t0, t0, t0] and [t1, t1, t1].
    py::object times = np.attr("repeat")(m.anchor.ts_arr.attr("reshape")(-1, 1), m.anchor.cols, 1);
    py::object ts = lib("pd").attr("DataFrame")(times, py::arg("index") = m.anchor.index,
                                                py::arg("columns") = m.anchor.columns);
    py::list sums;
    for (std::size_t k : at) sums.append(tables[k]);
    py::object scaled = self_.attr("adjust_cummulative_current_features")(ts, py::int_(m.ts0),
                                                                          py::int_(merge_step_), sums);
    std::size_t i = 0;
    // Results are taken in order into the positions in `at`; extra results are ignored, and too
    // few raise after the given ones have replaced their tables.
    for (py::handle t : scaled) {
        if (i == at.size()) break;
        tables[at[i++]] = py::reinterpret_borrow<py::object>(t);
    }
    if (i != at.size()) raise_value_error("adjust_cummulative_current_features returned too few tables");
}

std::unique_ptr<Call::Market> Call::load(Inputs inputs, std::size_t anchor_index, const Axes* anchor, int64_t ts0,
                                         const std::vector<std::size_t>& sums) const {
    auto m = std::make_unique<Market>();
    std::vector<py::object>& tables = inputs.tables;
    // where a table itself is needed, the map builds the merged bar
    auto build = [&](std::size_t k) {
        if (!inputs.bars[k].on) return;
        tables[k] = lookup(fm_, inputs.keys[k], family_.name);
        for (std::size_t i = 0; i < tables.size(); ++i)
            if (inputs.keys[i] == inputs.keys[k]) {
                tables[i] = tables[k];
                inputs.bars[i] = {};
            }
    };
    // Outputs stored as read need the real input table, so those inputs are built first.
    for (const AsRead& r : family_.as_read)
        if (r.input < tables.size()) build(r.input);
    if (anchor) {
        // The reference market is anchored on the trade market's axes and first row time, so both
        // share ts0.
        m->anchor = *anchor;
        m->ts0 = ts0;
    } else {
        m->anchor = axes_of(tables[anchor_index]);
        // A rescaling family on an empty anchor fails with the IndexError that reading its first
        // row would give.
        if (family_.rescales && m->anchor.rows < 1)
            throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
        m->ts0 = m->anchor.rows > 0 ? m->anchor.ts[0] : 0;
    }
    const bool self_scaled = !sums.empty() && rescaling_overridden(self_);
    // The subclass method receives tables, so every pending bar is built before it runs.
    if (self_scaled) {
        for (std::size_t k = 0; k < tables.size(); ++k) build(k);
        rescale_through_self(*m, tables, sums);
    }
    m->axes = union_axes(m->anchor, tables);
    // An empty anchor whose union still has rows takes ts0 from the union's first row.
    if (!anchor && m->anchor.rows == 0 && m->axes.rows > 0) m->ts0 = m->axes.ts[0];
    // a base-step table is merged as it is: one on other rows or symbols is
    // built and realigned as any table
    for (std::size_t k = 0; k < tables.size(); ++k)
        if (inputs.bars[k].on && !(same_index(tables[k].attr("index"), m->axes.index) &&
                                   same_index(tables[k].attr("columns"), m->axes.columns)))
            build(k);
    m->tables = tables;
    m->bars = inputs.bars;
    // Views are made in input order; `keep` holds whatever arrays they point into.
    for (const auto& t : tables) m->in.push_back(load_view(t, m->axes, m->keep));
    // The context reads `axes.ts`, kept alive by `axes.ts_arr` inside this heap-allocated Market.
    m->ctx = std::make_unique<cf::Context>(m->axes.ts, m->axes.rows, m->axes.cols, merge_step_, dti_, nan_limit(),
                                           m->ts0);
    // Already rescaled by the subclass, so the core must not rescale again.
    if (self_scaled) m->ctx->skip_rescaling();
    keep_rows(*m);
    return m;
}

// Rows before the kept start are left out where the map's owner cuts its
// tables there afterwards (merged_map.h).
void Call::keep_rows(Market& m) const {
    m.kept = m.axes;
    m.first_kept = 0;
    // Without trimming, or when the first kept row is 0, every row is stored.
    if (!trims_) return;
    const std::ptrdiff_t first = first_kept_row(m.axes.index, m.axes.ts, m.axes.rows, keep_from_);
    if (first == 0) return;
    const std::ptrdiff_t n = m.axes.rows;
    // PySlice_New returns a new reference, taken over here; the slice is `first:`.
    py::object from = py::reinterpret_steal<py::object>(PySlice_New(py::int_(first).ptr(), Py_None, Py_None));
    m.kept.index = m.axes.index[from];
    m.kept.ts_arr = m.axes.ts_arr[from];
    // The kept times point into the full axes' buffer; the columns stay unchanged.
    m.kept.ts = m.axes.ts + first;
    m.kept.rows = n - first;
    m.first_kept = first;
}

void Call::compute(Market& m, Compute f, const std::vector<std::string>& names) const {
    std::vector<cf::Out> outs;
    for (std::size_t k = 0; k < names.size(); ++k) {
        bool as_read = false;
        for (const AsRead& r : family_.as_read) as_read = as_read || names[k] == r.name;
        // Computed outputs hold only the kept rows while the inputs cover all of `axes`;
        // `first_kept` tells the core where the kept rows start.
        m.out.push_back(as_read ? OutTable{} : new_out(m.kept));  // stored as read, not computed
        outs.push_back(m.out.back().core);
    }
    // The GIL stays released for the whole run, so `f` must not touch Python objects.
    py::gil_scoped_release nogil;
    cf::run_in_pieces(
        *m.ctx, m.in, outs, m.first_kept, vx::core::threads::thread_count(),
        [&](const cf::Context& c, const std::vector<cf::Table>& in, const std::vector<cf::Out>& out) {
            f(*this, c, in, out);
        },
        m.bars);
}

void Call::store(const Market& m, std::size_t count, const std::vector<std::string>& names, const std::string& em) const {
    // Only the first `count` names are stored; hidden results after them stay unstored.
    for (std::size_t k = 0; k < count; ++k) {
        const AsRead* as_read = nullptr;
        for (const AsRead& r : family_.as_read)
            if (names[k] == r.name) as_read = &r;
        // A name stored as read writes its input table on that table's own axes; every other name
        // writes its computed output on the kept axes.
        store_table(fm_, key(names[k], em), as_read ? m.tables[as_read->input] : to_frame(m.out[k], m.kept));
    }
}

namespace {

std::size_t index_of(const std::vector<std::string>& names, const char* name) {
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return k;
    // A comparison naming an output the family does not list is a descriptor error.
    throw std::logic_error(std::string("no result ") + name);
}

}  // namespace

py::object Call::run(Compute trade_fn, Compute ref_fn) {
    // The trade market is anchored on the descriptor's anchor input, with ts0 read from it.
    auto trade = load(lookup_inputs(market_arg_, texts(family_.inputs)), family_.anchor, nullptr, 0, family_.sums);
    compute(*trade, trade_fn, names_);
    store(*trade, names_.size() - family_.hidden.size(), names_, em_);
    const py::object result = py::reinterpret_borrow<py::object>(fm_);
    // A null handle or a falsy reference market (None, for instance) ends the call after the trade
    // outputs.
    if (!ref_arg_ || !truth(ref_arg_)) return result;

    const std::string ref_em = short_name(self_, ref_arg_, family_.name, "ref_exchange_market");
    std::vector<std::string> ref_names(family_.ref_outputs.begin(), family_.ref_outputs.end());
    for (const char* name : family_.hidden) ref_names.push_back(name);
    // The anchor index 0 is unused here because the trade anchor is passed.
    auto ref = load(lookup_inputs(ref_arg_, texts(family_.ref_inputs)), 0, &trade->anchor, trade->ts0,
                    family_.ref_sums);
    // Without a reference Compute, the trade one runs on the reference inputs.
    compute(*ref, ref_fn ? ref_fn : trade_fn, ref_names);
    store(*ref, family_.ref_outputs.size(), ref_names, ref_em);

    // comparisons on the union of both markets' rows and symbols (the kept
    // rows of each: the union of the rows from the kept start on)
    const Axes both = same_axes(trade->kept, ref->kept)
                          ? trade->kept
                          : union_axes(trade->kept, {lib("pd").attr("DataFrame")(py::arg("index") = ref->kept.index,
                                                                                 py::arg("columns") = ref->kept.columns)});
    for (const CompareSpec& c : family_.compare) {
        // Realigned onto the common axes, with NaN where a market has no value.
        const OutTable t = realign(trade->out[index_of(names_, c.of)], trade->kept, both);
        const OutTable r = realign(ref->out[index_of(ref_names, c.of)], ref->kept, both);
        OutTable o = new_out(both);
        {
            py::gil_scoped_release nogil;
            const std::ptrdiff_t rows = both.rows, cols = both.cols;
            const double *tp = t.core.p, *rp = r.core.p;
            double* op = o.core.p;
            const Op operation = c.op;
            // Each task covers kBlock whole columns; column-major storage makes them the
            // contiguous element range from piece*kBlock*rows up to min(cols,
            // (piece+1)*kBlock)*rows, the last piece taking the columns left over.
            vx::core::threads::parallel_for((cols + cf::kBlock - 1) / cf::kBlock, [&](std::ptrdiff_t piece) {
                const std::ptrdiff_t from = piece * cf::kBlock * rows;
                const std::ptrdiff_t to = std::min(cols, (piece + 1) * cf::kBlock) * rows;
                // A difference is trade minus reference; the other operation is reference over
                // trade, with IEEE inf or NaN where the trade value is 0.
                if (operation == Op::difference)
                    for (std::ptrdiff_t i = from; i < to; ++i) op[i] = tp[i] - rp[i];
                else
                    for (std::ptrdiff_t i = from; i < to; ++i) op[i] = rp[i] / tp[i];
            });
        }
        // Comparison keys name both markets, joined by "-".
        store_table(fm_, key(c.name, em_ + "-" + ref_em), to_frame(o, both));
    }
    return result;
}

void Call::run_part(std::vector<py::object> given, const std::vector<std::string>& pieces,
                    const std::vector<std::string>& names, Compute f) const {
    Inputs in;
    // Given tables have no key and no pending bar, so they are always read as they are.
    for (py::object& t : given) {
        in.tables.push_back(std::move(t));
        in.keys.emplace_back();
        in.bars.push_back({});
    }
    Inputs looked = lookup_inputs(market_arg_, pieces);
    for (std::size_t k = 0; k < looked.tables.size(); ++k) {
        in.tables.push_back(std::move(looked.tables[k]));
        in.keys.push_back(std::move(looked.keys[k]));
        in.bars.push_back(looked.bars[k]);
    }
    // Anchored on input 0: the first given table, or the first looked-up piece when none are
    // given.
    auto m = load(std::move(in), 0, nullptr, 0, family_.sums);
    compute(*m, f, names);
    // Every name of the part is stored; hidden results are not told apart here.
    store(*m, names.size(), names, em_);
}

Define define(const char* family_name, Impl impl) {
    // The method is registered on PYFeatureCalculator under the name and signature from the
    // family's descriptor.
    const Family& f = get(family_name);
    return Define("PYFeatureCalculator", f.method.c_str(), f.signature.c_str(), impl);
}

}  // namespace vx::feature::families
