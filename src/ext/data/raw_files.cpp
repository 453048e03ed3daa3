// Raw day files: reading one feed and symbol over a run of days from the first
// readable source or from all sources merged, the all-missing day table, and
// the hours to the next funding.
#include "ext/data/common.h"
#include "ext/data/settings.h"
#include "ext/frame/error_notes.h"

#include "core/data/csv_table.h"
#include "core/data/day_files.h"
#include "core/data/series_ops.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using vcore::data::NumericTable;
using vx::data::append_issue;
using vx::truth;

// One day table: numeric when every column reads as numbers (the usual case),
// otherwise the table as the general CSV reader gave it.
struct DayTable {
    std::unique_ptr<NumericTable> numeric;
    py::object frame;
    std::string path;  // the file it was read from (empty: the all-missing day table)
    bool empty() const { return !numeric && !frame; }
};

py::object builtins() { return py::module_::import("builtins"); }

// A numeric day table as a DataFrame: time column first, then the values.
py::object numeric_to_frame(const NumericTable& t, const std::string& ts_name) {
    py::object pd = vx::lib("pd");
    auto block = vx::new_f64_matrix(t.rows, static_cast<py::ssize_t>(t.names.size()));
    for (size_t c = 0; c < t.names.size(); ++c)
        if (t.rows) std::memcpy(block.mutable_data() + c * t.rows, t.column(c), t.rows * sizeof(double));
    py::list cols;
    for (auto& n : t.names) cols.append(py::str(n));
    py::object df = pd.attr("DataFrame")(block, py::arg("columns") = cols, py::arg("copy") = false);
    py::array_t<int64_t> ts(t.rows);
    if (t.rows) std::memcpy(ts.mutable_data(), t.ts.data(), t.ts.size() * sizeof(int64_t));
    df.attr("insert")(0, ts_name, ts);
    return df;
}

// A DataFrame as a numeric day table, when its time column is int64 and every
// other column is a number column; false otherwise.
bool frame_to_numeric(py::handle df, const std::string& ts_name, NumericTable& out) {
    py::object np = vx::lib("np");
    py::list cols = df.attr("columns").attr("tolist")();
    if (!truth(df.attr("columns").attr("is_unique"))) return false;
    out.names.clear();
    out.time_pos = -1;
    for (size_t i = 0; i < cols.size(); ++i) {
        py::handle c = cols[i];
        if (!py::isinstance<py::str>(c)) return false;
        std::string name = c.cast<std::string>();
        if (name == ts_name) out.time_pos = static_cast<int>(i);
        else out.names.push_back(name);
    }
    if (out.time_pos < 0) return false;
    py::object ts_col = df.attr("__getitem__")(ts_name);
    if (vx::str(ts_col.attr("dtype")) != "int64") return false;
    out.rows = py::len(df);
    out.ts.resize(static_cast<size_t>(out.rows));
    {
        vx::I64View v(ts_col.attr("to_numpy")(), 1, "time column");
        for (int64_t r = 0; r < out.rows; ++r) out.ts[static_cast<size_t>(r)] = v(r);
    }
    out.cols.assign(out.names.size(), std::vector<double>(static_cast<size_t>(out.rows)));
    for (size_t c = 0; c < out.names.size(); ++c) {
        py::object col = df.attr("__getitem__")(out.names[c]);
        std::string kind = col.attr("dtype").attr("kind").cast<std::string>();
        if (kind != "f" && kind != "i" && kind != "u") return false;
        vx::F64View v(col.attr("to_numpy")(py::arg("dtype") = np.attr("float64")), 1, "raw column");
        double* d = out.column(c);
        for (int64_t r = 0; r < out.rows; ++r) d[r] = v(r);
    }
    return true;
}

py::object as_frame(DayTable& t, const std::string& ts_name) {
    if (!t.frame) t.frame = numeric_to_frame(*t.numeric, ts_name);
    t.numeric.reset();
    return t.frame;
}

// The interval in seconds when it is a whole number from 1 to a day (as
// create_empty_dataframe reads it); else 0.
int64_t whole_interval(py::handle interval) {
    int64_t v = 0;
    try {
        v = vx::whole_arg(interval, "DUMP_TIME_INTERVAL");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || vx::data::is_shortage(e)) throw;
        return 0;
    } catch (py::builtin_exception&) {
        return 0;
    }
    return (v >= 1 && v <= 86400) ? v : 0;
}

