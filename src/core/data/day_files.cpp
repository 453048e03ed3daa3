#include "core/data/day_files.h"

#include "core/data/csv_table.h"
#include "core/data/series_ops.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

namespace vcore::data {

namespace {

// Writes the rows of a file into the day's places, checking each row's time
// against the grid; stops at the first thing it cannot place.
class PlaceSink : public RowSink {
public:
    explicit PlaceSink(const DayFiles& d) : d_(d) {}

    bool header(const std::vector<std::string>& names, int) override {
        const DayLayout& lay = *d_.layout;
        to_.assign(names.size(), nullptr);
        size_t found = 0;
        for (size_t c = 0; c < names.size(); ++c) {
            auto it = lay.index.find(names[c]);
            if (it != lay.index.end()) {
                to_[c] = d_.dst[static_cast<size_t>(it->second)];
                ++found;
                continue;
            }
            const std::string& nm = names[c];
            size_t dot = nm.rfind('.');
            if (nm.compare(dot == std::string::npos ? 0 : dot + 1, std::string::npos, lay.price_name) == 0)
                return false;
        }
        return found == lay.names.size();
    }

    bool row(int64_t ts, const double* values) override {
        if (r_ >= d_.n || ts != d_.grid[r_]) return false;
        for (size_t c = 0; c < to_.size(); ++c)
            if (to_[c]) to_[c][r_] = values[c];
        ++r_;
        return true;
    }

    int64_t rows() const { return r_; }

private:
    const DayFiles& d_;
    std::vector<double*> to_;
    int64_t r_ = 0;
};

enum class Got { table, failed, general };

// No descriptor or no memory left (as when the day's other reads hold them
// all at once) says nothing of the file: the general way reads it again later,
// one file at a time, and raises what it still meets.
Got read_one(const std::string& path, CsvStream& stream, ReadFailure& failure) {
    try {
        bool stopped = false;
        failure = read_zstd_text(path, [&](std::string_view p) { return stream.feed(p); }, stopped);
        if (failure.shortage()) return Got::general;
        if (failure.failed()) return Got::failed;
        if (stopped || !stream.finish()) return Got::general;
        return Got::table;
    } catch (const std::bad_alloc&) {
        return Got::general;
    }
}

}  // namespace

ReadFailure check_path_length(const std::string& column, const double* values, const int64_t* ts, int64_t n) {
    ReadFailure f;
    for (int64_t i = 0; i < n; ++i)
        if (values[i] < 0.0) {
            f.kind = ReadFailure::negative_path;
            f.detail = column;
            f.value = values[i];
            f.at = ts[i];
            break;
        }
    return f;
}

void read_day_files(DayFiles& d) {
    const int pc = d.layout->path_col;
    const std::string& time_name = d.layout->time_name;
    for (size_t i = 0; i < d.paths.size(); ++i) {
        ReadFailure failure;
        if (d.used >= 0) {  // a later source: fills the day table's missing cells on matching times
            // its rows checked against the grid as they come: a file claiming more is never kept
            // (a row off the grid sends the feed and symbol the general way, which records it)
            NumericTable later;
            DayGrid grid{d.grid[0], d.n > 1 ? d.grid[1] - d.grid[0] : 1, d.n};
            TableSink sink(later, d.n, &grid, true);
            CsvStream stream(time_name, sink);
            Got got = read_one(d.paths[i], stream, failure);
            if (got == Got::general) {
                d.general = true;
                return;
            }
            if (got == Got::table && pc >= 0)
                for (size_t c = 0; c < later.names.size(); ++c)
                    if (later.names[c] == d.layout->names[static_cast<size_t>(pc)]) {
                        failure = check_path_length(later.names[c], later.column(c), later.ts.data(), later.rows);
                        if (failure.failed()) got = Got::failed;
                    }
            if (got == Got::failed) {
                d.failures.emplace_back(static_cast<int>(i), failure);
                continue;
            }
            fill_missing_on_time(d.grid, d.n, d.layout->names, d.dst.data(), later);
            continue;
        }
        PlaceSink sink(d);
        CsvStream stream(time_name, sink);
        Got got = read_one(d.paths[i], stream, failure);
        if (got == Got::table && sink.rows() != d.n) got = Got::general;
        if (got == Got::table && pc >= 0) {
            failure = check_path_length(d.layout->names[static_cast<size_t>(pc)], d.dst[static_cast<size_t>(pc)],
                                        d.grid, d.n);
            if (failure.failed()) got = Got::failed;
        }
        if (got == Got::general) {
            d.general = true;
            return;
        }
        if (got == Got::failed) {
            d.failures.emplace_back(static_cast<int>(i), failure);
            continue;
        }
        d.used = static_cast<int>(i);
        if (!d.combined) break;
    }
    if (d.used < 0) {  // no source: the all-missing day table
        const double nan = std::nan("");
        for (double* p : d.dst) std::fill(p, p + d.n, nan);
    }
}

}  // namespace vcore::data
