// Filling the day's tables: the keys in order of first appearance and which
// of them are built from their planned columns; the general way's series
// written into those columns; the raw columns read directly rescaled; and
// the level and basic keys derived column by column.
#include "ext/data/day_map.h"

#include "core/data/series_ops.h"
#include "core/threads/pool.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace vx::data::day_map {

namespace {

namespace vt = vx::core::threads;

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

// Whether every part of a key is its planned column, in order, and every
// planned column has its part.
bool is_planned(const DayKey& k, const DayGrid& g) {
    if (!k.feed) return false;
    int expect = 0;
    for (auto& [c, series] : k.parts) {
        bool ok = c->feed == k.feed && c->col == expect++;
        if (ok && series) ok = PyUnicode_CheckExact(k.key.ptr()) && fits(series, *k.feed, g.ts, g.ts_name);
        if (!ok) return false;
    }
    return expect == static_cast<int>(k.feed->columns.size());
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

// The general way's series into their columns (rescaled there already); a
// value held by several keys is written by the first and must be equal for
// the others. A key whose series do not fit is joined as the general way
// joins it instead.
void put_general(std::vector<DayKey>& keys, int64_t rows, bool derived_pass) {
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
            double* dst = column(f, v, c->col, rows);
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
}

// The raw columns read directly, rescaled by their contribution's multiplier.
void rescale(const std::vector<Contribution*>& direct, int64_t rows) {
    vt::parallel_for(static_cast<std::ptrdiff_t>(direct.size()), [&](std::ptrdiff_t i) {
        Contribution& c = *direct[static_cast<size_t>(i)];
        Feed& f = *c.feed;
        for (int v : f.raw_value) {
            double* x = column(f, v, c.col, rows);
            for (char op : f.map.values[v].ops) {
                if (op == 'm') vcore::data::multiply(x, 1, rows, c.factor, x);
                else vcore::data::divide(x, 1, rows, c.factor, x);
            }
        }
    });
}

// A level key that forward filling leaves unchanged is held by its raw key's
// tables: one table fewer to hold, and copy-on-write keeps them apart.
void find_unfilled_levels(DayPlan& plan) {
    struct Check {
        Feed* f;
        int v;
    };
    std::vector<Check> checks;
    for (auto& fp : plan.feeds)
        for (size_t v = 0; v < fp->map.values.size(); ++v)
            if (fp->map.values[v].kind == Value::ffill && fp->members[v] > 0 && !fp->columns.empty())
                checks.push_back({fp.get(), static_cast<int>(v)});
    const int64_t rows = plan.grid.rows;
    vt::parallel_for(static_cast<std::ptrdiff_t>(checks.size()), [&](std::ptrdiff_t i) {
        Check& ch = checks[static_cast<size_t>(i)];
        const int src = ch.f->map.values[ch.v].src;
        bool keeps = true;
        for (size_t col = 0; keeps && col < ch.f->columns.size(); ++col)
            keeps = fill_keeps(column(*ch.f, src, static_cast<int>(col), rows), rows);
        ch.f->joins_src[ch.v] = keeps;
    });
}

// Tables of the values computed from a raw value (those held by no key, and
// the levels held by their raw key's tables, need none).
void allocate_derived(Feed& f, int64_t rows, vcore::data::CowArena& arena) {
    const int64_t cols = static_cast<int64_t>(f.columns.size());
    if (cols == 0) return;
    for (size_t v = 0; v < f.map.values.size(); ++v) {
        const Value& val = f.map.values[v];
        if (val.kind == Value::raw || f.members[v] == 0 || (val.kind == Value::ffill && f.joins_src[v])) continue;
        allocate(arena, f.store[v], rows, cols, f.members[v] >= 2);
    }
}

// The computed values of the columns read directly.
void derive(const std::vector<Contribution*>& direct, const DayGrid& g) {
    const int64_t rows = g.rows;
    vt::parallel_for(static_cast<std::ptrdiff_t>(direct.size()), [&](std::ptrdiff_t i) {
        Contribution& c = *direct[static_cast<size_t>(i)];
        Feed& f = *c.feed;
        for (size_t v = 0; v < f.map.values.size(); ++v) {
            const Value& val = f.map.values[v];
            if (!f.store[v].used || val.kind == Value::raw) continue;
            const double* x = column(f, val.src, c.col, rows);
            double* out = column(f, static_cast<int>(v), c.col, rows);
            switch (val.kind) {
                case Value::ffill: vcore::data::forward_fill(x, 1, rows, out); break;
                case Value::hours_filled: vcore::data::funding_hours(x, 1, g.ts.data(), rows, true, out); break;
                case Value::hours: vcore::data::funding_hours(x, 1, g.ts.data(), rows, false, out); break;
                case Value::cumsum: vcore::data::running_sum(x, 1, rows, out); break;
                default: break;
            }
        }
    });
}

}  // namespace

std::vector<DayKey> collect_keys(const DayPlan& plan) {
    std::vector<DayKey> keys;
    std::unordered_map<std::string, size_t> key_at;
    auto key_out = [&](const std::string& key, py::handle key_obj) -> DayKey& {
        auto it = key_at.find(key);
        if (it != key_at.end()) return keys[it->second];
        key_at.emplace(key, keys.size());
        DayKey k;
        k.key = py::reinterpret_borrow<py::object>(key_obj);
        auto kf = plan.key_feed.find(key);
        if (kf != plan.key_feed.end()) {
            k.feed = kf->second;
            k.value = k.feed->map.get(key);
        }
        keys.push_back(std::move(k));
        return keys.back();
    };
    for (auto& cp : plan.contributions) {
        Contribution& c = *cp;
        if (!c.taken) continue;
        if (c.done_direct) {
            for (auto& [key, v] : c.feed->map.keys) key_out(key, py::str(key)).parts.emplace_back(&c, py::object());
        } else {
            for (auto& [key_obj, series] : c.items) key_out(text(key_obj), key_obj).parts.emplace_back(&c, series);
        }
    }
    for (auto& k : keys) k.planned_ok = is_planned(k, plan.grid);
    return keys;
}

void fill_values(DayPlan& plan, std::vector<DayKey>& keys) {
    const int64_t rows = plan.grid.rows;
    put_general(keys, rows, false);
    std::vector<Contribution*> direct;
    for (auto& c : plan.contributions)
        if (c->done_direct) direct.push_back(c.get());
    {
        py::gil_scoped_release release;
        rescale(direct, rows);
        find_unfilled_levels(plan);
    }
    for (auto& fp : plan.feeds) allocate_derived(*fp, rows, plan.arena);
    {
        py::gil_scoped_release release;
        derive(direct, plan.grid);
    }
    put_general(keys, rows, true);
}

}  // namespace vx::data::day_map
