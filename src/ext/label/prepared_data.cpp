// ReturnPreparedData: the day's price path that every horizon reads (closing
// rows, validity, log price, horizon clock, missing-price runs, funding),
// computed once over all loaded rows and then cut at the day's start.
#include "core/labels/prepare.h"
#include "ext/label/tables.h"
#include "ext/label/settings.h"
#include "ext/frame/error_notes.h"

namespace {

using namespace vx::label;

// The ten attribute names, in the order of the parameters that d1 declares after self. init pairs
// argument i + 1 with name i, so reordering one list without the other stores values under the
// wrong names.
const char* const kFields[] = {"return_type", "is_inner_move", "merge_step", "is_internal_weighted", "start_time",
                               "end_time",    "price",         "move",       "funding_rate",         "funding_time"};

// Copies each of the ten constructor arguments onto self (a[0]) under the name at the same
// position in kFields, and returns None as __init__ must.
py::object init(vx::Args a) {
    for (int i = 0; i < 10; ++i) a[0].attr(kFields[i]) = a[i + 1];
    return py::none();
}

// Settles merge_step by return_type. The time and barrier rules always force it to 1. The range
// and duration rules force it to 1 only when is_inner_move is truthy, and otherwise keep the value
// the caller gave. Any other rule raises ValueError before any check runs. The final value then
// passes three checks in order: check_label_merge_step, the zero test and _tools.check_merge_step.
py::object update_merge_step(vx::Args a) {
    py::handle self = a[0];
    py::object rule = self.attr("return_type");
    py::object inner = self.attr("is_inner_move");
    if (equals(rule, "time") || equals(rule, "barrier")) {
        self.attr("merge_step") = py::int_(1);
    } else if (equals(rule, "range") || equals(rule, "duration")) {
        if (vx::truth(inner)) self.attr("merge_step") = py::int_(1);
    } else {
        vx::raise_value_error("only support time, barrier, range and duration");
    }
    // Read back from self so that the checks below see the value after any overwrite above, not
    // the constructor's value.
    py::object merge_step = self.attr("merge_step");
    check_label_merge_step(rule, inner, merge_step);
    // a bar of no rows divides nothing: refused as the check refuses any
    // other length, not with the division's own error
    const int zero = PyObject_RichCompareBool(merge_step.ptr(), py::int_(0).ptr(), Py_EQ);
    if (zero < 0) PyErr_Clear();  // no number: the check says what it is
    if (zero == 1)
        vx::raise_with_note(PyExc_ValueError, "only support merged interval length dividing 86400",
                            vx::value_note("merge_step", merge_step));
    // Only a ValueError from check_merge_step gets the merge_step note. Every other exception type
    // is rethrown untouched, and the bare throw keeps the original exception object.
    try {
        vx::unit("_tools", "check_merge_step")(merge_step);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) vx::add_note(e, vx::value_note("merge_step", merge_step));
        throw;
    }
    return py::none();
}

// Builds the per-row bar layout and the per-cell log price. lc::bar_grid fills one boundary flag
// and one interval number per row from the index times, merge_step and dump_time_interval.
// fill_in_bar then fills each column's prices and validity from those interval numbers. The log is
// taken next, and the gaps are filled forward and backward last, so the filled cells hold log
// values.
py::object prepare_basic_data(vx::Args a) {
    py::handle self = a[0];
    const double dti = dump_time_interval();
    py::object price = self.attr("price");
    // whole_arg insists on an integer value. Zero and negatives are refused here, before bar_grid
    // could use them.
    const int64_t merge_step = vx::whole_arg(self.attr("merge_step"), "merge_step");
    if (merge_step < 1) vx::raise_value_error("only support merge_step of at least 1");
    Array<int64_t> ts = index_times(price);
    Array<double> p = values<double>(price, "price");
    // n is the number of rows (times) and m the number of symbol columns; every per-column buffer
    // below has n entries.
    const py::ssize_t n = p.shape(0), m = p.shape(1);
    py::array_t<bool> boundary(n);
    py::array_t<int64_t> interval_num(n);
    auto filled = new_array<double>(n, m);
    auto valid = new_array<uint8_t>(n, m);
    {
        // Only raw buffers are touched while the GIL is released; no Python object may be used
        // inside this block.
        py::gil_scoped_release nogil;
        lc::bar_grid(ts.data(), n, merge_step, dti, reinterpret_cast<uint8_t*>(boundary.mutable_data()),
                     interval_num.mutable_data());
        each_column(m, [&](py::ssize_t j) {
            lc::fill_in_bar(column(p, j), interval_num.data(), n, column_out(filled, j), column_out(valid, j));
        });
    }
    // The log is written back into the same buffer through out=, so no second n by m array is
    // made. lp below is only another name for filled.
    vx::lib("np").attr("log")(filled, py::arg("out") = filled);
    auto& lp = filled;
    {
        py::gil_scoped_release nogil;
        // Runs after the log, so the values carried into gaps are already log prices.
        each_column(m, [&](py::ssize_t j) { lc::fill_forward_backward(column_out(lp, j), n); });
    }
    // boundary_idx and interval_num are kept as plain one-entry-per-row arrays. The later methods
    // compare their length with the row count of the tables they read.
    self.attr("boundary_idx") = boundary;
    self.attr("interval_num") = interval_num;
    // frame_like wraps the buffers with price's index and columns.
    self.attr("is_valid") = frame_like(price, valid);
    self.attr("log_price") = frame_like(price, lp);
    return py::none();
}

