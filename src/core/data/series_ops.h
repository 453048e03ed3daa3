// Whole-series operations of the market-data access: forward fill, running sum,
// hours to the next funding, rescaling, filling one day table from another on
// matching times, and the gather of kept (time, symbol) cells.
#pragma once

#include "core/data/csv_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vcore::data {

// in and out have n elements; in is read with element stride `stride`.
void forward_fill(const double* in, int64_t stride, int64_t n, double* out);
// Running sum of the present values; a missing value stays missing in its row.
void running_sum(const double* in, int64_t stride, int64_t n, double* out);
// (next - ts / 1e9) / 3600, negative hours made missing; `next` is forward
// filled first when `fill` is set.
void funding_hours(const double* next, int64_t stride, const int64_t* ts, int64_t n, bool fill, double* out);
void multiply(const double* in, int64_t stride, int64_t n, double factor, double* out);
void divide(const double* in, int64_t stride, int64_t n, double divisor, double* out);

// Fills the missing cells of `day` from `later`, for the value columns both
// hold, taking the value of the `later` row with the same time (its first such
// row). Rows of `later` at times `day` lacks, and its other columns, are not used.
void fill_missing_on_time(NumericTable& day, const NumericTable& later);
// Puts `day` on the day's `grid`: an empty row (every value missing) at each
// grid time the table lacks, in time order, so a row a file left out reads as
// the empty row the file could have written (and a later source may fill it
// like any other missing cell). `day` must hold grid times in time order (as
// the reader keeps them); otherwise nothing is added. Returns the number of
// rows added (0 for a table that holds every row of the grid).
int64_t place_on_grid(NumericTable& day, const DayGrid& grid);
// The same for a day table given as its time column (n rows) and its value
// columns: cols[c] holds the n values of the column named names[c].
void fill_missing_on_time(const int64_t* day_ts, int64_t n, const std::vector<std::string>& names,
                          double* const* cols, const NumericTable& later);

// A table of rows x cols float64 values read as v[i * row_stride + j * col_stride].
struct TableView {
    const double* v;
    int64_t rows, cols, row_stride, col_stride;
    double at(int64_t i, int64_t j) const { return v[i * row_stride + j * col_stride]; }
};

// Marks in `mask` (n_times x n_symbols, time-major) every cell at which the
// table holds a value; row_pos / col_pos give each table row's and column's
// place in the time and symbol axes (-1: not on them).
void mark_present(const TableView& t, const int64_t* row_pos, const int64_t* col_pos, int64_t n_symbols,
                  std::vector<char>& mask);

// out[q] = the table's value at the cell (time kt[q], symbol ks[q]), where
// row_of / col_of give the table row of each time and the column of each
// symbol (-1: missing).
void gather_cells(const TableView& t, const int64_t* row_of, const int64_t* col_of, const int64_t* kt,
                  const int64_t* ks, int64_t n, double* out);

}  // namespace vcore::data
