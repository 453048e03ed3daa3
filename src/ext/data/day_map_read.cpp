// Reading the day the direct way: every file of the day at once on the core's
// threads, straight into the raw values' tables; then, in the order of the
// general way, get_symbol for every feed and trade symbol, with the record's
// entries of the files read directly, or the general way's read where
// get_symbol's answer or the files were not what the plan expected.
#include "ext/data/day_map.h"

#include "core/threads/pool.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vx::data::day_map {

namespace vt = vx::core::threads;

void allocate(vcore::data::CowArena& arena, Storage& s, int64_t rows, int64_t cols, bool shared) {
    if (shared) s.cow = arena.create(static_cast<size_t>(rows * cols) * sizeof(double));
    if (s.cow) s.data = s.cow->data();
    else {
        s.arr = vx::new_f64_matrix(rows, cols);
        s.data = s.arr.mutable_data();
    }
    s.used = true;
}

namespace {

// A feed's time index and the tables its files are read into, with every
// file's destination in them.
void place_raw_values(Feed& f, DayPlan& plan) {
    const DayGrid& g = plan.grid;
    const int64_t rows = g.rows;
    f.index = plan.pd.attr("Index")(py::array_t<int64_t>(static_cast<py::ssize_t>(rows), g.ts.data()),
                                    py::arg("name") = g.ts_name);
    const int64_t cols = static_cast<int64_t>(f.columns.size());
    if (cols == 0) return;
    std::vector<char> shared(f.map.values.size(), 0);
    for (size_t v = 0; v < f.map.values.size(); ++v) {
        const Value& val = f.map.values[v];
        if (f.members[v] >= 2) shared[v] = 1;
        if (val.kind == Value::ffill && f.members[v] > 0) shared[val.src] = 1;  // may hold the level too
    }
    for (int v : f.raw_value) allocate(plan.arena, f.store[v], rows, cols, shared[v]);
    for (auto* c : f.columns)
        for (auto& df : c->days)
            for (int v : f.raw_value) df.dst.push_back(f.store[v].data + c->col * rows + (df.grid - g.ts.data()));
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

// The record's entries of a contribution read directly, as read_raw_features makes them.
void record_reads(const DayGrid& g, const Contribution& c, py::handle symbol, py::handle data_issues) {
    const Feed& f = *c.feed;
    for (size_t d = 0; d < g.n_days; ++d) {
        const DayFiles& df = c.days[d];
        std::vector<std::string> messages;
        if (!g.combined && df.used > 0) {
            py::list tried = g.sources[py::slice(0, df.used, 1)];
            std::vector<std::pair<std::string, std::string>> causes;
            for (auto& [i, failure] : df.failures)
                causes.emplace_back(text(g.sources[i]), read_failure_message(failure, df.paths[static_cast<size_t>(i)]));
            messages.push_back(alternative_warning(tried, f.exchange_s, f.market_s, g.day_texts[d],
                                                   text(g.sources[df.used]), causes));
        } else {
            for (auto& [i, failure] : df.failures)
                messages.push_back(read_failure_message(failure, df.paths[static_cast<size_t>(i)]));
        }
        for (auto& m : messages) append_issue(data_issues, symbol, g.codes[d], m);
    }
}

// The general way for one contribution, through the submodule: its per-feed map's items.
void read_general(const DayInputs& in, Contribution& c, py::handle symbol, py::handle multiplier,
                  py::object& data_issues) {
    Feed& f = *c.feed;
    py::tuple read = vx::unit("_data", "read_raw_features")(in.data_dir, in.sources, in.is_sources_combined,
                                                             f.exchange, f.market, symbol, in.dates,
                                                             data_issues);
    data_issues = read[1];
    py::object raw_features_map = read[0];
    if (!is_plain_symbol(text(symbol))) raw_features_map = rekeyed(raw_features_map, f.exchange, f.market, symbol);
    py::object per_feed = vx::unit("_data", "process_raw_features")(raw_features_map, f.is_trade, multiplier);
    for (auto item : per_feed.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        c.items.emplace_back(kv[0], kv[1]);
    }
}

}  // namespace

void read_files(DayPlan& plan) {
    for (auto& fp : plan.feeds) place_raw_values(*fp, plan);
    std::vector<DayFiles*> units;
    for (auto& c : plan.contributions)
        if (c->direct)
            for (auto& df : c->days) units.push_back(&df);
    std::vector<CowBlock*> blocks;
    for (auto& fp : plan.feeds)
        for (auto& s : fp->store)
            if (s.cow) blocks.push_back(s.cow.get());
    py::gil_scoped_release release;
    vt::parallel_for(static_cast<std::ptrdiff_t>(blocks.size()),
                     [&](std::ptrdiff_t i) { blocks[static_cast<size_t>(i)]->prefault(); });
    vt::parallel_for(static_cast<std::ptrdiff_t>(units.size()), [&](std::ptrdiff_t i) {
        DayFiles& df = *units[static_cast<size_t>(i)];
        try {
            vcore::data::read_day_files(df);
        } catch (const std::bad_alloc&) {  // memory ran out around the reads: read the general way, one at a time
            df.general = true;
        }
    });
}

void take_symbols(const DayInputs& in, DayPlan& plan, py::object& data_issues) {
    py::object get_symbol_fn = vx::unit("_data", "get_symbol");
    size_t ci = 0;
    for (auto& fp : plan.feeds) {
        Feed& f = *fp;
        for (size_t t = 0; t < plan.n_trade; ++t) {
            Contribution& c = *plan.contributions[ci++];
            py::tuple got = get_symbol_fn(c.trade_symbol, f.is_trade, in.symbol_names_map, data_issues);
            py::object symbol = got[0];
            data_issues = got[2];
            if (!truth(symbol)) continue;
            c.taken = true;
            bool direct = c.direct && as_predicted(c, symbol, got[1]);
            for (auto& df : c.days) direct = direct && !df.general;
            if (direct) {
                c.done_direct = true;
                record_reads(plan.grid, c, symbol, data_issues);
            } else {
                read_general(in, c, symbol, got[1], data_issues);
            }
        }
    }
}

}  // namespace vx::data::day_map