// Builds horizon_cs, one clock value per cell, chosen by return_type. The time rule gives seconds
// since the first row from the nanosecond index: rows at 0 and 90e9 ns give 0 and 90, the same in
// every column. The barrier rule gives 10000 times the log price, so 0.0012 becomes 12. Any other
// rule uses the move table when is_inner_move is truthy, and otherwise a range clock over the bars
// of log_price, weighted or not.
py::object prepare_cumulative_horizon(vx::Args a) {
    py::handle self = a[0];
    py::object rule = self.attr("return_type");
    py::object log_price = self.attr("log_price");
    Array<double> lp = values<double>(log_price, "log_price");
    const py::ssize_t n = lp.shape(0), m = lp.shape(1);
    auto out = new_array<double>(n, m);
    if (equals(rule, "time")) {
        Array<int64_t> ts = index_times(log_price);
        const int64_t* t = ts.data();
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            for (py::ssize_t i = 0; i < n; ++i) column_out(out, j)[i] = static_cast<double>(t[i] - t[0]) / 1e9;
        });
    } else if (equals(rule, "barrier")) {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            for (py::ssize_t i = 0; i < n; ++i) column_out(out, j)[i] = 10000.0 * column(lp, j)[i];
        });
    } else if (vx::truth(self.attr("is_inner_move"))) {
        // move is aligned to log_price's rows and columns before its values are read, so column j
        // matches column j of lp.
        Array<double> mv = values<double>(align_like(log_price, self.attr("move")), "move");
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) { lc::inner_move_clock(column(mv, j), n, column_out(out, j)); });
    } else {
        auto boundary = as_vector<uint8_t>(self.attr("boundary_idx"));
        auto interval_num = as_vector<int64_t>(self.attr("interval_num"));
        // boundary_idx and interval_num come from prepare_basic_data over the same rows; a
        // log_price with another row count would index them out of step.
        if (boundary.size() != n || interval_num.size() != n)
            vx::raise_value_error("only support one bar entry per row of log_price");
        const bool weighted = vx::truth(self.attr("is_internal_weighted"));
        // is_valid is aligned to log_price, so the validity and the price read for one cell are
        // the same cell.
        Array<uint8_t> valid = values<uint8_t>(align_like(log_price, self.attr("is_valid")), "is_valid");
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            if (weighted)
                lc::weighted_range_clock(column(lp, j), boundary.data(), interval_num.data(), n, column_out(out, j));
            else
                lc::range_clock(column(lp, j), column(valid, j), boundary.data(), n, column_out(out, j));
        });
    }
    self.attr("horizon_cs") = frame_like(log_price, out);
    return py::none();
}

// Builds missing_value_segments, a dict from each symbol to a list of (start, end) pairs given by
// lc::missing_segments. Under the time rule every symbol gets an empty list and no bar data is
// read.
py::object prepare_missing_value_segments(vx::Args a) {
    py::handle self = a[0];
    py::object is_valid = self.attr("is_valid");
    py::object symbols = is_valid.attr("columns");
    py::dict segments;
    const bool time_rule = equals(self.attr("return_type"), "time");
    if (time_rule) {
        for (py::handle s : symbols) segments[s] = py::list();
        self.attr("missing_value_segments") = segments;
        return py::none();
    }
    auto boundary = as_vector<uint8_t>(self.attr("boundary_idx"));
    Array<uint8_t> valid = values<uint8_t>(is_valid, "is_valid");
    Array<int64_t> ts = index_times(is_valid);
    const py::ssize_t n = valid.shape(0);
    if (boundary.size() != n) vx::raise_value_error("only support one bar entry per row of is_valid");
    const py::ssize_t m = valid.shape(1);
    // One result vector per column; each column task writes only its own slot.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> runs(static_cast<std::size_t>(m));
    {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            runs[j] = lc::missing_segments(ts.data(), column(valid, j), boundary.data(), n);
        });
    }
    // j walks the columns in the order of is_valid.columns, so runs[j] is paired with the symbol
    // of column j of the values array.
    py::ssize_t j = 0;
    for (py::handle s : symbols) {
        py::list pairs;
        for (auto& r : runs[j++]) pairs.append(py::make_tuple(r.first, r.second));
        segments[s] = pairs;
    }
    self.attr("missing_value_segments") = segments;
    return py::none();
}

