#include "core/data/csv_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

namespace vcore::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A line longer than this is left to the general reader, which reads it
// within its own bounds (a day file's lines are a few hundred bytes to some
// tens of kilobytes, a header at most kMaxHeaderBytes; the bound keeps what is
// held of one line small).
constexpr size_t kMaxLine = kMaxHeaderBytes;

// The most values a table reserves room for before its rows arrive (256 MiB).
constexpr double kMaxReservedCells = double(int64_t(32) << 20);

// Texts that read as missing besides the empty field (the usual CSV set).
const char* const kMissing[] = {"#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
                                "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null"};

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals ([-]digits[.digits]) whose digits form an integer below 2^53:
// the integer and the power of ten are exact doubles, so one division gives
// the correctly rounded value. Returns false for every other form.
bool parse_plain_decimal(std::string_view f, double& out) {
    const char* p = f.data();
    const char* e = p + f.size();
    bool neg = false;
    if (p < e && *p == '-') {
        neg = true;
        ++p;
    }
    uint64_t m = 0;
    int digits = 0, frac = 0;
    bool dot = false;
    for (; p < e; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (++digits > 15) return false;
            m = m * 10 + static_cast<uint64_t>(c - '0');
            if (dot) ++frac;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    double v = static_cast<double>(m) / kPow10[frac];
    out = neg ? -v : v;
    return true;
}

// Whether a field reads as a missing value.
bool is_missing_token(std::string_view field) {
    if (field.empty()) return true;
    for (const char* m : kMissing)
        if (field == m) return true;
    return false;
}

bool parse_double(std::string_view f, double& out) {
    if (f.empty()) {
        out = kNaN;
        return true;
    }
    if (parse_plain_decimal(f, out)) return true;
    const char* b = f.data();
    const char* e = b + f.size();
    if (*b == '+' && f.size() > 1 && b[1] != '-' && b[1] != '+') ++b;
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == e) return true;
    if (r.ec == std::errc::result_out_of_range && r.ptr == e) {
        // overflow reads as infinity, underflow as zero, as strtod gives them
        out = std::strtod(std::string(f).c_str(), nullptr);
        return true;
    }
    if (is_missing_token(f)) {
        out = kNaN;
        return true;
    }
    return false;
}

bool parse_int(std::string_view f, int64_t& out) {
    if (f.empty()) return false;
    auto r = std::from_chars(f.data(), f.data() + f.size(), out);
    return r.ec == std::errc() && r.ptr == f.data() + f.size();
}

// The names of a header line as the general reader reads them: separated by
// ",", each either free of quotes or wholly quoted ('"' to '"', a '""' inside
// standing for one quote, commas part of it). Any other use of a quote (text
// after the closing quote, a quote inside an unquoted name, no closing quote)
// is left to the general reader: false.
bool split_header(std::string_view header, std::vector<std::string>& fields) {
    for (size_t s = 0;;) {
        if (s < header.size() && header[s] == '"') {
            std::string name;
            size_t k = s + 1;
            for (;; ++k) {
                if (k >= header.size()) return false;
                if (header[k] != '"') {
                    name.push_back(header[k]);
                } else if (k + 1 < header.size() && header[k + 1] == '"') {
                    name.push_back('"');
                    ++k;
                } else {
                    break;
                }
            }
            ++k;  // past the closing quote
            if (k < header.size() && header[k] != ',') return false;
            fields.push_back(std::move(name));
            if (k >= header.size()) return true;
            s = k + 1;
            continue;
        }
        const size_t c = header.find(',', s);
        const std::string_view name = header.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s);
        if (name.find('"') != std::string_view::npos) return false;
        fields.emplace_back(name);
        if (c == std::string_view::npos) return true;
        s = c + 1;
    }
}

}  // namespace

