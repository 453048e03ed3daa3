// The direct way of the day assembly (day_map.cpp) as its steps, and the plan
// of the day they hand on: the grid of the loaded days, every feed with its
// per-feed map and its tables, and one contribution per feed and trade symbol.
// Each step fills in the part of the plan that the next one reads; the fields
// below are grouped by the step that fills them.
#pragma once

#include "ext/data/assembly.h"

#include "core/data/cow_block.h"
#include "core/data/day_files.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::data::day_map {

using vcore::data::CowBlock;
using vcore::data::DayFiles;
using vcore::data::DayLayout;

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
    // planned
    py::object exchange, market, is_trade;
    std::string exchange_s, market_s, em;
    std::vector<std::string> raw_names;  // the market's raw names (with the interval ending), in order
    std::string price_name;               // price source + interval ending
    std::string path_name;                // move source + interval ending: a path length
    FeedMap map;
    std::vector<int> raw_value;           // per raw column: the raw value the files are read into
    std::vector<int> members;             // per value: keys holding it
    std::vector<Contribution*> columns;   // planned columns, in order
    // the tables
    std::vector<char> joins_src;          // per ffill value: held by its raw value's tables
    std::vector<Storage> store;           // per value
    py::object index;                      // the feed's time index
};

struct Contribution {
    // planned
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
    // taken in the general way's order
    bool done_direct = false;
    bool taken = false;                                  // contributed (not skipped)
    std::vector<std::pair<py::object, py::object>> items;  // the general way's per-feed map
    // filled
    std::vector<char> written;                           // per value: its column written from items
};

// The rows of the loaded days, and what the record says of each day.
struct DayGrid {
    size_t n_days = 0;
    int64_t interval = 0;          // seconds per row
    int64_t n = 0;                 // rows per day
    int64_t rows = 0;              // rows of all the days
    std::string ts_name;
    std::string interval_text;     // the interval as raw names and folders write it
    bool combined = false;
    py::list sources;
    std::vector<int64_t> ts;       // the time index, as create_empty_dataframe makes it
    std::vector<std::string> day_texts;
    std::vector<py::tuple> codes;  // per day: the record's code for its files
};

struct DayPlan {
    py::object pd;  // looked up once, before anything else
    size_t n_trade = 0;
    DayGrid grid;
    std::vector<std::unique_ptr<Feed>> feeds;
    std::unordered_map<std::string, Feed*> key_feed;  // the feed planning a key
    std::vector<std::unique_ptr<Contribution>> contributions;  // feed by feed, trade symbols in order
    vcore::data::CowArena arena;  // the shared blocks' few files: a few descriptors for the day
};

// A key of the map, in order of first appearance.
struct DayKey {
    py::object key;
    Feed* feed = nullptr;    // the feed planning it (null: unplanned)
    int value = -1;
    bool planned_ok = true;  // every contribution is its planned column, in order
    std::vector<std::pair<Contribution*, py::object>> parts;  // (contribution, its series or null)
};

// The steps, in order. Planning calls nothing a caller can see and may throw
// a Python exception, which sends the day the general way; from reading on,
// the day is this way's, and failures reach the caller.
bool plan_day(const DayInputs& in, DayPlan& plan);
void read_files(DayPlan& plan);
void take_symbols(const DayInputs& in, DayPlan& plan, py::object& data_issues);
std::vector<DayKey> collect_keys(const DayPlan& plan);
void fill_values(DayPlan& plan, std::vector<DayKey>& keys);
void publish_tables(DayPlan& plan, std::vector<DayKey>& keys, py::dict& features_map);

inline std::string text(py::handle o) { return vx::str(o); }

// A value's tables, T x the feed's columns: one block shared copy-on-write
// where several tables start from it, otherwise an array of its own.
void allocate(vcore::data::CowArena& arena, Storage& s, int64_t rows, int64_t cols, bool shared);

inline double* column(Feed& f, int v, int col, int64_t rows) {
    return f.store[v].data + static_cast<int64_t>(col) * rows;
}

}  // namespace vx::data::day_map