// A path length column (`path_column`, when the table has it) below 0 fails the read.
void check_path_length(const NumericTable& t, const std::string& path_column, const std::string& path) {
    for (size_t c = 0; c < t.names.size(); ++c)
        if (t.names[c] == path_column) {
            auto f = vcore::data::check_path_length(path_column, t.column(c), t.ts.data(), t.rows);
            if (f.failed()) vx::data::raise_read_failure(f, path);
        }
}

// What a day file's time column must hold, as the failure's text says it.
std::string grid_text(const vcore::data::DayGrid& g, int64_t interval) {
    return std::to_string(g.n) + " times every " + std::to_string(interval) + " s from " + std::to_string(g.first) +
           " to " + std::to_string(g.last()) + ", each at most once and in time order";
}

[[noreturn]] void raise_off_grid(const std::string& path, const vcore::data::DayGrid& g, int64_t interval,
                                 const std::string& got) {
    throw py::value_error("only support rows on the day's grid in " + vx::repr(py::str(path)) + ": " +
                          grid_text(g, interval) + "; got " + got);
}

// The rows of a table the general CSV reader gave, checked as the numeric
// reader checks them: an int64 time column on the day's grid (when `grid`),
// in time order unless the table only fills another one (`later`).
void check_frame(py::handle df, const std::string& ts_name, const vcore::data::DayGrid* grid, int64_t interval,
                 bool later, const std::string& path) {
    py::object columns = df.attr("columns");
    const std::string where = " of " + vx::repr(py::str(path));
    if (!truth(columns.attr("__contains__")(ts_name)))
        throw py::value_error("only support int64 data for time index: no column " + vx::repr(py::str(ts_name)) +
                              " in " + vx::repr(py::str(path)));
    if (!truth(columns.attr("is_unique"))) return;  // stacking says what is wrong
    py::object ts_col = df.attr("__getitem__")(ts_name);
    if (vx::str(ts_col.attr("dtype")) != "int64")
        throw py::value_error("only support int64 data for time index: column " + vx::repr(py::str(ts_name)) +
                              where + " holds " + vx::str(ts_col.attr("dtype")));
    if (grid) {
        vx::I64View v(ts_col.attr("to_numpy")(), 1, "time column");
        for (int64_t r = 0; r < v.size(); ++r)
            if (!grid->holds(v(r)) || (!later && r > 0 && v(r) <= v(r - 1)))
                raise_off_grid(path, *grid, interval, std::to_string(v(r)) + " at row " + std::to_string(r));
    }
}

// What the gathering of a file's text stopped at, as the failure of its read.
void raise_unlike_a_day(const vcore::data::GeneralText& g, const std::string& path,
                        const vcore::data::DayGrid* grid, int64_t interval) {
    using Status = vcore::data::GeneralText::Status;
    const std::string in = " in " + vx::repr(py::str(path));
    const std::string row = "row " + std::to_string(g.row());
    switch (g.status()) {
        case Status::ok:
            return;
        case Status::wide_header:
            throw py::value_error("only support a header of at most " + std::to_string(vcore::data::kMaxHeaderBytes) +
                                  " bytes" + in + ", got more");
        case Status::too_many_rows:
            raise_off_grid(path, *grid, interval, "more lines than a header and " + std::to_string(grid->n) + " rows");
        case Status::ragged_row:
            throw py::value_error("only support rows of as many fields as the header (" +
                                  std::to_string(g.header_fields()) + ")" + in + ": " + row + " has " +
                                  (g.fields() ? std::to_string(g.fields()) : std::string("more")));
        case Status::long_field:
            throw py::value_error("only support fields of at most " + std::to_string(vcore::data::kMaxFieldBytes) +
                                  " bytes" + in + ": " + row + " holds a longer one");
    }
}

