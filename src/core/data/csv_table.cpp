#include "core/data/csv_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace vcore::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// The next line of `text` from `pos`, without its line break ("\n" or "\r\n").
std::string_view next_line(std::string_view text, size_t& pos) {
    size_t start = pos;
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (end > start && text[end - 1] == '\r') --end;
    return text.substr(start, end - start);
}

}  // namespace

bool parse_numeric_csv(std::string_view text, const std::string& time_name, NumericTable& out) {
    if (text.find('"') != std::string_view::npos) return false;
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) return false;  // byte-order mark
    size_t pos = 0;
    std::string_view header = next_line(text, pos);
    if (header.empty()) return false;
    // a bare carriage return ends lines in some files; bytes outside ASCII need
    // decoding (and may not decode): both are left to the general reader
    for (char ch : header)
        if (ch == '\r' || static_cast<unsigned char>(ch) >= 0x80) return false;

    std::vector<std::string> fields;
    for (size_t s = 0;;) {
        size_t c = header.find(',', s);
        fields.emplace_back(header.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
        if (c == std::string_view::npos) break;
        s = c + 1;
    }
    std::set<std::string> seen;
    out.names.clear();
    out.time_pos = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty() || !seen.insert(fields[i]).second) return false;
        if (fields[i] == time_name) out.time_pos = static_cast<int>(i);
        else out.names.push_back(fields[i]);
    }
    if (out.time_pos < 0) return false;
    const size_t nf = fields.size();
    const size_t nc = nf - 1;

    // The buffers grow with the rows actually parsed (each a full line of
    // fields), never sized by the line breaks: a file of blank lines reads as
    // no rows and allocates nothing.
    out.ts.clear();
    std::vector<double> rows_buf;  // row-major while reading
    int64_t r = 0;
    while (pos < text.size()) {
        std::string_view line = next_line(text, pos);
        if (line.empty()) continue;  // blank lines are skipped
        size_t s = 0;
        out.ts.push_back(0);
        rows_buf.resize(rows_buf.size() + nc);
        double* row = rows_buf.data() + static_cast<size_t>(r) * nc;
        for (size_t f = 0, col = 0; f < nf; ++f) {
            if (s > line.size()) return false;  // too few fields
            size_t c = line.find(',', s);
            size_t e = c == std::string_view::npos ? line.size() : c;
            std::string_view field = line.substr(s, e - s);
            if (static_cast<int>(f) == out.time_pos) {
                if (!parse_int(field, out.ts.back())) return false;
            } else {
                double v;
                if (!parse_double(field, v)) return false;
                row[col++] = v;
            }
            s = c == std::string_view::npos ? line.size() + 1 : c + 1;
        }
        if (s <= line.size()) return false;  // too many fields
        ++r;
    }
    out.rows = r;
    out.values.resize(nc * static_cast<size_t>(r));
    // transpose to column-major in row blocks that stay in cache
    constexpr int64_t kBlock = 256;
    for (int64_t r0 = 0; r0 < r; r0 += kBlock) {
        int64_t r1 = std::min(r, r0 + kBlock);
        for (size_t c = 0; c < nc; ++c) {
            double* dst = out.values.data() + c * static_cast<size_t>(r);
            for (int64_t i = r0; i < r1; ++i) dst[i] = rows_buf[static_cast<size_t>(i) * nc + c];
        }
    }
    return true;
}

}  // namespace vcore::data
