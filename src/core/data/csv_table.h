// A fast reader for the numeric comma-separated day files: one header line,
// an integer time column and float value columns. Anything it does not fully
// understand (quoting, ragged rows, text values, duplicate names) is reported
// as "not handled" so that the caller can use a general CSV reader instead.
//
// The text arrives in pieces (as it is decompressed) and every complete line
// is parsed as soon as it is there, so no more than one line of text is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcore::data {

struct NumericTable {
    std::vector<std::string> names;         // value columns, in file order (time column excluded)
    int time_pos = -1;                      // position of the time column in the header
    std::vector<int64_t> ts;                // the time column
    std::vector<std::vector<double>> cols;  // one vector per value column, each `rows` long
    int64_t rows = 0;

    const double* column(size_t c) const { return cols[c].data(); }
    double* column(size_t c) { return cols[c].data(); }
};

// Where the parsed lines go. header() gets the value column names (time
// column excluded) and the time column's position in the header; row() gets a
// line's time and its values in the order of those names. Either may return
// false to stop the reading (the parser then reports `stopped`).
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual bool header(const std::vector<std::string>& names, int time_pos) = 0;
    virtual bool row(int64_t ts, const double* values) = 0;
};

enum class CsvStatus { ok, not_handled, stopped };

// Parses a numeric CSV text given in pieces. Lines end in "\n" or "\r\n";
// blank lines are skipped; the last line may lack its line break.
class CsvStream {
public:
    CsvStream(std::string time_name, RowSink& sink) : time_name_(std::move(time_name)), sink_(sink) {}
    // Parses the complete lines of the text so far; false once parsing stopped.
    bool feed(std::string_view piece);
    // The text has ended: parses its last line. False when parsing stopped.
    bool finish();
    CsvStatus status() const { return status_; }

private:
    bool line(std::string_view l);
    bool header_line(std::string_view l);
    bool stop(CsvStatus s) {
        status_ = s;
        return false;
    }

    std::string time_name_;
    RowSink& sink_;
    CsvStatus status_ = CsvStatus::ok;
    bool started_ = false;
    bool have_header_ = false;
    std::string carry_;  // a line begun in an earlier piece
    size_t nf_ = 0;      // fields per line
    int time_pos_ = -1;
    std::vector<double> row_;
};

// The times a day table may hold: the day's grid points first, first + step,
// ..., n of them, each at most once and in time order.
struct DayGrid {
    int64_t first = 0, step = 0, n = 0;
    int64_t last() const { return first + (n - 1) * step; }
    bool holds(int64_t ts) const { return ts >= first && ts <= last() && (ts - first) % step == 0; }
};

// Collects the rows into a NumericTable. `rows_hint` rows are reserved up
// front (a size of our own choosing, such as the day's grid, never one read
// from the input); the table grows beyond it as rows arrive.
// With a `grid`, the reading stops at the first row off it, so no more rows
// are ever kept than the day has: rows must follow in time order, or, with
// `repeats_skipped` (a table that only fills another one by time), may come
// in any order, a time met again being skipped (its first row stands).
class TableSink : public RowSink {
public:
    TableSink(NumericTable& out, int64_t rows_hint, const DayGrid* grid = nullptr, bool repeats_skipped = false)
        : out_(out), hint_(rows_hint), grid_(grid), repeats_skipped_(repeats_skipped) {}
    bool header(const std::vector<std::string>& names, int time_pos) override;
    bool row(int64_t ts, const double* values) override;
    // The row (counted from 0 in the file) that stopped the reading and its time; -1: none.
    int64_t off_row() const { return off_row_; }
    int64_t off_ts() const { return off_ts_; }

private:
    NumericTable& out_;
    int64_t hint_;
    const DayGrid* grid_;
    bool repeats_skipped_;
    std::vector<char> seen_;  // per grid point, with repeats_skipped
    int64_t read_ = 0;        // rows met, kept or not
    int64_t off_row_ = -1, off_ts_ = 0;
};

// Parses a whole text into `out`. Returns false (leaving `out` unspecified)
// when the text is outside the simple form: the caller then reads it another
// way. `time_name` is the header name of the integer time column, which must exist.
bool parse_numeric_csv(std::string_view text, const std::string& time_name, NumericTable& out);

}  // namespace vcore::data
