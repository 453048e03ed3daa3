// Planning the direct way: the day's grid, every feed's per-feed map as
// process_raw_features would build it, and every feed and trade symbol's
// column and files. Nothing a caller can see happens here, so wherever
// planning fails or meets a form it does not plan for, the day goes the
// general way, which meets the failure where it belongs.
#include "ext/data/day_map.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace vx::data::day_map {

namespace {

bool has_any(const std::string& s, const char* chars) { return s.find_first_of(chars) != std::string::npos; }

// The part of a raw column name process_raw_features compares with the price
// column's name: after its last ".", or all of it.
std::string tail(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The day grid, as create_empty_dataframe makes it, and the record's day codes.
bool plan_grid(const DayInputs& in, py::handle pd, DayGrid& g) {
    py::object interval_obj = vx::constant("DUMP_TIME_INTERVAL");
    g.interval = vx::whole_arg(interval_obj, "DUMP_TIME_INTERVAL");
    if (g.interval < 1 || g.interval > 86400) return false;
    g.ts_name = text(vx::constant("INDEX_NAME"));
    g.interval_text = vx::key_text(interval_obj);
    g.n_days = in.dates.size();
    g.n = 86400 / g.interval;
    g.rows = g.n * static_cast<int64_t>(g.n_days);
    g.combined = truth(in.is_sources_combined);
    g.sources = py::module_::import("builtins").attr("list")(in.sources);

    g.ts.assign(static_cast<size_t>(g.rows), 0);
    for (size_t d = 0; d < g.n_days; ++d) {
        py::object date = in.dates[d];
        if (!PyUnicode_CheckExact(date.ptr())) return false;
        int64_t start = pd.attr("to_datetime")(date, py::arg("format") = "%Y%m%d").attr("value").cast<int64_t>();
        for (int64_t i = 0; i < g.n; ++i) g.ts[d * g.n + i] = start + (i + 1) * g.interval * 1000000000LL;
        g.day_texts.push_back(text(date));
        g.codes.push_back(py::make_tuple(0, 2, py::module_::import("builtins").attr("int")(date)));
    }
    return true;
}

// The registry's names a feed's keys are made of.
struct Sources {
    std::string price, move, funding;  // raw names, without the interval ending
    std::string suffix;                // the interval ending
};

// The raw keys, one raw value per distinct raw name; false where the feed
// cannot be identified by its price column or lacks the path length column
// the reader checks.
bool plan_raw_keys(Feed& f, const py::list& raw) {
    FeedMap& m = f.map;
    const std::string& em = f.em;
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
    return identified && col_of.count(f.path_name);
}

// The raw keys rescaled by the multiplier: the multiplied ones, then the divided ones.
bool plan_scaled_keys(Feed& f, const py::tuple& md, const std::string& suffix) {
    FeedMap& m = f.map;
    for (int pass = 0; pass < 2; ++pass) {
        for (auto x : py::reinterpret_borrow<py::object>(md[pass])) {
            std::string key = f.em + "." + text(x) + suffix;
            int v = m.get(key);
            if (v < 0 || m.values[v].kind != Value::raw) return false;
            Value scaled = m.values[v];
            scaled.ops += pass == 0 ? 'm' : 'd';
            m.set(key, m.add(scaled));
        }
    }
    return true;
}

// The raw value a key holds; -1 where it holds none.
int raw_of(const FeedMap& m, const std::string& key) {
    int v = m.get(key);
    return (v >= 0 && m.values[v].kind == Value::raw) ? v : -1;
}

// The current-bar keys, then the level keys.
bool plan_bar_and_level_keys(Feed& f, const py::list& interval, const py::list& non_interval, const Sources& s) {
    FeedMap& m = f.map;
    const std::string& em = f.em;
    for (auto x : interval) {
        int v = raw_of(m, em + "." + text(x) + s.suffix);
        if (v < 0) return false;
        m.set(em + ".c" + text(x) + s.suffix, v);
    }
    for (auto x : non_interval) {
        std::string name = text(x);
        Value d;
        if (name == "price") d = Value{Value::ffill, -1, "", raw_of(m, em + "." + s.price + s.suffix)};
        else if (name == "funding_time") d = Value{Value::hours_filled, -1, "", raw_of(m, em + "." + s.funding + s.suffix)};
        else d = Value{Value::ffill, -1, "", raw_of(m, em + "." + name + s.suffix)};
        if (d.src < 0) return false;
        m.set(em + "." + name, m.add(d));
    }
    return true;
}

bool plan_basic_keys(Feed& f, const py::list& basic, const Sources& s) {
    FeedMap& m = f.map;
    const std::string& em = f.em;
    for (auto x : basic) {
        std::string name = text(x);
        int v;
        if (name == "price") v = raw_of(m, em + "." + s.price + s.suffix);
        else if (name == "move") {
            int src = raw_of(m, em + "." + s.move + s.suffix);
            v = src < 0 ? -1 : m.add(Value{Value::cumsum, -1, "", src});
        } else if (name == "funding_time") {
            int src = raw_of(m, em + "." + s.funding + s.suffix);
            v = src < 0 ? -1 : m.add(Value{Value::hours, -1, "", src});
        } else {
            v = raw_of(m, em + "." + name + s.suffix);
        }
        if (v < 0) return false;
        m.set(name, v);
    }
    return true;
}

// Which raw value each raw column is read into: exactly one, the one the
// keys hold (a column no key holds is still read, into a value of its own).
bool plan_reads(Feed& f) {
    FeedMap& m = f.map;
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

// Plans one feed's per-feed map as process_raw_features builds it; false
// where that would fail or where its values are not of the planned forms.
bool plan_feed(Feed& f, py::handle constants, const std::string& suffix) {
    Sources s;
    s.price = text(constants.attr("PRICE_SOURCE"));
    s.move = text(constants.attr("MOVE_SOURCE"));
    s.funding = text(constants.attr("FUNDING_TIME_SOURCE"));
    s.suffix = suffix;
    py::list raw = constants.attr("get_raw_features")(f.market);
    py::tuple md = constants.attr("get_multiplied_and_divided_features")(f.market);
    py::list interval = constants.attr("get_interval_features")(f.market);
    py::list non_interval = constants.attr("get_non_interval_features")(f.market);
    py::list basic = constants.attr("get_basic_features")(f.is_trade);
    if (py::len(md) != 2) return false;
    f.price_name = s.price + suffix;
    f.path_name = s.move + suffix;
    return plan_raw_keys(f, raw) && plan_scaled_keys(f, md, suffix) &&
           plan_bar_and_level_keys(f, interval, non_interval, s) && plan_basic_keys(f, basic, s) && plan_reads(f);
}

// A feed's names, as its keys and files need them; false where they are no plain names.
bool name_feed(Feed& f, py::handle feed_obj) {
    f.exchange = feed_obj["exchange"];
    f.market = feed_obj["market"];
    f.is_trade = feed_obj["is_trade"];
    if (!PyUnicode_CheckExact(f.exchange.ptr()) || !PyUnicode_CheckExact(f.market.ptr())) return false;
    f.exchange_s = text(f.exchange);
    f.market_s = text(f.market);
    if (f.exchange_s.empty() || f.market_s.empty() || has_any(f.exchange_s, "_.") ||
        has_any(f.market_s, "_.") || f.exchange_s.find('\0') != std::string::npos ||
        f.market_s.find('\0') != std::string::npos)
        return false;
    f.em = f.exchange_s + "_" + f.market_s;
    return true;
}

bool plan_feeds(const DayInputs& in, py::handle constants, DayPlan& plan) {
    const std::string suffix = "_" + plan.grid.interval_text + "s";
    for (auto feed_obj : in.feeds) {
        auto f = std::make_unique<Feed>();
        if (!name_feed(*f, feed_obj) || !plan_feed(*f, constants, suffix)) return false;
        for (auto& [key, v] : f->map.keys)
            if (!plan.key_feed.emplace(key, f.get()).second) return false;  // two feeds' keys meet
        plan.feeds.push_back(std::move(f));
    }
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

// The columns the reader places: the feed's raw names under the symbol.
void plan_layout(Contribution& c, const std::string& sym, const std::string& ts_name) {
    const Feed& f = *c.feed;
    DayLayout& lay = c.layout;
    lay.time_name = ts_name;
    lay.price_name = f.price_name;
    for (auto& r : f.raw_names) {
        if (r == f.path_name) lay.path_col = static_cast<int>(lay.names.size());
        lay.index.emplace(f.em + "_" + sym + "." + r, static_cast<int>(lay.names.size()));
        lay.names.push_back(f.em + "_" + sym + "." + r);
    }
}

// A contribution's files, one per source and day, where the reader can name
// and place them; otherwise it stays with the general way.
void plan_files(Contribution& c, const DayGrid& g, const std::string& folder, const std::string& sub) {
    const Feed& f = *c.feed;
    bool direct = PyUnicode_CheckExact(c.symbol.ptr());
    std::string sym = direct ? text(c.symbol) : std::string();
    direct = direct && is_plain_symbol(sym);
    std::vector<std::string> source_texts;
    if (direct) {
        try {
            for (auto s : g.sources) source_texts.push_back(text(s));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            direct = false;  // read_raw_features meets the same failure
        }
    }
    for (auto& s : source_texts) direct = direct && s.find('\0') == std::string::npos;
    direct = direct && folder.find('\0') == std::string::npos;
    if (!direct) return;
    c.direct = true;
    plan_layout(c, sym, g.ts_name);
    const std::string stem = f.exchange_s + "_" + f.market_s + "_" + sym + "_";
    c.days.resize(g.n_days);
    for (size_t d = 0; d < g.n_days; ++d) {
        DayFiles& df = c.days[d];
        df.layout = &c.layout;
        df.combined = g.combined;
        df.grid = g.ts.data() + d * g.n;
        df.n = g.n;
        for (auto& s : source_texts)
            df.paths.push_back(folder + s + sub + g.day_texts[d] + "/" + stem + g.day_texts[d] + ".csv.zst");
    }
}

// Every feed and trade symbol: its column, where get_symbol will give it one, and its files.
void plan_contributions(const DayInputs& in, DayPlan& plan) {
    const std::string folder = text(in.data_dir) + "/";
    for (auto& fp : plan.feeds) {
        Feed& f = *fp;
        const bool is_trade = truth(f.is_trade);
        const std::string sub = "/" + text(f.exchange.attr("lower")()) + "/" + text(f.market.attr("lower")()) +
                                "_rkvd/" + plan.grid.interval_text + "s/";
        for (size_t t = 0; t < plan.n_trade; ++t) {
            auto c = std::make_unique<Contribution>();
            c->feed = &f;
            c->trade_symbol = in.trade_symbols[t];
            if (predict(*c, in.symbol_names_map, is_trade) && !c->skip) {
                c->col = static_cast<int>(f.columns.size());
                f.columns.push_back(c.get());
                plan_files(*c, plan.grid, folder, sub);
            }
            plan.contributions.push_back(std::move(c));
        }
    }
}

}  // namespace

bool plan_day(const DayInputs& in, DayPlan& plan) {
    plan.n_trade = in.trade_symbols.size();
    py::object constants = vx::unit("_tools", "Constants");
    if (!plan_grid(in, plan.pd, plan.grid) || !plan_feeds(in, constants, plan)) return false;
    plan_contributions(in, plan);
    return true;
}

}  // namespace vx::data::day_map
