// Publishing the day's tables into the map, in key order: each key built
// from its planned columns gets a table over its value's storage (a private
// copy-on-write view where the storage is shared); any other key is joined
// from its series as the general way joins it.
#include "ext/data/day_map.h"

#include "core/threads/pool.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::data::day_map {

namespace {

namespace vt = vx::core::threads;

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

// The value whose tables hold a key's: a level that forward filling leaves
// unchanged is held by its raw value's.
int held_by(const Feed& f, int value) {
    const Value& val = f.map.values[value];
    return (val.kind == Value::ffill && f.joins_src[value]) ? val.src : value;
}

// The tables of the keys that are not their planned columns, joined from
// their series as the general way joins them (null for the others).
std::vector<py::object> join_unplanned(const DayPlan& plan, const std::vector<DayKey>& keys) {
    const int64_t rows = plan.grid.rows;
    std::vector<py::object> joined(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const DayKey& k = keys[i];
        if (k.planned_ok) continue;
        std::vector<std::pair<py::object, py::object>> series;
        for (auto& [c, s] : k.parts) {
            if (s) {
                series.emplace_back(s, c->trade_symbol);
                continue;
            }
            Feed& f = *c->feed;
            const int v = held_by(f, k.value);
            auto own = vx::new_f64_vector(rows);
            if (rows) std::memcpy(own.mutable_data(), column(f, v, c->col, rows), static_cast<size_t>(rows) * sizeof(double));
            series.emplace_back(make_series(own, f.index, k.key), c->trade_symbol);
        }
        joined[i] = join_key_series(series, plan.n_trade);
    }
    return joined;
}

// Each block's first table (a raw key) mapped in whole, as reading it would:
// the day's values are then counted once in the resident memory, as they are
// held once.
void map_resident(std::vector<std::pair<void*, size_t>>& resident) {
    py::gil_scoped_release release;
    vt::parallel_for(static_cast<std::ptrdiff_t>(resident.size()), [&](std::ptrdiff_t i) {
        auto& [p, bytes] = resident[static_cast<size_t>(i)];
        CowBlock::populate(p, bytes);
    });
}

}  // namespace

void publish_tables(DayPlan& plan, std::vector<DayKey>& keys, py::dict& features_map) {
    std::vector<py::object> joined = join_unplanned(plan, keys);
    std::vector<py::object> column_names(plan.feeds.size());
    for (size_t fi = 0; fi < plan.feeds.size(); ++fi) {
        py::list names;
        for (auto* c : plan.feeds[fi]->columns) names.append(c->trade_symbol);
        column_names[fi] = names;
    }
    // a shared block's writable mapping is dropped once its last table is taken
    std::vector<std::pair<void*, size_t>> resident;
    std::unordered_map<Storage*, int> uses;
    for (auto& k : keys)
        if (k.planned_ok) ++uses[&k.feed->store[held_by(*k.feed, k.value)]];
    for (size_t i = 0; i < keys.size(); ++i) {
        DayKey& k = keys[i];
        if (!k.planned_ok) {
            features_map[k.key] = joined[i];
            continue;
        }
        Feed& f = *k.feed;
        const size_t fi = static_cast<size_t>(std::find_if(plan.feeds.begin(), plan.feeds.end(),
                                                           [&](auto& p) { return p.get() == &f; }) - plan.feeds.begin());
        Storage& s = f.store[held_by(f, k.value)];
        auto values = table_values(s, plan.grid.rows, static_cast<int64_t>(f.columns.size()), resident);
        if (--uses[&s] == 0 && s.cow) s.cow->seal();
        py::object columns = plan.pd.attr("Index")(column_names[fi], py::arg("name") = "symbol");
        features_map[k.key] = plan.pd.attr("DataFrame")(values, py::arg("index") = f.index,
                                                        py::arg("columns") = columns, py::arg("copy") = false);
    }
    map_resident(resident);
}

}  // namespace vx::data::day_map
