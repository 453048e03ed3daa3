// One day of one feed and symbol read straight into the day's per-key tables:
// its sources' files are tried in order, and the values of the day table land
// in their places (each expected column's n rows of that day). Anything this
// reader does not place exactly as the general reader would (a text outside
// the numeric form, a time column off the day's grid, missing columns) is
// reported as `general`, and the caller reads the feed and symbol the general
// way instead. No Python; safe to run for many days at once.
#pragma once

#include "core/data/zstd_text.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vcore::data {

// What the files of a feed and symbol must hold to be placed directly.
struct DayLayout {
    std::string time_name;                        // the time column's header name
    std::vector<std::string> names;               // the value columns placed, as the header names them
    std::unordered_map<std::string, int> index;   // name -> position in `names`
    int path_col = -1;                            // the mid's path length column (never negative), or -1
    std::string price_name;                       // the price column's raw name: a further column
                                                  // whose name ends in it (after its last ".", or
                                                  // all of it) would change how the feed is told
};

struct DayFiles {
    // in
    const DayLayout* layout = nullptr;
    std::vector<std::string> paths;  // one per source, in order
    bool combined = false;           // later sources fill the missing cells of the first one read
    const int64_t* grid = nullptr;   // the day's time grid, n rows
    int64_t n = 0;
    std::vector<double*> dst;        // per layout name: where its n values of the day go
    // out
    std::vector<std::pair<int, ReadFailure>> failures;  // (source position, failure), in order
    int used = -1;                   // the source whose table is the day table; -1: none (all missing)
    bool general = false;
};

// A read that runs out of descriptors or memory is `general` too (the general
// way reads again, one file at a time); std::bad_alloc where memory runs out
// between reads.
void read_day_files(DayFiles& d);

// A path length below 0 in a column (a recording fault): the failure naming
// the column, the value and its time; none when every value is at least 0.
ReadFailure check_path_length(const std::string& column, const double* values, const int64_t* ts, int64_t n);

}  // namespace vcore::data