// Builds funding as a running sum per column of log(1 + rate) at funding instants.
// funding_instants gives each column's instant rows and their 1 + rate values and writes the
// column's base values. The instants of all columns are gathered into one flat list, logged by
// numpy in a single call and scattered back into out. cumulate_filled then accumulates down each
// column.
py::object prepare_funding(vx::Args a) {
    py::handle self = a[0];
    py::object rate_df = self.attr("funding_rate");
    Array<double> rate = values<double>(rate_df, "funding_rate");
    Array<double> ftime = values<double>(align_like(rate_df, self.attr("funding_time")), "funding_time");
    const py::ssize_t n = rate.shape(0), m = rate.shape(1);
    auto out = new_array<double>(n, m);
    // the instants of each column, then all of them column after column
    std::vector<std::vector<std::ptrdiff_t>> col_rows(static_cast<std::size_t>(m));
    std::vector<std::vector<double>> col_one_plus(static_cast<std::size_t>(m));
    {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            lc::funding_instants(column(rate, j), column(ftime, j), n, col_rows[j], col_one_plus[j],
                                 column_out(out, j));
        });
    }
    std::vector<std::ptrdiff_t> rows;  // cell positions
    std::vector<double> one_plus;
    for (py::ssize_t j = 0; j < m; ++j) {
        // Flat cell position = row + column * n, which treats out as column after column. With n =
        // 100, row 5 of column 2 is position 205.
        for (std::ptrdiff_t r : col_rows[j]) rows.push_back(r + j * n);
        one_plus.insert(one_plus.end(), col_one_plus[j].begin(), col_one_plus[j].end());
    }
    // the logarithm of 1 + rate by the array library, on the instants only
    py::array_t<double> compact(static_cast<py::ssize_t>(one_plus.size()));
    std::copy(one_plus.begin(), one_plus.end(), compact.mutable_data());
    Vector<double> logged = as_vector<double>(vx::lib("np").attr("log")(compact));
    for (std::size_t k = 0; k < rows.size(); ++k) out.mutable_data()[rows[k]] = logged.data()[k];
    {
        py::gil_scoped_release nogil;
        // each value is read before its place is written
        each_column(m, [&](py::ssize_t j) { lc::cumulate_filled(column(out, j), n, column_out(out, j)); });
    }
    // The cumulated table is framed with funding_rate's index and columns.
    self.attr("funding") = frame_like(rate_df, out);
    return py::none();
}

// Drops everything before start_time. The four tables are cut with .loc[start:], which is label
// based and keeps a row stamped exactly at start. A missing-value segment is kept whole when its
// first element is at or after start; any other segment is dropped whole, not shortened.
py::object slice_from_start_time(vx::Args a) {
    py::handle self = a[0];
    py::object start = self.attr("start_time");
    py::slice from(start, py::none(), py::none());
    for (const char* name : {"is_valid", "log_price", "horizon_cs", "funding"})
        self.attr(name) = self.attr(name).attr("loc")[from];
    py::dict kept;
    for (auto item : py::dict(self.attr("missing_value_segments"))) {
        py::list pairs;
        for (py::handle pair : item.second) {
            int r = PyObject_RichCompareBool(pair[py::int_(0)].ptr(), start.ptr(), Py_GE);
            // A negative result means the comparison raised; the set error is turned into a C++
            // exception.
            if (r < 0) throw py::error_already_set();
            if (r) pairs.append(pair);
        }
        kept[item.first] = pairs;
    }
    self.attr("missing_value_segments") = kept;
    return py::none();
}

// The steps run in dependency order. merge_step must be settled before the bars are built. The
// bars, validity and log price feed the horizon clock and the segments. The slice comes last, so
// every earlier step sees all loaded rows.
py::object prepare_all(vx::Args a) {
    for (const char* step : {"update_merge_step", "prepare_basic_data", "prepare_cumulative_horizon",
                             "prepare_missing_value_segments", "prepare_funding", "slice_from_start_time"})
        a[0].attr(step)();
    return py::none();
}

// The parameter list repeats kFields' order after self, which init relies on.
vx::Define d1("ReturnPreparedData", "__init__",
              "self, return_type, is_inner_move, merge_step, is_internal_weighted, start_time, end_time, price, move, "
              "funding_rate, funding_time",
              &init);
vx::Define d2("ReturnPreparedData", "update_merge_step", "self", &update_merge_step);
vx::Define d3("ReturnPreparedData", "prepare_basic_data", "self", &prepare_basic_data);
vx::Define d4("ReturnPreparedData", "prepare_cumulative_horizon", "self", &prepare_cumulative_horizon);
vx::Define d5("ReturnPreparedData", "prepare_missing_value_segments", "self", &prepare_missing_value_segments);
vx::Define d6("ReturnPreparedData", "prepare_funding", "self", &prepare_funding);
vx::Define d7("ReturnPreparedData", "slice_from_start_time", "self", &slice_from_start_time);
vx::Define d8("ReturnPreparedData", "prepare_all", "self", &prepare_all);

}  // namespace