// A table of `columns` columns (the time column counted) read from `text_bytes` bytes of header and rows,
// to be placed on the day's grid: the rows its file left out, which read as empty rows, are the one part
// of it its text does not pay for, so a table beyond what fits_on_grid allows fails the read.
void check_fits_on_grid(size_t columns, double text_bytes, const vcore::data::DayGrid& grid,
                        const std::string& path) {
    if (vcore::data::fits_on_grid(columns, grid.n, text_bytes)) return;
    throw py::value_error("only support day tables of at most " +
                          std::to_string(static_cast<int64_t>(vcore::data::kGridValuesFree)) +
                          " values, or as many as the bytes of the file's header and rows, on the day's grid "
                          "(columns times its " + std::to_string(grid.n) + " rows) in " + vx::repr(py::str(path)) +
                          ", got " + std::to_string(columns) + " columns and " +
                          std::to_string(static_cast<int64_t>(text_bytes)) + " bytes");
}

[[noreturn]] void raise_no_rows(const std::string& path) {
    throw py::value_error("only support raw files of at least one data row: no data rows in " +
                          vx::repr(py::str(path)));
}

// The text as a bytes object, the text's memory released. A lack of memory is
// a MemoryError (the object is made here, not by a wrapper that would report
// it as another failure).
py::object take_bytes(std::string& text) {
    PyObject* b = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    std::string().swap(text);
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(b);
}

// The general CSV reader holds, while it reads a text, the text, its tokens and
// the columns it builds, some 14 to 20 bytes a value beside the text, and it does
// not survive an allocation that fails. So the room it may need (24 bytes a
// value and the text's bytes) is taken and given back before it starts: where
// the room is not there, the read is a MemoryError before anything is parsed.
void room_for_general_reader(double values, size_t text_bytes) {
    const double need = 24.0 * values + static_cast<double>(text_bytes);
    if (need >= static_cast<double>(PTRDIFF_MAX)) throw std::bad_alloc();
    void* volatile room = std::malloc(static_cast<size_t>(need));  // volatile: the call is made
    if (!room) throw std::bad_alloc();
    std::free(room);
}