bool CsvStream::feed(std::string_view piece) {
    if (status_ != CsvStatus::ok) return false;
    if (piece.empty()) return true;
    if (!started_) {
        started_ = true;
        if (static_cast<unsigned char>(piece[0]) == 0xEF) return stop(CsvStatus::not_handled);  // byte-order mark
    }
    // a quoted name of the header is read here; a quote in a row is left to the general reader
    size_t rows_from = 0;
    if (!have_header_) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        rows_from = nl ? static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) + 1 : piece.size();
    }
    if (rows_from < piece.size() && std::memchr(piece.data() + rows_from, '"', piece.size() - rows_from))
        return stop(CsvStatus::not_handled);
    size_t pos = 0;
    if (!carry_.empty()) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        if (!nl) {
            if (carry_.size() + piece.size() > kMaxLine) return stop(CsvStatus::not_handled);
            carry_.append(piece);
            return true;
        }
        size_t end = static_cast<const char*>(nl) - piece.data();
        if (carry_.size() + end > kMaxLine) return stop(CsvStatus::not_handled);
        carry_.append(piece.substr(0, end));
        if (!line(carry_)) return false;
        carry_.clear();
        pos = end + 1;
    }
    const char* base = piece.data();
    const size_t n = piece.size();
    while (pos < n) {
        if (have_header_ && base[pos] == '\n') {  // a blank line
            ++pos;
            continue;
        }
        const void* nl = std::memchr(base + pos, '\n', n - pos);
        if (!nl) break;
        size_t end = static_cast<const char*>(nl) - base;
        if (!line(std::string_view(base + pos, end - pos))) return false;
        pos = end + 1;
    }
    if (pos < n) {
        if (n - pos > kMaxLine) return stop(CsvStatus::not_handled);
        carry_.assign(base + pos, n - pos);
    }
    return true;
}

bool CsvStream::finish() {
    if (status_ != CsvStatus::ok) return false;
    if (!carry_.empty()) {
        std::string last;
        last.swap(carry_);
        const uint64_t before = text_bytes_;
        if (!line(last)) return false;
        if (text_bytes_ > before) --text_bytes_;  // the last line has no line break
    }
    if (!have_header_) return stop(CsvStatus::not_handled);  // no text, or no header
    return true;
}

bool CsvStream::header_line(std::string_view header) {
    have_header_ = true;
    if (header.empty()) return stop(CsvStatus::not_handled);
    // a bare carriage return ends lines in some files; bytes outside ASCII need
    // decoding (and may not decode): both are left to the general reader
    for (char ch : header)
        if (ch == '\r' || static_cast<unsigned char>(ch) >= 0x80) return stop(CsvStatus::not_handled);
    // beyond what a day file's header holds: the general reader refuses it
    if (header.size() > kMaxHeaderBytes) return stop(CsvStatus::not_handled);
    std::vector<std::string> fields;
    if (!split_header(header, fields)) return stop(CsvStatus::not_handled);
    std::set<std::string> seen;
    std::vector<std::string> names;
    time_pos_ = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty() || !seen.insert(fields[i]).second) return stop(CsvStatus::not_handled);
        if (fields[i] == time_name_) time_pos_ = static_cast<int>(i);
        else names.push_back(fields[i]);
    }
    if (time_pos_ < 0) return stop(CsvStatus::not_handled);
    nf_ = fields.size();
    row_.assign(nf_ - 1, 0.0);
    if (!sink_.header(names, time_pos_)) return stop(CsvStatus::stopped);
    return true;
}

bool CsvStream::line(std::string_view l) {
    const size_t raw = l.size();  // with a carriage return ending it
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty() && have_header_) return true;  // blank lines are skipped
    text_bytes_ += raw + 1;
    if (!have_header_) return header_line(l);
    const char* b = l.data();
    const size_t n = l.size();
    size_t s = 0;  // start of the field; n + 1 once the line's last field is read
    int64_t ts = 0;
    double* row = row_.data();
    for (size_t f = 0, col = 0; f < nf_; ++f) {
        if (s > n) return stop(CsvStatus::not_handled);  // too few fields
        size_t i = s;
        if (static_cast<int>(f) == time_pos_) {
            while (i < n && b[i] != ',') ++i;
            if (i - s > kMaxFieldBytes || !parse_int(std::string_view(b + s, i - s), ts))
                return stop(CsvStatus::not_handled);
        } else {
            // plain decimals read while the field is scanned; any other form by parse_double
            bool neg = false;
            if (i < n && b[i] == '-') {
                neg = true;
                ++i;
            }
            uint64_t m = 0;  // wraps past 19 digits; such fields go to parse_double
            const size_t int_start = i;
            unsigned d;
            while (i < n && (d = static_cast<unsigned char>(b[i]) - '0') < 10) {
                m = m * 10 + d;
                ++i;
            }
            size_t digits = i - int_start, frac = 0;
            if (i < n && b[i] == '.') {
                const size_t frac_start = ++i;
                while (i < n && (d = static_cast<unsigned char>(b[i]) - '0') < 10) {
                    m = m * 10 + d;
                    ++i;
                }
                frac = i - frac_start;
                digits += frac;
            }
            const bool plain = digits <= 15 && (i == n || b[i] == ',');
            if (plain && digits > 0) {
                const double v = static_cast<double>(m) / kPow10[frac];
                row[col++] = neg ? -v : v;
            } else {
                while (i < n && b[i] != ',') ++i;
                if (i - s > kMaxFieldBytes) return stop(CsvStatus::not_handled);  // refused by the general reader
                if (!parse_double(std::string_view(b + s, i - s), row[col++])) return stop(CsvStatus::not_handled);
            }
        }
        s = i < n ? i + 1 : n + 1;
    }
    if (s <= n) return stop(CsvStatus::not_handled);  // too many fields
    if (!sink_.row(ts, row)) return stop(CsvStatus::stopped);
    return true;
}

