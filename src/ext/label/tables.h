// Tables of the label unit as the C++ side sees them: a DataFrame's values as
// a column-major array (a view where the frame is one block of that type),
// its row times, result frames over new arrays, and the label lookup of
// target times.
#pragma once

#include "core/labels/path.h"
#include "core/labels/target_steps.h"
#include "core/threads/pool.h"
#include "ext/frame/api.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace vx::label {

namespace lc = vx::core::labels;

// Values read from a table: any strides (a sliced table is read in place).
template <class T>
using Array = py::array_t<T, py::array::forcecast>;
// New result arrays: column-major, each column contiguous.
template <class T>
using Out = py::array_t<T, py::array::f_style | py::array::forcecast>;

// An array of T in the given layout ("F" or "C"): numpy's own conversion
// (its errors for values of another kind), no copy where `obj` already is one.
template <class T, int Flags = py::array::f_style | py::array::forcecast>
py::array_t<T, Flags> as_array(py::handle obj, const char* order = "F") {
    py::object a = lib("np").attr("asarray")(obj, py::arg("dtype") = py::dtype::of<T>(), py::arg("order") = order);
    auto r = py::array_t<T, Flags>::ensure(a);
    if (!r) raise_type_error("only support numeric arrays");
    return r;
}
template <class T>
using Vector = py::array_t<T, py::array::c_style | py::array::forcecast>;
template <class T>
Vector<T> as_vector(py::handle obj) {
    return as_array<T, py::array::c_style | py::array::forcecast>(obj, "C");
}

// A table's values as T (float64, int64 or uint8 for truth values, which
// are read in place).
template <class T>
Array<T> values(py::handle df, const char* what) {
    py::object v = df.attr("to_numpy")();
    if constexpr (std::is_same_v<T, uint8_t>) {
        py::object np = lib("np");
        if (truth(v.attr("dtype").attr("__eq__")(np.attr("dtype")("bool")))) v = v.attr("view")(np.attr("uint8"));
    }
    if (py::len(v.attr("shape")) != 2) raise_value_error(std::string("only support 2-dimensional data for ") + what);
    return as_array<T, py::array::forcecast>(v, "K");
}

// New column-major arrays.
template <class T>
Out<T> new_array(py::ssize_t rows, py::ssize_t cols) {
    return Out<T>({rows, cols});
}

// Column j of a 2-D array, as a strided column.
template <class T, int Flags>
lc::Col<T> column(const py::array_t<T, Flags>& a, py::ssize_t j) {
    return {a.data() + j * (a.strides(1) / static_cast<py::ssize_t>(sizeof(T))),
            a.strides(0) / static_cast<py::ssize_t>(sizeof(T))};
}
template <class T>
T* column_out(Out<T>& a, py::ssize_t j) {
    return a.mutable_data() + j * a.shape(0);
}

// Row times of a table's index, int64 nanoseconds.
Array<int64_t> index_times(py::handle df);

// A new DataFrame over `arr` with the given index and columns (no copy); a
// uint8 array becomes a table of truth values.
py::object frame(py::handle arr, py::handle index, py::handle columns);
py::object frame_like(py::handle like, py::handle arr);

// `other` with the rows and columns of `like` (itself when both match).
py::object align_like(py::handle like, py::handle other);

// fn(j) for every column j in [0, m) on the core's thread pool. Columns are
// independent: each call writes only its own column's outputs, so results do
// not depend on the thread count. Call without the GIL.
template <class Fn>
void each_column(py::ssize_t m, const Fn& fn) {
    vx::core::threads::parallel_for(m, [&fn](std::ptrdiff_t j) { fn(static_cast<py::ssize_t>(j)); });
}

// Runs fn(j, rows) for every column j without the GIL, where rows[k] holds
// the rows of column j of targets[k]. A target that is not a row time fails
// as the table's label lookup does (KeyError), for the first such column:
// fn is not called for that column, and the outputs are left to be dropped.
template <class Fn>
void by_column(const lc::RowIndex& idx, std::initializer_list<Array<int64_t>> targets, py::ssize_t m, Fn fn) {
    const std::size_t k = targets.size();
    const py::ssize_t n = idx.size();
    for (const Array<int64_t>& t : targets)
        if (t.ndim() != 2 || t.shape(0) != n || t.shape(1) != m) raise_value_error("only support target times on the rows of the index");
    std::vector<const Array<int64_t>*> tables;
    for (const Array<int64_t>& t : targets) tables.push_back(&t);
    struct Missing {
        int64_t time;
    };
    try {
        py::gil_scoped_release nogil;
        each_column(m, [&](py::ssize_t j) {
            // scratch of this thread, kept from column to column
            thread_local std::vector<std::vector<std::ptrdiff_t>> scratch;
            if (scratch.size() < k) scratch.resize(k);
            std::vector<const std::ptrdiff_t*> rows(k);
            for (std::size_t i = 0; i < k; ++i) {
                scratch[i].resize(static_cast<std::size_t>(n));
                const lc::ColI col = column(*tables[i], j);
                const std::ptrdiff_t bad = lc::target_rows(idx, col, scratch[i].data());
                if (bad >= 0) throw Missing{col[bad]};
                rows[i] = scratch[i].data();
            }
            fn(j, rows.data());
        });
    } catch (const Missing& e) {
        raise_key_error(py::int_(e.time));
    }
}

// The host's conversions and comparisons.
double as_double(py::handle obj);
int64_t as_index(py::handle obj);
bool equals(py::handle obj, const char* text);  // obj == text
// Exactly n items of an iterable, with the host's unpacking errors.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

double dump_time_interval();

// Options whose bad values would otherwise fail deep in a step with another
// library's words: tested when a horizon starts, before any target search.
// direction: "forward", "backward" or "nearest" under every return rule.
void check_direction(py::handle direction);
// deduplication_method: false-valued (off), "first" or "last".
lc::Dedup dedup_rule(py::handle deduplication_method);

// Values of the prepared data's tables, read with their row index.
struct PathTable {
    py::object df;
    Array<double> v;
};
PathTable path_table(py::handle prepared_data, const char* name);

}  // namespace vx::label