// Reads one raw file: zstd-compressed CSV text, decompressed and parsed piece
// by piece (the numeric reader never holds the whole text). With a `grid`, a
// row off it fails the read as soon as it is met, so what is kept never
// follows what the file claims, and a table to be placed on the grid (not
// `later`) is refused beyond what its text pays for. With `rows_required`, a
// file of a header and no row fails the read (the day is left to the next
// source); otherwise it gives a table of no rows, whichever way its header is
// written.
DayTable read_day_file(const std::string& path, const std::string& ts_name, int64_t rows_hint,
                       const std::string& path_column, const vcore::data::DayGrid* grid, int64_t interval,
                       bool later, bool rows_required) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");  // as open() says
    DayTable out;
    auto table = std::make_unique<NumericTable>();
    vcore::data::ReadFailure failure;
    vcore::data::CsvStatus status = vcore::data::CsvStatus::not_handled;
    int64_t off_row = -1, off_ts = 0;
    double text_bytes = 0;
    {
        py::gil_scoped_release release;
        vcore::data::TableSink sink(*table, grid ? grid->n : rows_hint, grid, later);
        vcore::data::CsvStream stream(ts_name, sink);
        bool stopped = false;
        failure = vcore::data::read_zstd_text(path, [&](std::string_view p) { return stream.feed(p); }, stopped);
        if (!failure.failed() && !stopped) stream.finish();
        status = stream.status();
        off_row = sink.off_row();
        off_ts = sink.off_ts();
        text_bytes = stream.text_bytes();
    }
    if (failure.failed()) vx::data::raise_read_failure(failure, path);
    if (off_row >= 0)
        raise_off_grid(path, *grid, interval, std::to_string(off_ts) + " at row " + std::to_string(off_row));
    if (status == vcore::data::CsvStatus::ok) {
        if (rows_required && table->rows == 0) raise_no_rows(path);
        if (grid && !later) check_fits_on_grid(table->names.size() + 1, text_bytes, *grid, path);
        check_path_length(*table, path_column, path);
        out.numeric = std::move(table);
        return out;
    }
    table = std::make_unique<NumericTable>();
    // outside the plain numeric form: the general reader decides, rounding
    // numbers correctly as the numeric reader does. Its text is gathered as
    // that reader splits it into records, and only while it is what a day
    // file holds: a header and the day's rows, each with the header's fields.
    vcore::data::GeneralText gathered(grid ? grid->n : -1);
    {
        py::gil_scoped_release release;
        bool stopped = false;
        failure = vcore::data::read_zstd_text(path, [&](std::string_view p) { return gathered.feed(p); }, stopped);
        if (!failure.failed() && !stopped) gathered.finish();
    }
    if (failure.failed()) vx::data::raise_read_failure(failure, path);
    raise_unlike_a_day(gathered, path, grid, interval);
    const bool no_rows = gathered.header_fields() > 0 && gathered.rows() == 0;
    if (rows_required && no_rows) raise_no_rows(path);
    if (grid && !later) check_fits_on_grid(gathered.header_fields(), static_cast<double>(gathered.text().size()),
                                           *grid, path);
    room_for_general_reader(static_cast<double>(gathered.header_fields()) * static_cast<double>(gathered.rows() + 1),
                            gathered.text().size());
    py::object raw = take_bytes(gathered.text());
    out.path = path;
    py::object df = vx::lib("pd").attr("read_csv")(py::module_::import("io").attr("BytesIO")(raw),
                                                   py::arg("float_precision") = "round_trip");
    raw = py::object();
    if (no_rows && py::len(df) == 0 && truth(df.attr("columns").attr("is_unique")) &&
        truth(df.attr("columns").attr("__contains__")(ts_name))) {
        // a header alone leaves the reader no values to tell the types by: they are the numeric reader's
        py::dict types;
        types[py::str(ts_name)] = py::str("int64");
        df = df.attr("astype")("float64").attr("astype")(types);
    }
    check_frame(df, ts_name, grid, interval, later, path);
    if (frame_to_numeric(df, ts_name, *table)) {
        check_path_length(*table, path_column, path);
        out.numeric = std::move(table);
        return out;
    }
    py::object columns = df.attr("columns");
    if (truth(columns.attr("__contains__")(path_column)) && truth(columns.attr("is_unique")) &&
        truth(columns.attr("__contains__")(ts_name))) {
        py::object col = df.attr("__getitem__")(path_column);
        std::string kind = col.attr("dtype").attr("kind").cast<std::string>();
        py::object ts_col = df.attr("__getitem__")(ts_name);
        if ((kind == "f" || kind == "i" || kind == "u") && vx::str(ts_col.attr("dtype")) == "int64") {
            NumericTable t;
            t.names.push_back(path_column);
            t.rows = py::len(df);
            vx::F64View v(col.attr("to_numpy")(py::arg("dtype") = vx::lib("np").attr("float64")), 1, "raw column");
            vx::I64View tv(ts_col.attr("to_numpy")(), 1, "time column");
            t.cols.emplace_back(static_cast<size_t>(t.rows));
            for (int64_t r = 0; r < t.rows; ++r) {
                t.cols[0][static_cast<size_t>(r)] = v(r);
                t.ts.push_back(tv(r));
            }
            check_path_length(t, path_column, path);
        }
    }
    out.frame = df;
    return out;
}

// Puts a day table on the day's grid: the rows its file left out become empty
// rows (the file's rows are grid times in time order: the read checked them).
// A table that holds every row of the grid is left as it is.
void place_on_grid(DayTable& t, const std::string& ts_name, const vcore::data::DayGrid& grid) {
    if (t.numeric) {
        vcore::data::place_on_grid(*t.numeric, grid);
        return;
    }
    py::object d = t.frame;
    if (!d || py::len(d) >= static_cast<size_t>(grid.n) || !truth(d.attr("columns").attr("is_unique"))) return;
    py::object np = vx::lib("np");
    py::object times = vx::lib("pd").attr("Index")(
        np.attr("arange")(grid.first, grid.last() + 1, grid.step, py::arg("dtype") = np.attr("int64")),
        py::arg("name") = ts_name);
    py::object columns = d.attr("columns");
    t.frame = d.attr("set_index")(ts_name).attr("reindex")(times).attr("reset_index")().attr("__getitem__")(columns);
}

