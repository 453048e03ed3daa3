// A fast reader for the numeric comma-separated day files: one header line,
// an integer time column and float value columns. Header names may be quoted
// (as the general CSV reader reads them), so a quoted header is read, and
// bounded, as the same header written plainly. Anything else it does not fully
// understand (quotes in a row, ragged rows, text values, duplicate names) is
// reported as "not handled" so that the caller can use a general CSV reader
// instead.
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

// What a day file may hold, whichever reader reads it. Each bound sits far
// above what a recording writes and keeps what is held bounded by the file's
// own text, whatever the file claims: the header is held as text, so its bytes
// are bounded; a field's bytes are bounded above the longest decimal text of a
// double (the exact expansion of the smallest subnormal, about 1,100
// characters). The rows kept are paid for by their text (each value takes at
// least one byte, its separator), so neither the columns nor the rows need a
// count of their own. What the text does not pay for is a table placed on the
// day's grid, where the rows its file left out read as empty rows: that table
// (its columns, the time column counted, times the day's rows) may hold
// kGridValuesFree values, or as many as the bytes of the file's header and
// rows, whichever is more. A file of every row of the day always fits (10,000
// columns of a 10-second day: 86,410,000 values over at least as many bytes).
constexpr size_t kMaxHeaderBytes = size_t(1) << 20;         // bytes of the header line
constexpr size_t kMaxFieldBytes = 4096;                     // bytes of one field of a row (quotes included)
constexpr double kGridValuesFree = double(int64_t(1) << 26);  // values of a day table on the grid, unpaid

// Whether a table of `columns` columns (the time column counted) placed on a
// grid of `grid_rows` rows stays within what `text_bytes` bytes of header and
// rows pay for.
inline bool fits_on_grid(size_t columns, int64_t grid_rows, double text_bytes) {
    const double values = static_cast<double>(columns) * static_cast<double>(grid_rows);
    return values <= kGridValuesFree || values <= text_bytes;
}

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
    // Bytes of the header and rows parsed, line breaks included (blank lines, skipped, are not counted).
    double text_bytes() const { return static_cast<double>(text_bytes_); }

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
    uint64_t text_bytes_ = 0;
};

// The text of a file for the general CSV reader, gathered piece by piece and
// split into records as that reader splits them: fields separated by ",",
// a field opening with '"' quoted up to its closing quote ('""' inside stands
// for one quote; commas and line breaks are part of it), records ended by
// "\n", "\r\n" or a bare "\r", and lines holding nothing but spaces and tabs
// skipped (and not kept). The gathering stops at the first thing no day file
// holds, so what is kept never follows what the file claims: a header beyond
// kMaxHeaderBytes, a row beyond `max_rows` (negative: no bound), a row whose
// field count differs from the header's, or a field of a row beyond
// kMaxFieldBytes. The kept text is the header and the rows (blank lines
// dropped): its size is what fits_on_grid weighs. A text the
// reader itself refuses (one ending inside a quoted field, one without a
// header) is kept as it is, for it to say so.
class GeneralText {
public:
    enum class Status { ok, wide_header, too_many_rows, ragged_row, long_field };

    explicit GeneralText(int64_t max_rows) : max_rows_(max_rows) {}
    // Splits and keeps a piece of the text; false once the gathering stopped.
    bool feed(std::string_view piece);
    // The text has ended; false when the gathering stopped.
    bool finish();

    Status status() const { return status_; }
    int64_t row() const { return row_; }          // the row that stopped it (from 0, blank lines not counted)
    size_t fields() const { return ragged_fields_; }  // ragged_row: that row's fields (0: more than the header's)
    size_t header_fields() const { return header_fields_; }
    int64_t rows() const { return rows_; }       // rows ended (a text that stopped: so far)
    std::string& text() { return text_; }         // the kept text

private:
    enum class State { start_record, whitespace_line, start_field, in_field, in_quotes, quote_in_quotes,
                       crlf, blank_crlf };
    enum Step { keep, drop, halt };
    Step step(char c);
    Step record_char(char c);
    bool grow_field();
    bool end_field();
    bool end_record();
    bool stop(Status s) {
        status_ = s;
        return false;
    }

    int64_t max_rows_;
    Status status_ = Status::ok;
    State state_ = State::start_record;
    bool header_done_ = false;
    size_t bom_ = 0;               // bytes of a leading byte-order mark met so far
    bool bom_checked_ = false;
    size_t header_fields_ = 0;
    size_t header_bytes_ = 0;
    size_t fields_ = 0;            // fields ended in the current record
    size_t field_bytes_ = 0;       // bytes of the current field
    int64_t rows_ = 0;             // rows ended
    int64_t row_ = -1;
    size_t ragged_fields_ = 0;
    std::string pending_;          // the spaces and tabs opening a line not yet known to be blank
    size_t pending_bytes_ = 0;
    std::string text_;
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
