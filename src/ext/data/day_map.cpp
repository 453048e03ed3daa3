// The day assembly the direct way. Everything a feed and symbol contributes
// is known before a file is opened: its keys follow from the registry's
// column lists, its column from the trade symbols, its rows from the day grid.
// So every file of the day is read at once on the core's threads, straight
// into its place in the per-key tables (no per-symbol series, no stacking),
// the rescaling and the level and basic keys are computed in place, column by
// column, and each table is built once.
//
// The calls a caller can see stay as they are: get_symbol is called through
// the submodule for every feed and trade symbol, in order, and the record gets
// its entries in the same order. The way is only taken while the submodule
// holds the unit's own read_raw_features, process_raw_features,
// create_empty_dataframe, calculate_funding_time and get_symbol; a feed and
// symbol whose files need more than this reader places (a text only the general
// CSV reader reads, rows off the day grid, a symbol that is no plain name) is
// read through the submodule's functions, as the general way does.
//
// Tables that are copies by rule (the current-bar keys, the basic price and
// funding rate, a level key that forward filling leaves unchanged) start from
// one block of memory with a private copy-on-write mapping each: a change
// made to one table never shows in another.
#include "ext/data/assembly.h"

#include "core/data/cow_block.h"
#include "core/data/day_files.h"
#include "core/data/series_ops.h"
#include "core/threads/pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vx::data {

namespace {

namespace vt = vx::core::threads;
using vcore::data::CowBlock;
using vcore::data::DayFiles;
using vcore::data::DayLayout;

// ---------------------------------------------------------------------------
// The per-feed processing, planned over the raw columns.

// What a key of the per-feed map holds.
struct Value {
    enum Kind { raw, ffill, hours_filled, hours, cumsum } kind = raw;
    int col = -1;     // raw: the raw column
    std::string ops;  // raw: rescaling in order, 'm' multiply, 'd' divide by the multiplier
    int src = -1;     // the others: the raw value they are computed from
};

// The per-feed map as process_raw_features builds it: keys in the order of
// first assignment, each holding its last assigned value.
struct FeedMap {
    std::vector<Value> values;
    std::vector<std::pair<std::string, int>> keys;
    std::unordered_map<std::string, size_t> at;