namespace {
constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool GeneralText::feed(std::string_view piece) {
    if (status_ != Status::ok) return false;
    const char* b = piece.data();
    const size_t n = piece.size();
    size_t kept = 0;  // the piece's bytes before it that are kept and not yet in the text
    auto flush = [&](size_t end) {
        text_.append(b + kept, end - kept);
        kept = end;
    };
    for (size_t i = 0; i < n; ++i) {
        const char c = b[i];
        if (c == '\n' && state_ == State::start_record && bom_checked_) {  // a run of blank lines, dropped
            flush(i);
            while (i + 1 < n && b[i + 1] == '\n') ++i;
            kept = i + 1;
            continue;
        }
        if (!bom_checked_) {  // the reader skips a leading byte-order mark
            if (static_cast<unsigned char>(c) == kBom[bom_]) {
                if (++bom_ == 3) bom_checked_ = true;
                continue;
            }
            bom_checked_ = true;
            for (size_t k = 0; k < bom_; ++k)  // a part of one: ordinary bytes (kept already)
                if (step(static_cast<char>(kBom[k])) == halt) {
                    flush(i);
                    return false;
                }
        }
        const Step s = step(c);
        if (s == halt) {
            flush(i);
            return false;
        }
        if (s == drop) {
            flush(i);
            kept = i + 1;
        } else if (!pending_.empty() && kept == i) {
            // a line of spaces and tabs turned out to hold more: its opening belongs to the text
            text_.append(pending_);
            pending_.clear();
        }
    }
    flush(n);
    return true;
}

bool GeneralText::finish() {
    if (status_ != Status::ok) return false;
    if (!bom_checked_) {
        bom_checked_ = true;
        for (size_t k = 0; k < bom_ && bom_ < 3; ++k)
            if (step(static_cast<char>(kBom[k])) == halt) return false;
    }
    switch (state_) {
        case State::start_field:
        case State::in_field:
        case State::quote_in_quotes:  // the last record lacks its line break
            if (!end_field() || !end_record()) return false;
            break;
        default:  // between records, or inside a quoted field, which the reader refuses itself
            break;
    }
    state_ = State::start_record;
    return true;
}

GeneralText::Step GeneralText::step(char c) {
    switch (state_) {
        case State::crlf:  // a record ended by "\r": a "\n" right after it belongs to it
            state_ = State::start_record;
            if (c == '\n') return keep;
            break;
        case State::blank_crlf:
            state_ = State::start_record;
            if (c == '\n') return drop;
            break;
        default:
            break;
    }
    switch (state_) {
        case State::start_record:
            if (c == '\n') return drop;
            if (c == '\r') {
                state_ = State::blank_crlf;
                return drop;
            }
            if (is_blank(c)) {
                state_ = State::whitespace_line;
                pending_bytes_ = 0;
                pending_.clear();
                if (++pending_bytes_ <= kMaxHeaderBytes + 1) pending_.push_back(c);
                return drop;
            }
            break;
        case State::whitespace_line:
            if (c == '\n' || c == '\r') {  // a blank line
                pending_.clear();
                state_ = c == '\r' ? State::blank_crlf : State::start_record;
                return drop;
            }
            if (is_blank(c)) {
                if (++pending_bytes_ <= kMaxHeaderBytes + 1) pending_.push_back(c);
                return drop;
            }
            // the line is a record whose first field opens with these spaces and tabs (those
            // beyond what is kept of them exceed what any field or header holds, and stop it)
            state_ = State::start_record;
            for (size_t k = 0; k < pending_bytes_; ++k)
                if (record_char(k < pending_.size() ? pending_[k] : ' ') == halt) return halt;
            return record_char(c);
        default:
            break;
    }
    return record_char(c);
}

// A character of a record (or the first of one), after blank lines are told.
GeneralText::Step GeneralText::record_char(char c) {
    if (state_ == State::start_record) {
        if (header_done_ && max_rows_ >= 0 && rows_ >= max_rows_) {
            row_ = rows_;
            stop(Status::too_many_rows);
            return halt;
        }
        fields_ = 0;
        field_bytes_ = 0;
        state_ = State::start_field;
    }
    const bool line_break = (c == '\n' || c == '\r') && state_ != State::in_quotes;
    if (!header_done_ && !line_break && ++header_bytes_ > kMaxHeaderBytes) {
        stop(Status::wide_header);
        return halt;
    }
    switch (state_) {
        case State::start_field:
            field_bytes_ = 0;
            if (c == '"') {
                state_ = State::in_quotes;
                return grow_field() ? keep : halt;
            }
            if (c == ',') return end_field() ? keep : halt;
            if (c == '\n' || c == '\r') break;
            state_ = State::in_field;
            return grow_field() ? keep : halt;
        case State::in_field:
            if (c == ',') {
                state_ = State::start_field;
                return end_field() ? keep : halt;
            }
            if (c == '\n' || c == '\r') break;
            return grow_field() ? keep : halt;
        case State::in_quotes:
            if (c == '"') state_ = State::quote_in_quotes;
            return grow_field() ? keep : halt;
        case State::quote_in_quotes:
            if (c == '"') {
                state_ = State::in_quotes;
                return grow_field() ? keep : halt;
            }
            if (c == ',') {
                state_ = State::start_field;
                return end_field() ? keep : halt;
            }
            if (c == '\n' || c == '\r') break;
            state_ = State::in_field;
            return grow_field() ? keep : halt;
        default:
            return keep;
    }
    // the record's line break
    if (!end_field() || !end_record()) return halt;
    state_ = c == '\r' ? State::crlf : State::start_record;
    return keep;
}

bool GeneralText::grow_field() {
    if (header_done_ && ++field_bytes_ > kMaxFieldBytes) {
        row_ = rows_;
        return stop(Status::long_field);
    }
    return true;
}

bool GeneralText::end_field() {
    ++fields_;
    field_bytes_ = 0;
    if (header_done_ && fields_ > header_fields_) {
        row_ = rows_;
        ragged_fields_ = 0;
        return stop(Status::ragged_row);
    }
    return true;
}

bool GeneralText::end_record() {
    if (!header_done_) {
        header_done_ = true;
        header_fields_ = fields_;
        return true;
    }
    if (fields_ != header_fields_) {
        row_ = rows_;
        ragged_fields_ = fields_;
        return stop(Status::ragged_row);
    }
    ++rows_;
    return true;
}

bool TableSink::header(const std::vector<std::string>& names, int time_pos) {
    out_.names = names;
    out_.time_pos = time_pos;
    out_.rows = 0;
    out_.ts.clear();
    out_.ts.reserve(static_cast<size_t>(hint_));
    out_.cols.assign(names.size(), {});
    // room for the day's rows in every column, unless the header names so many columns that the room
    // would be sized by the file's claim rather than by a day (a day file has a few dozen)
    if (static_cast<double>(names.size()) * static_cast<double>(hint_) <= kMaxReservedCells)
        for (auto& c : out_.cols) c.reserve(static_cast<size_t>(hint_));
    return true;
}

bool TableSink::row(int64_t ts, const double* values) {
    const int64_t r = read_++;
    if (grid_) {
        const bool on = grid_->holds(ts);
        if (on && repeats_skipped_) {
            if (seen_.empty()) seen_.assign(static_cast<size_t>(grid_->n), 0);
            char& seen = seen_[static_cast<size_t>((ts - grid_->first) / grid_->step)];
            if (seen) return true;
            seen = 1;
        } else if (!on || (out_.rows > 0 && ts <= out_.ts.back())) {
            off_row_ = r;
            off_ts_ = ts;
            return false;
        }
    }
    out_.ts.push_back(ts);
    for (size_t c = 0; c < out_.cols.size(); ++c) out_.cols[c].push_back(values[c]);
    ++out_.rows;
    return true;
}

bool parse_numeric_csv(std::string_view text, const std::string& time_name, NumericTable& out) {
    TableSink sink(out, 0);
    CsvStream stream(time_name, sink);
    return stream.feed(text) && stream.finish();
}

}  // namespace vcore::data
