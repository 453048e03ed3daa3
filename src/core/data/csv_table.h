// A fast reader for the numeric comma-separated day files: one header line,
// an integer time column and float value columns. Anything it does not fully
// understand (quoting, ragged rows, text values, duplicate names) is reported
// as "not handled" so that the caller can use a general CSV reader instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcore::data {

struct NumericTable {
    std::vector<std::string> names;  // value columns, in file order (time column excluded)
    int time_pos = -1;               // position of the time column in the header
    std::vector<int64_t> ts;         // the time column
    std::vector<double> values;      // column-major: values[c * rows + r]
    int64_t rows = 0;

    const double* column(size_t c) const { return values.data() + c * rows; }
    double* column(size_t c) { return values.data() + c * rows; }
};

// Parses `text` into `out`. Returns false (leaving `out` unspecified) when the
// text is outside the simple form: the caller then reads it another way.
// `time_name` is the header name of the integer time column, which must exist.
bool parse_numeric_csv(std::string_view text, const std::string& time_name, NumericTable& out);

}  // namespace vcore::data