// Fills the day table's missing cells from a later source's table, matching
// rows by time (the day table is on the day's grid, so a row its file left
// out is an empty row the later table's row at that time fills).
void combine(DayTable& day, DayTable& later, const std::string& ts_name) {
    if (day.numeric && later.numeric) {
        vcore::data::fill_missing_on_time(*day.numeric, *later.numeric);
        return;
    }
    py::object d = as_frame(day, ts_name);
    // the day's columns alone: only they are filled, and the later table's others would be aligned to the
    // day's rows, which its text does not pay for
    py::object l = as_frame(later, ts_name);
    l = l.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                     l.attr("columns").attr("isin")(d.attr("columns")))];
    py::object lts = l.attr("__getitem__")(ts_name);
    py::object lookup = l.attr("loc")[lts.attr("duplicated")().attr("__invert__")()].attr("set_index")(ts_name);
    py::object aligned = lookup.attr("reindex")(d.attr("__getitem__")(ts_name).attr("to_numpy")());
    py::object lcols = l.attr("columns");
    for (auto c : d.attr("columns").attr("tolist")()) {
        if (vx::str(c) == ts_name || !truth(lcols.attr("__contains__")(c))) continue;
        py::object col = d.attr("__getitem__")(c);
        py::object filled = col.attr("where")(col.attr("notna")(), aligned.attr("__getitem__")(c).attr("to_numpy")());
        d.attr("__setitem__")(c, filled);
    }
}

// The grid of the day `date` at `interval` seconds, as create_empty_dataframe
// makes it; false where it cannot be told.
bool day_grid(py::handle date, int64_t interval, vcore::data::DayGrid& g) {
    if (interval <= 0 || !py::isinstance<py::str>(date)) return false;
    try {
        py::object day = vx::lib("pd").attr("to_datetime")(date, py::arg("format") = "%Y%m%d");
        const int64_t step = interval * 1000000000LL;
        g.first = day.attr("value").cast<int64_t>() + step;
        g.step = step;
        g.n = 86400 / interval;
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || vx::data::is_shortage(e)) throw;
        return false;
    } catch (py::cast_error&) {
        return false;
    }
}

std::string lower(py::handle text) { return text.attr("lower")().cast<std::string>(); }

// Stacks numeric day tables: the union of their columns in order of
// appearance, missing where a day lacks a column.
py::dict stack_numeric(std::vector<DayTable>& days, const std::string& ts_name) {
    std::vector<std::string> names;
    std::unordered_map<std::string, size_t> col_of;
    int64_t total = 0;
    for (auto& d : days) {
        for (auto& n : d.numeric->names)
            if (col_of.emplace(n, names.size()).second) names.push_back(n);
        total += d.numeric->rows;
    }
    const size_t nc = names.size();
    auto block = vx::new_f64_matrix(total, static_cast<py::ssize_t>(nc));
    py::array_t<int64_t> ts(total);
    double* out = block.mutable_data();
    int64_t* tso = ts.mutable_data();
    {
        py::gil_scoped_release release;
        int64_t r0 = 0;
        std::vector<char> present(nc);
        for (auto& d : days) {
            const NumericTable& t = *d.numeric;
            std::fill(present.begin(), present.end(), 0);
            for (size_t c = 0; c < t.names.size(); ++c) {
                size_t j = col_of[t.names[c]];
                present[j] = 1;
                std::memcpy(out + j * total + r0, t.column(c), static_cast<size_t>(t.rows) * sizeof(double));
            }
            for (size_t j = 0; j < nc; ++j)
                if (!present[j]) std::fill(out + j * total + r0, out + j * total + r0 + t.rows, std::nan(""));
            std::memcpy(tso + r0, t.ts.data(), static_cast<size_t>(t.rows) * sizeof(int64_t));
            r0 += t.rows;
        }
    }
    py::object index = vx::lib("pd").attr("Index")(ts, py::arg("name") = ts_name);
    py::dict raw_features_map;
    for (size_t j = 0; j < nc; ++j) {
        py::str name(names[j]);
        py::object col = block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        raw_features_map[name] = vx::data::make_series(col, index, name);
    }
    return raw_features_map;
}

// Where the first value that does not read as a number stands: "in column
// 'c' of 'path'" for the first day table holding one; empty when none does.
std::string text_column_note(std::vector<DayTable>& days, const std::string& ts_name) {
    for (auto& d : days) {
        if (!d.frame || d.path.empty()) continue;
        for (auto c : d.frame.attr("columns").attr("tolist")()) {
            if (vx::str(c) == ts_name) continue;
            try {
                d.frame.attr("__getitem__")(c).attr("astype")("float64");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                return "in column " + vx::repr(c) + " of " + vx::repr(py::str(d.path));
            }
        }
    }
    return {};
}