    void set(const std::string& key, int v) {
        auto it = at.find(key);
        if (it != at.end()) keys[it->second].second = v;
        else {
            at.emplace(key, keys.size());
            keys.emplace_back(key, v);
        }
    }
    int get(const std::string& key) const {  // -1: missing
        auto it = at.find(key);
        return it == at.end() ? -1 : keys[it->second].second;
    }
    int add(Value v) {
        values.push_back(std::move(v));
        return static_cast<int>(values.size()) - 1;
    }
};

// Where a value's tables live: T x S float64, column-major.
struct Storage {
    std::unique_ptr<CowBlock> cow;           // shared by copy-on-write views
    py::array_t<double, py::array::f_style> arr;  // or one array of our own
    double* data = nullptr;
    int views = 0;                           // tables taken from it so far
    bool used = false;
};

struct Contribution;

struct Feed {
    py::object exchange, market, is_trade;
    std::string exchange_s, market_s, em;
    std::vector<std::string> raw_names;  // the market's raw names (with the interval ending), in order
    std::string price_name;               // price source + interval ending
    std::string path_name;                // move source + interval ending: a path length
    FeedMap map;
    std::vector<int> raw_value;           // per raw column: the raw value the files are read into
    std::vector<int> members;             // per value: keys holding it
    std::vector<char> joins_src;          // per ffill value: held by its raw value's tables
    std::vector<Storage> store;           // per value
    std::vector<Contribution*> columns;   // planned columns, in order
    py::object index;                      // the feed's time index
};

struct Contribution {
    Feed* feed = nullptr;
    py::object trade_symbol;
    bool predicted = false;  // get_symbol's result known beforehand
    bool skip = false;
    py::object symbol;
    py::object multiplier;
    double factor = 1.0;
    int col = -1;            // planned column in the feed's tables
    bool direct = false;     // its files are read directly
    DayLayout layout;
    std::vector<DayFiles> days;
    // after the loop
    bool done_direct = false;
    bool taken = false;                                  // contributed (not skipped)
    std::vector<std::pair<py::object, py::object>> items;  // the general way's per-feed map
    std::vector<char> written;                           // per value: its column written from items
};

std::string text(py::handle o) { return vx::str(o); }

bool has_any(const std::string& s, const char* chars) { return s.find_first_of(chars) != std::string::npos; }

// The part of a raw column name process_raw_features compares with the price
// column's name: after its last ".", or all of it.
std::string tail(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Plans one feed's per-feed map as process_raw_features builds it; false
// where that would fail or where its values are not of the planned forms.
bool plan_feed(Feed& f, py::handle constants, const std::string& suffix) {
    const std::string price_source = text(constants.attr("PRICE_SOURCE"));
    const std::string move_source = text(constants.attr("MOVE_SOURCE"));
    const std::string funding_source = text(constants.attr("FUNDING_TIME_SOURCE"));
    py::list raw = constants.attr("get_raw_features")(f.market);
    py::tuple md = constants.attr("get_multiplied_and_divided_features")(f.market);
    py::list interval = constants.attr("get_interval_features")(f.market);
    py::list non_interval = constants.attr("get_non_interval_features")(f.market);
    py::list basic = constants.attr("get_basic_features")(f.is_trade);
    if (py::len(md) != 2) return false;
    FeedMap& m = f.map;
    const std::string& em = f.em;
    f.price_name = price_source + suffix;
    f.path_name = move_source + suffix;
    bool identified = false;
    std::unordered_map<std::string, int> col_of;
    for (auto r : raw) {
        std::string name = text(r);
        auto it = col_of.find(name);
        int v;
        if (it == col_of.end()) {
            int col = static_cast<int>(f.raw_names.size());
            f.raw_names.push_back(name);
            v = m.add(Value{Value::raw, col, "", -1});
            col_of.emplace(name, v);
        } else {
            v = it->second;
        }
        identified = identified || tail(em + "_X." + name) == f.price_name;
        m.set(em + "." + name, v);
    }
    if (!identified || !col_of.count(f.path_name)) return false;  // the reader checks the path length column
    for (int pass = 0; pass < 2; ++pass) {
        for (auto x : py::reinterpret_borrow<py::object>(md[pass])) {
            std::string key = em + "." + text(x) + suffix;
            int v = m.get(key);
            if (v < 0 || m.values[v].kind != Value::raw) return false;
            Value scaled = m.values[v];
            scaled.ops += pass == 0 ? 'm' : 'd';
            m.set(key, m.add(scaled));
        }
    }
    auto raw_of = [&](const std::string& key) {
        int v = m.get(key);
        return (v >= 0 && m.values[v].kind == Value::raw) ? v : -1;
    };
    for (auto x : interval) {
        int v = raw_of(em + "." + text(x) + suffix);
        if (v < 0) return false;
        m.set(em + ".c" + text(x) + suffix, v);
    }
    for (auto x : non_interval) {
        std::string name = text(x);
        Value d;
        if (name == "price") d = Value{Value::ffill, -1, "", raw_of(em + "." + price_source + suffix)};
        else if (name == "funding_time") d = Value{Value::hours_filled, -1, "", raw_of(em + "." + funding_source + suffix)};
        else d = Value{Value::ffill, -1, "", raw_of(em + "." + name + suffix)};
        if (d.src < 0) return false;
        m.set(em + "." + name, m.add(d));
    }
    for (auto x : basic) {
        std::string name = text(x);
        int v;
        if (name == "price") v = raw_of(em + "." + price_source + suffix);
        else if (name == "move") {
            int s = raw_of(em + "." + move_source + suffix);
            v = s < 0 ? -1 : m.add(Value{Value::cumsum, -1, "", s});
        } else if (name == "funding_time") {
            int s = raw_of(em + "." + funding_source + suffix);
            v = s < 0 ? -1 : m.add(Value{Value::hours, -1, "", s});
        } else {
            v = raw_of(em + "." + name + suffix);
        }
        if (v < 0) return false;
        m.set(name, v);
    }
    // each raw column is read into exactly one raw value: the one the keys hold
    const size_t nv = m.values.size();
    f.members.assign(nv, 0);
    for (auto& [key, v] : m.keys) ++f.members[v];
    std::vector<char> needed(nv, 0);
    for (size_t v = 0; v < nv; ++v)
        if (f.members[v] > 0) {
            needed[v] = 1;
            if (m.values[v].kind != Value::raw) needed[m.values[v].src] = 1;
        }
    f.raw_value.assign(f.raw_names.size(), -1);
    for (size_t v = 0; v < nv; ++v) {
        if (!needed[v] || m.values[v].kind != Value::raw) continue;
        int& slot = f.raw_value[m.values[v].col];
        if (slot >= 0) return false;
        slot = static_cast<int>(v);
    }
    for (int& v : f.raw_value)
        if (v < 0) v = m.add(Value{Value::raw, static_cast<int>(&v - f.raw_value.data()), "", -1});  // read, unused
    f.members.resize(m.values.size(), 0);
    f.joins_src.assign(m.values.size(), 0);
    f.store.resize(m.values.size());
    return true;
}

// get_symbol's result, worked out beforehand the way get_symbol works it out
// (without recording anything). False where it cannot be told.
bool predict(Contribution& c, py::handle symbol_names_map, bool is_trade) {
    try {
        PyObject* ref_p = PyDict_GetItemWithError(symbol_names_map.ptr(), c.trade_symbol.ptr());
        if (!ref_p) {
            PyErr_Clear();
            return false;
        }
        py::object ref = py::reinterpret_borrow<py::object>(ref_p);
        py::object symbol, multiplier = py::int_(1);
        if (vx::is_text(ref, "NULL")) {
            c.skip = true;
        } else if (vx::is_text(ref, "")) {
            if (is_trade) symbol = c.trade_symbol;
            else c.skip = true;
        } else if (is_trade) {
            symbol = c.trade_symbol;
        } else {
            int same = PyObject_RichCompareBool(ref.ptr(), c.trade_symbol.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) symbol = ref;
            else {
                symbol = ref;
                multiplier = py::module_::import("builtins").attr("int")(c.trade_symbol.attr("replace")(ref, ""));
            }
        }
        if (!c.skip && !truth(symbol)) c.skip = true;
        if (!c.skip) {
            c.symbol = symbol;
            c.multiplier = multiplier;
            c.factor = vx::real_arg(multiplier, "multiplier");
        }
        c.predicted = true;
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // get_symbol itself will say what is wrong
    }
}

// Whether get_symbol's result is the one predicted.
bool as_predicted(const Contribution& c, py::handle symbol, py::handle multiplier) {
    if (!c.predicted || c.skip) return false;
    if (symbol.ptr() != c.symbol.ptr()) {
        int same = PyObject_RichCompareBool(symbol.ptr(), c.symbol.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same || Py_TYPE(symbol.ptr()) != Py_TYPE(c.symbol.ptr())) return false;
    }
    if (multiplier.ptr() == c.multiplier.ptr()) return true;
    int same = PyObject_RichCompareBool(multiplier.ptr(), c.multiplier.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same && Py_TYPE(multiplier.ptr()) == Py_TYPE(c.multiplier.ptr());
}

// Whether a series of the general way fits its planned column: float64 over
// the feed's time index.
bool fits(py::handle series, const Feed& f, const std::vector<int64_t>& grid, const std::string& ts_name) {
    if (text(series.attr("dtype")) != "float64") return false;
    py::object index = series.attr("index");
    if (index.ptr() == f.index.ptr()) return true;
    py::object name = index.attr("name");
    if (!py::isinstance<py::str>(name) || name.cast<std::string>() != ts_name) return false;
    if (text(index.attr("dtype")) != "int64") return false;
    vx::I64View v(index.attr("to_numpy")(), 1, "time index");
    if (v.size() != static_cast<py::ssize_t>(grid.size())) return false;
    for (py::ssize_t i = 0; i < v.size(); ++i)
        if (v(i) != grid[static_cast<size_t>(i)]) return false;
    return true;
}

// A series' values into a column of T rows; false where it holds another count.
bool copy_series(py::handle series, double* dst, int64_t rows) {
    vx::F64View v(series.attr("to_numpy")(), 1, "series");
    if (v.size() != rows) return false;
    for (int64_t i = 0; i < rows; ++i) dst[i] = v(i);
    return true;
}

bool same_column(py::handle series, const double* col, int64_t rows) {
    vx::F64View v(series.attr("to_numpy")(), 1, "series");
    if (v.size() != rows) return false;
    for (int64_t i = 0; i < rows; ++i) {
        double x = v(i);
        if (std::memcmp(&x, col + i, sizeof(double)) != 0) return false;
    }
    return true;
}

// Whether forward filling leaves a column as it is, bit for bit: missing
// values only before the first present one, each the fill's own NaN.
bool fill_keeps(const double* x, int64_t n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int64_t i = 0;
    for (; i < n && std::isnan(x[i]); ++i)
        if (std::memcmp(&x[i], &nan, sizeof(double)) != 0) return false;
    for (; i < n; ++i)
        if (std::isnan(x[i])) return false;
    return true;
}

struct ViewOwner {
    void* addr;
    size_t bytes;
};

// A table's values: a private view of a shared block, or the storage's own
// array for its first table, or a copy of it.
// A storage's first view is listed in `resident`, to be mapped in whole
// once every writable mapping is dropped.
py::array_t<double, py::array::f_style> table_values(Storage& s, int64_t rows, int64_t cols,
                                                     std::vector<std::pair<void*, size_t>>& resident) {
    const size_t bytes = static_cast<size_t>(rows * cols) * sizeof(double);
    const bool first = s.views++ == 0;
    if (s.cow) {
        void* v = s.cow->view(false);
        if (v) {
            if (first) resident.emplace_back(v, bytes);
            auto* owner = new ViewOwner{v, bytes};
            py::capsule base(owner, [](void* p) {
                auto* o = static_cast<ViewOwner*>(p);
                CowBlock::release_view(o->addr, o->bytes);
                delete o;
            });
            return py::array_t<double, py::array::f_style>(
                {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)},
                {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(rows * sizeof(double))},
                static_cast<const double*>(v), base);
        }
    } else if (first) {
        return s.arr;
    }
    auto out = vx::new_f64_matrix(rows, cols);  // a copy of its own
    if (bytes) std::memcpy(out.mutable_data(), s.data, bytes);
    return out;
}

}  // namespace

bool direct_features_map(const DayInputs& in, py::object& data_issues, py::dict& features_map) {
    // ---- the plan: nothing a caller can see happens before the files are read, so the day
    // goes the general way wherever planning meets a failure (which that way meets where it belongs)
    size_t n_trade = 0, n_days = 0;
    int64_t interval = 0, n = 0, rows = 0;
    std::string ts_name, interval_text;
    bool combined = false;
    py::list sources;
    py::object pd = vx::lib("pd");
    std::vector<int64_t> grid;
    std::vector<std::string> day_texts;
    std::vector<py::tuple> codes;
    std::vector<std::unique_ptr<Feed>> feeds;
    std::unordered_map<std::string, Feed*> key_feed;
    std::vector<std::unique_ptr<Contribution>> contributions;
    try {
        // ---- the way is taken only while the submodule holds the unit's own functions
        struct Own {
            const char* name;
            vx::Impl impl;
        };
        for (const Own& o : {Own{"get_symbol", &get_symbol}, Own{"read_raw_features", &read_raw_features},
                             Own{"process_raw_features", &process_raw_features},
                             Own{"create_empty_dataframe", &create_empty_dataframe},
                             Own{"calculate_funding_time", &calculate_funding_time}})
            if (!vx::is_own_function(vx::unit("_data", o.name), o.impl)) return false;
        if (!PyDict_CheckExact(in.symbol_names_map.ptr())) return false;
        if (!PyList_CheckExact(in.feeds.ptr()) && !PyTuple_CheckExact(in.feeds.ptr())) return false;
        if (!PyList_CheckExact(in.sources.ptr()) && !PyTuple_CheckExact(in.sources.ptr())) return false;
        n_trade = in.trade_symbols.size();
        n_days = in.dates.size();
        if (n_trade == 0 || n_days == 0) return false;
        for (auto s : in.trade_symbols)
            if (!PyUnicode_CheckExact(s.ptr())) return false;

        py::object constants = vx::unit("_tools", "Constants");
        py::object interval_obj = vx::constant("DUMP_TIME_INTERVAL");
        interval = vx::whole_arg(interval_obj, "DUMP_TIME_INTERVAL");
        if (interval < 1 || interval > 86400) return false;
        ts_name = text(vx::constant("INDEX_NAME"));
        interval_text = vx::key_text(interval_obj);
        const std::string suffix = "_" + interval_text + "s";
        n = 86400 / interval;
        rows = n * static_cast<int64_t>(n_days);
        combined = truth(in.is_sources_combined);
        sources = py::module_::import("builtins").attr("list")(in.sources);

        // the day grid, as create_empty_dataframe makes it, and the record's day codes
        grid.assign(static_cast<size_t>(rows), 0);
        for (size_t d = 0; d < n_days; ++d) {
            py::object date = in.dates[d];
            if (!PyUnicode_CheckExact(date.ptr())) return false;
            int64_t start = pd.attr("to_datetime")(date, py::arg("format") = "%Y%m%d").attr("value").cast<int64_t>();
            for (int64_t i = 0; i < n; ++i) grid[d * n + i] = start + (i + 1) * interval * 1000000000LL;
            day_texts.push_back(text(date));
            codes.push_back(py::make_tuple(0, 2, py::module_::import("builtins").attr("int")(date)));
        }

        // ---- feeds and their per-feed maps
        for (auto feed_obj : in.feeds) {
            auto f = std::make_unique<Feed>();
            f->exchange = feed_obj["exchange"];
            f->market = feed_obj["market"];
            f->is_trade = feed_obj["is_trade"];
            if (!PyUnicode_CheckExact(f->exchange.ptr()) || !PyUnicode_CheckExact(f->market.ptr())) return false;
            f->exchange_s = text(f->exchange);
            f->market_s = text(f->market);
            if (f->exchange_s.empty() || f->market_s.empty() || has_any(f->exchange_s, "_.") ||
                has_any(f->market_s, "_.") || f->exchange_s.find('\0') != std::string::npos ||
                f->market_s.find('\0') != std::string::npos)
                return false;
            f->em = f->exchange_s + "_" + f->market_s;
            if (!plan_feed(*f, constants, suffix)) return false;
            for (auto& [key, v] : f->map.keys)
                if (!key_feed.emplace(key, f.get()).second) return false;  // two feeds' keys meet
            feeds.push_back(std::move(f));
        }

        // ---- every feed and trade symbol: its column and its files
        const std::string folder = text(in.data_dir) + "/";
        for (auto& fp : feeds) {
            Feed& f = *fp;
            const bool is_trade = truth(f.is_trade);
            const std::string sub = "/" + text(f.exchange.attr("lower")()) + "/" + text(f.market.attr("lower")()) +
                                    "_rkvd/" + interval_text + "s/";
            for (size_t t = 0; t < n_trade; ++t) {
                auto c = std::make_unique<Contribution>();
                c->feed = &f;
                c->trade_symbol = in.trade_symbols[t];
                if (predict(*c, in.symbol_names_map, is_trade) && !c->skip) {
                    c->col = static_cast<int>(f.columns.size());
                    f.columns.push_back(c.get());
                    bool direct = PyUnicode_CheckExact(c->symbol.ptr());
                    std::string sym = direct ? text(c->symbol) : std::string();
                    direct = direct && is_plain_symbol(sym);
                    std::vector<std::string> source_texts;
                    if (direct) {
                        try {
                            for (auto s : sources) source_texts.push_back(text(s));
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            direct = false;  // read_raw_features meets the same failure
                        }
                    }
                    for (auto& s : source_texts) direct = direct && s.find('\0') == std::string::npos;
                    direct = direct && folder.find('\0') == std::string::npos;
                    if (direct) {
                        c->direct = true;
                        const std::string stem = f.exchange_s + "_" + f.market_s + "_" + sym + "_";
                        DayLayout& lay = c->layout;
                        lay.time_name = ts_name;
                        lay.price_name = f.price_name;
                        for (auto& r : f.raw_names) {
                            if (r == f.path_name) lay.path_col = static_cast<int>(lay.names.size());
                            lay.index.emplace(f.em + "_" + sym + "." + r, static_cast<int>(lay.names.size()));
                            lay.names.push_back(f.em + "_" + sym + "." + r);
                        }
                        c->days.resize(n_days);
                        for (size_t d = 0; d < n_days; ++d) {
                            DayFiles& df = c->days[d];
                            df.layout = &lay;
                            df.combined = combined;
                            df.grid = grid.data() + d * n;
                            df.n = n;
                            for (auto& s : source_texts)
                                df.paths.push_back(folder + s + sub + day_texts[d] + "/" + stem + day_texts[d] + ".csv.zst");
                        }
                    }
                }
                contributions.push_back(std::move(c));
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }

    // ---- storage of every value the keys hold (T x columns of the feed)
    vcore::data::CowArena arena;  // the shared blocks' one file: one descriptor for the day
    for (auto& fp : feeds) {
        Feed& f = *fp;
        f.index = pd.attr("Index")(py::array_t<int64_t>(static_cast<py::ssize_t>(rows), grid.data()),
                                   py::arg("name") = ts_name);
        const int64_t cols = static_cast<int64_t>(f.columns.size());
        if (cols == 0) continue;
        const size_t bytes = static_cast<size_t>(rows * cols) * sizeof(double);
        std::vector<char> shared(f.map.values.size(), 0);
        for (size_t v = 0; v < f.map.values.size(); ++v) {
            const Value& val = f.map.values[v];
            if (f.members[v] >= 2) shared[v] = 1;
            if (val.kind == Value::ffill && f.members[v] > 0) shared[val.src] = 1;  // may hold the level too
        }
        for (int v : f.raw_value) {
            Storage& s = f.store[v];
            if (shared[v]) s.cow = arena.create(bytes);
            if (s.cow) s.data = s.cow->data();
            else {
                s.arr = vx::new_f64_matrix(rows, cols);
                s.data = s.arr.mutable_data();
            }
            s.used = true;
        }
        for (auto* c : f.columns)
            for (auto& df : c->days)
                for (int v : f.raw_value) df.dst.push_back(f.store[v].data + c->col * rows + (df.grid - grid.data()));
    }

    // ---- read every file of the day
    std::vector<DayFiles*> units;
    for (auto& c : contributions)
        if (c->direct)
            for (auto& df : c->days) units.push_back(&df);
    std::vector<CowBlock*> blocks;
    for (auto& fp : feeds)
        for (auto& s : fp->store)
            if (s.cow) blocks.push_back(s.cow.get());
    {
        py::gil_scoped_release release;
        vt::parallel_for(static_cast<std::ptrdiff_t>(blocks.size()),
                         [&](std::ptrdiff_t i) { blocks[static_cast<size_t>(i)]->prefault(); });
        vt::parallel_for(static_cast<std::ptrdiff_t>(units.size()),
                         [&](std::ptrdiff_t i) { vcore::data::read_day_files(*units[static_cast<size_t>(i)]); });
    }

    // ---- in the order of the general way: get_symbol, then the feed and symbol's entries
    py::object get_symbol_fn = vx::unit("_data", "get_symbol");
    size_t ci = 0;
    for (auto& fp : feeds) {
        Feed& f = *fp;
        for (size_t t = 0; t < n_trade; ++t) {
            Contribution& c = *contributions[ci++];
            py::tuple got = get_symbol_fn(c.trade_symbol, f.is_trade, in.symbol_names_map, data_issues);
            py::object symbol = got[0];
            data_issues = got[2];
            if (!truth(symbol)) continue;
            c.taken = true;
            bool direct = c.direct && as_predicted(c, symbol, got[1]);
            for (auto& df : c.days) direct = direct && !df.general;
            if (direct) {
                c.done_direct = true;
                for (size_t d = 0; d < n_days; ++d) {
                    const DayFiles& df = c.days[d];
                    std::vector<std::string> messages;
                    if (!combined && df.used > 0) {
                        py::list tried = sources[py::slice(0, df.used, 1)];
                        messages.push_back("AlternativeDataWarning: Sources " + vx::repr(tried) +
                                           " are not available for (" + f.exchange_s + ", " + f.market_s + ", " +
                                           day_texts[d] + "), using " + text(sources[df.used]) + " instead");
                    } else {
                        for (auto& [i, failure] : df.failures)
                            messages.push_back(read_failure_message(failure, df.paths[static_cast<size_t>(i)]));
                    }
                    for (auto& m : messages) append_issue(data_issues, symbol, codes[d], m);
                }
                continue;
            }
            // the general way, through the submodule
            py::tuple read = vx::unit("_data", "read_raw_features")(in.data_dir, in.sources, in.is_sources_combined,
                                                                     f.exchange, f.market, symbol, in.dates,
                                                                     data_issues);
            data_issues = read[1];
            py::object raw_features_map = read[0];
            if (!is_plain_symbol(text(symbol))) {  // as the general way: the keys name a stand-in symbol
                const std::string head = text(f.exchange) + "_" + text(f.market) + "_";
                const std::string prefix = head + text(symbol) + ".";
                py::dict rekeyed;
                for (auto item : raw_features_map.attr("items")()) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                    std::string key = text(kv[0]);
                    if (key.rfind(prefix, 0) == 0) key = head + "symbol." + key.substr(prefix.size());
                    rekeyed[py::str(key)] = kv[1];
                }
                raw_features_map = std::move(rekeyed);
            }
            py::object per_feed = vx::unit("_data", "process_raw_features")(raw_features_map, f.is_trade, got[1]);
            for (auto item : per_feed.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                c.items.emplace_back(kv[0], kv[1]);
            }
        }
    }

    // ---- keys in order of first appearance, and which are built from their planned columns
    struct KeyOut {
        py::object key;
        Feed* feed = nullptr;   // the feed planning it (null: unplanned)
        int value = -1;
        bool planned_ok = true;  // every contribution is its planned column, in order
        int next_col = 0;
        std::vector<std::pair<Contribution*, py::object>> parts;  // (contribution, its series or null)
    };
    std::vector<KeyOut> keys;
    std::unordered_map<std::string, size_t> key_at;
    auto key_out = [&](const std::string& key, py::handle key_obj) -> KeyOut& {
        auto it = key_at.find(key);
        if (it != key_at.end()) return keys[it->second];
        key_at.emplace(key, keys.size());
        KeyOut k;
        k.key = py::reinterpret_borrow<py::object>(key_obj);
        auto kf = key_feed.find(key);
        if (kf != key_feed.end()) {
            k.feed = kf->second;
            k.value = k.feed->map.get(key);
        }
        keys.push_back(std::move(k));
        return keys.back();
    };
    for (auto& cp : contributions) {
        Contribution& c = *cp;
        if (!c.taken) continue;
        if (c.done_direct) {
            for (auto& [key, v] : c.feed->map.keys) key_out(key, py::str(key)).parts.emplace_back(&c, py::object());
        } else {
            for (auto& [key_obj, series] : c.items) key_out(text(key_obj), key_obj).parts.emplace_back(&c, series);
        }
    }
    for (auto& k : keys) {
        if (!k.feed) {
            k.planned_ok = false;
            continue;
        }
        int expect = 0;
        for (auto& [c, series] : k.parts) {
            bool ok = c->feed == k.feed && c->col == expect++;
            if (ok && series) ok = PyUnicode_CheckExact(k.key.ptr()) && fits(series, *k.feed, grid, ts_name);
            if (!ok) {
                k.planned_ok = false;
                break;
            }
        }
        if (expect != static_cast<int>(k.feed->columns.size())) k.planned_ok = false;
    }

    // ---- the general way's series of raw values into their columns (rescaled there already); a
    // value held by several keys is written by the first and must be equal for the others
    auto column = [&](Feed& f, int v, int col) { return f.store[v].data + static_cast<int64_t>(col) * rows; };
    auto put_general = [&](bool derived_pass) {
        for (auto& k : keys) {
            if (!k.planned_ok) continue;
            Feed& f = *k.feed;
            const Value& val = f.map.values[k.value];
            if ((val.kind != Value::raw) != derived_pass) continue;
            const bool joined = val.kind == Value::ffill && f.joins_src[k.value];
            const int v = joined ? val.src : k.value;
            for (auto& [c, series] : k.parts) {
                if (!series) continue;
                if (c->written.empty()) c->written.assign(f.map.values.size(), 0);
                double* dst = column(f, v, c->col);
                bool ok;
                if (c->written[v] || joined) {
                    ok = same_column(series, dst, rows);
                } else {
                    ok = copy_series(series, dst, rows);
                    c->written[v] = 1;
                }
                if (!ok) {
                    k.planned_ok = false;
                    break;
                }
            }
        }
    };
    put_general(false);

    std::vector<Contribution*> direct;
    for (auto& c : contributions)
        if (c->done_direct) direct.push_back(c.get());
    {
        py::gil_scoped_release release;
        // rescaling of the raw columns read directly
        vt::parallel_for(static_cast<std::ptrdiff_t>(direct.size()), [&](std::ptrdiff_t i) {
            Contribution& c = *direct[static_cast<size_t>(i)];
            Feed& f = *c.feed;
            for (int v : f.raw_value) {
                double* x = column(f, v, c.col);
                for (char op : f.map.values[v].ops) {
                    if (op == 'm') vcore::data::multiply(x, 1, rows, c.factor, x);
                    else vcore::data::divide(x, 1, rows, c.factor, x);
                }
            }
        });
        // a level key that forward filling leaves unchanged is held by its raw key's tables
        struct Check {
            Feed* f;
            int v;
        };
        std::vector<Check> checks;
        for (auto& fp : feeds)
            for (size_t v = 0; v < fp->map.values.size(); ++v)
                if (fp->map.values[v].kind == Value::ffill && fp->members[v] > 0 && !fp->columns.empty())
                    checks.push_back({fp.get(), static_cast<int>(v)});
        vt::parallel_for(static_cast<std::ptrdiff_t>(checks.size()), [&](std::ptrdiff_t i) {
            Check& ch = checks[static_cast<size_t>(i)];
            const int src = ch.f->map.values[ch.v].src;
            bool keeps = true;
            for (size_t col = 0; keeps && col < ch.f->columns.size(); ++col)
                keeps = fill_keeps(column(*ch.f, src, static_cast<int>(col)), rows);
            ch.f->joins_src[ch.v] = keeps;
        });
    }
    for (auto& fp : feeds) {  // storage of the computed values
        Feed& f = *fp;
        const int64_t cols = static_cast<int64_t>(f.columns.size());
        if (cols == 0) continue;
        for (size_t v = 0; v < f.map.values.size(); ++v) {
            const Value& val = f.map.values[v];
            Storage& s = f.store[v];
            if (val.kind == Value::raw || f.members[v] == 0 || (val.kind == Value::ffill && f.joins_src[v])) continue;
            if (f.members[v] >= 2) s.cow = arena.create(static_cast<size_t>(rows * cols) * sizeof(double));
            if (s.cow) s.data = s.cow->data();
            else {
                s.arr = vx::new_f64_matrix(rows, cols);
                s.data = s.arr.mutable_data();
            }
            s.used = true;
        }
    }
    {
        py::gil_scoped_release release;
        vt::parallel_for(static_cast<std::ptrdiff_t>(direct.size()), [&](std::ptrdiff_t i) {
            Contribution& c = *direct[static_cast<size_t>(i)];
            Feed& f = *c.feed;
            for (size_t v = 0; v < f.map.values.size(); ++v) {
                const Value& val = f.map.values[v];
                if (!f.store[v].used || val.kind == Value::raw) continue;
                const double* x = column(f, val.src, c.col);
                double* out = column(f, static_cast<int>(v), c.col);
                switch (val.kind) {
                    case Value::ffill: vcore::data::forward_fill(x, 1, rows, out); break;
                    case Value::hours_filled: vcore::data::funding_hours(x, 1, grid.data(), rows, true, out); break;
                    case Value::hours: vcore::data::funding_hours(x, 1, grid.data(), rows, false, out); break;
                    case Value::cumsum: vcore::data::running_sum(x, 1, rows, out); break;
                    default: break;
                }
            }
        });
    }
    put_general(true);

    // ---- tables joined as the general way joins them, for keys that are not their planned columns
    std::vector<py::object> joined(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        KeyOut& k = keys[i];
        if (k.planned_ok) continue;
        std::vector<std::pair<py::object, py::object>> series;
        for (auto& [c, s] : k.parts) {
            if (s) {
                series.emplace_back(s, c->trade_symbol);
                continue;
            }
            Feed& f = *c->feed;
            const Value& val = f.map.values[k.value];
            const int v = (val.kind == Value::ffill && f.joins_src[k.value]) ? val.src : k.value;
            auto own = vx::new_f64_vector(rows);
            if (rows) std::memcpy(own.mutable_data(), column(f, v, c->col), static_cast<size_t>(rows) * sizeof(double));
            series.emplace_back(make_series(own, f.index, k.key), c->trade_symbol);
        }
        joined[i] = join_key_series(series, n_trade);
    }

    // ---- the tables: each storage's tables taken, then its writable mapping dropped
    std::vector<py::object> column_names(feeds.size());
    for (size_t fi = 0; fi < feeds.size(); ++fi) {
        py::list names;
        for (auto* c : feeds[fi]->columns) names.append(c->trade_symbol);
        column_names[fi] = names;
    }
    auto storage_of = [&](KeyOut& k) -> Storage& {
        Feed& f = *k.feed;
        const Value& val = f.map.values[k.value];
        return f.store[(val.kind == Value::ffill && f.joins_src[k.value]) ? val.src : k.value];
    };
    std::vector<std::pair<void*, size_t>> resident;
    std::unordered_map<Storage*, int> uses;
    for (auto& k : keys)
        if (k.planned_ok) ++uses[&storage_of(k)];
    for (size_t i = 0; i < keys.size(); ++i) {
        KeyOut& k = keys[i];
        if (!k.planned_ok) {
            features_map[k.key] = joined[i];
            continue;
        }
        Feed& f = *k.feed;
        const size_t fi = static_cast<size_t>(std::find_if(feeds.begin(), feeds.end(),
                                                           [&](auto& p) { return p.get() == &f; }) - feeds.begin());
        Storage& s = storage_of(k);
        auto values = table_values(s, rows, static_cast<int64_t>(f.columns.size()), resident);
        if (--uses[&s] == 0 && s.cow) s.cow->seal();
        py::object columns = pd.attr("Index")(column_names[fi], py::arg("name") = "symbol");
        features_map[k.key] = pd.attr("DataFrame")(values, py::arg("index") = f.index, py::arg("columns") = columns,
                                                   py::arg("copy") = false);
    }
    {
        // each block's first table (a raw key) mapped in whole, as reading it would: the day's
        // values are then counted once in the resident memory, as they are held once
        py::gil_scoped_release release;
        vt::parallel_for(static_cast<std::ptrdiff_t>(resident.size()), [&](std::ptrdiff_t i) {
            auto& [p, bytes] = resident[static_cast<size_t>(i)];
            CowBlock::populate(p, bytes);
        });
    }
    return true;
}

}  // namespace vx::data