py::dict stack_frames(std::vector<DayTable>& days, const std::string& ts_name) {
    py::object pd = vx::lib("pd");
    py::list frames;
    for (auto& d : days) frames.append(as_frame(d, ts_name));
    py::object stacked = pd.attr("concat")(frames, py::arg("ignore_index") = true).attr("set_index")(ts_name);
    try {
        stacked = stacked.attr("astype")("float64");
    } catch (py::error_already_set& e) {
        // a text column: the error keeps its type and text, and says where the text stands
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        std::string note = text_column_note(days, ts_name);
        if (!note.empty()) vx::add_note(e, note);
        throw;
    }
    py::dict raw_features_map;
    for (auto c : stacked.attr("columns")) raw_features_map[c] = stacked.attr("__getitem__")(c);
    return raw_features_map;
}

}  // namespace

namespace vx::data {

py::object read_raw_features(vx::Args a) {
    py::handle data_dir = a[0], sources = a[1], exchange = a[3], market = a[4], symbol = a[5], dates = a[6];
    py::handle data_issues = a[7];
    check_valid_text(data_dir, "data folders");
    check_valid_text(exchange, "exchange names");
    check_valid_text(market, "market names");
    check_symbol_text(symbol);
    bool combined = truth(a[2]);
    const std::string ts_name = vx::str(vx::constant("INDEX_NAME"));
    py::object interval_obj = vx::constant("DUMP_TIME_INTERVAL");
    const std::string interval = vx::key_text(interval_obj);
    const int64_t interval_s = whole_interval(interval_obj);
    const int64_t rows_hint = interval_s ? 86400 / interval_s : 0;  // room reserved for a day table
    const std::string sym = vx::str(symbol);
    const bool plain = vx::data::is_plain_symbol(sym);
    const std::string folder = vx::str(data_dir) + "/";
    const std::string sub = "/" + lower(exchange) + "/" + lower(market) + "_rkvd/" + interval + "s/";
    const std::string stem = vx::str(exchange) + "_" + vx::str(market) + "_" + sym + "_";
    const std::string path_column = vx::str(exchange) + "_" + vx::str(market) + "_" + sym + "." +
                                    vx::str(vx::unit("_tools", "Constants").attr("MOVE_SOURCE")) + "_" + interval + "s";
    vx::data::check_source_list(sources);
    py::list source_list = builtins().attr("list")(sources);
    check_valid_texts(source_list, "source names");

    std::vector<DayTable> days;
    for (auto date : dates) {
        const std::string day = vx::str(date);
        py::object code = py::make_tuple(0, 2, builtins().attr("int")(date));
        std::vector<std::string> issues;
        DayTable table;
        vcore::data::DayGrid grid;
        const bool gridded = day_grid(date, interval_s, grid);
        for (size_t i = 0; i < source_list.size(); ++i) {
            py::handle source = source_list[i];
            std::string path;  // the file tried, named by its failure's record
            try {
                if (!plain) {  // never opened: its path could lead elsewhere, its columns would not parse
                    std::string msg = "symbol " + vx::repr(symbol) +
                                      " is no plain symbol name (it holds '/', '\\', '.' or '_'); the file is not read";
                    PyErr_SetString(PyExc_ValueError, msg.c_str());
                    throw py::error_already_set();
                }
                path = folder + vx::str(source) + sub + day + "/" + stem + day + ".csv.zst";
                // a file of no rows supplies no day: the next source is read, unless sources are
                // combined, where later sources fill its empty rows as any other
                DayTable read = read_day_file(path, ts_name, rows_hint, path_column, gridded ? &grid : nullptr,
                                              interval_s, combined && !table.empty(), !combined);
                if (combined && !table.empty()) {
                    combine(table, read, ts_name);
                } else {
                    if (gridded) place_on_grid(read, ts_name, grid);
                    table = std::move(read);
                }
                if (!combined) {
                    if (i > 0) {
                        py::list tried = source_list[py::slice(0, static_cast<py::ssize_t>(i), 1)];
                        std::vector<std::pair<std::string, std::string>> causes;
                        for (size_t k = 0; k < i && k < issues.size(); ++k)
                            causes.emplace_back(vx::str(source_list[k]), issues[k]);
                        issues.assign(1, vx::data::alternative_warning(tried, vx::str(exchange), vx::str(market), day,
                                                                       vx::str(source), causes));
                    }
                    break;
                }
            } catch (py::error_already_set& e) {
                // no memory or no descriptor left says nothing of the file: the caller gets it
                if (vx::data::is_shortage(e)) vx::data::raise_shortage(e);
                issues.push_back(vx::data::naming_file(vx::data::failure_message(e), path));
            } catch (py::builtin_exception& e) {  // a Python error raised from C++
                e.set_error();
                py::error_already_set err;
                issues.push_back(vx::data::naming_file(vx::data::failure_message(err), path));
            }
        }
        for (auto& m : issues) append_issue(data_issues, symbol, code, m);
        if (table.empty()) {
            py::object empty = vx::unit("_data", "create_empty_dataframe")(date, exchange, market, symbol);
            auto t = std::make_unique<NumericTable>();
            if (frame_to_numeric(empty, ts_name, *t)) table.numeric = std::move(t);
            else table.frame = empty;
        }
        days.push_back(std::move(table));
    }
    if (days.empty()) throw py::value_error("No objects to concatenate");
    bool all_numeric = true;
    for (auto& d : days) all_numeric = all_numeric && d.numeric != nullptr;
    py::dict raw_features_map = all_numeric ? stack_numeric(days, ts_name) : stack_frames(days, ts_name);
    return py::make_tuple(raw_features_map, data_issues);
}
vx::Define d_rrf("", "read_raw_features",
                 "data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues",
                 &read_raw_features);

py::object create_empty_dataframe(vx::Args a) {
    check_valid_text(a[1], "exchange names");
    check_valid_text(a[2], "market names");
    check_symbol_text(a[3]);
    py::object pd = vx::lib("pd");
    const std::string ts_name = vx::str(vx::constant("INDEX_NAME"));
    const int64_t interval = vx::whole_arg(vx::constant("DUMP_TIME_INTERVAL"), "DUMP_TIME_INTERVAL");
    if (interval < 1)
        throw py::value_error("only support DUMP_TIME_INTERVAL of at least 1, got " +
                              vx::repr(vx::constant("DUMP_TIME_INTERVAL")));
    int64_t start = pd.attr("to_datetime")(a[0], py::arg("format") = "%Y%m%d").attr("value").cast<int64_t>();
    int64_t n = 86400 / interval;
    py::list raw = vx::unit("_tools", "Constants").attr("get_raw_features")(a[2]);
    std::string prefix = vx::str(a[1]) + "_" + vx::str(a[2]) + "_" + vx::str(a[3]) + ".";
    py::list cols;
    for (auto r : raw) cols.append(py::str(prefix + vx::str(r)));
    auto block = vx::new_f64_matrix(n, static_cast<py::ssize_t>(cols.size()));
    std::fill(block.mutable_data(), block.mutable_data() + n * static_cast<int64_t>(cols.size()), std::nan(""));
    py::array_t<int64_t> ts(n);
    for (int64_t i = 0; i < n; ++i) ts.mutable_data()[i] = start + (i + 1) * interval * 1000000000LL;
    py::object df = pd.attr("DataFrame")(block, py::arg("columns") = cols, py::arg("copy") = false);
    df.attr("insert")(0, ts_name, ts);
    return df;
}
vx::Define d_ced("", "create_empty_dataframe", "date, exchange, market, symbol", &create_empty_dataframe);

py::object calculate_funding_time(vx::Args a) {
    py::handle series = a[0];
    bool fill = truth(a[1]);
    auto values = vx::data::float_values(series);
    vx::F64View v(values, 1, "funding time");
    vx::I64View ts(vx::lib("np").attr("ascontiguousarray")(series.attr("index").attr("to_numpy")()), 1, "time index");
    const int64_t n = v.size();
    if (ts.size() != n) throw py::value_error("only support a series indexed by time");
    auto out = vx::new_f64_vector(n);
    {
        py::gil_scoped_release release;
        vcore::data::funding_hours(v.data(), v.stride(), ts.data(), n, fill, out.mutable_data());
    }
    return vx::data::make_series(out, series.attr("index"), series.attr("name"));
}
vx::Define d_cft("", "calculate_funding_time", "raw_funding_time, is_non_interval", &calculate_funding_time);

}  // namespace vx::data
