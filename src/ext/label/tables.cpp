/*
 * Converts between the pandas and numpy objects of the label steps and C++ values. Row times come
 * out as an int64 vector, and result arrays go back into new DataFrames that share their memory,
 * with uint8 shown as bool. align_like reindexes an input table to a target table's rows and
 * columns only when they differ. The scalar converters and unpack raise the interpreter's own
 * errors, and the option readers turn bad direction or deduplication values into early
 * ValueErrors.
 */
#include "ext/label/tables.h"

namespace vx::label {

Array<int64_t> index_times(py::handle df) {
    py::object np = lib("np");
    // The index goes through np.asarray as C-ordered int64, which for a datetime index gives its
    // nanosecond values.
    return Array<int64_t>(as_vector<int64_t>(df.attr("index")));
}

py::object frame(py::handle arr, py::handle index, py::handle columns) {
    py::object a = py::reinterpret_borrow<py::object>(arr);
    // The uint8 array is viewed as bool, not converted, so the frame still shares its memory.
    if (py::isinstance<py::array>(a) && py::array(a).dtype().equal(py::dtype::of<uint8_t>()))
        a = a.attr("view")(lib("np").attr("bool_"));
    return lib("pd").attr("DataFrame")(a, py::arg("index") = index, py::arg("columns") = columns,
                                       py::arg("copy") = false);
}

py::object frame_like(py::handle like, py::handle arr) {
    return frame(arr, like.attr("index"), like.attr("columns"));
}

py::object align_like(py::handle like, py::handle other) {
    // When index and columns already match, the same object comes back with no reindex copy;
    // otherwise rows or columns absent from other become NaN.
    if (truth(other.attr("index").attr("equals")(like.attr("index"))) &&
        truth(other.attr("columns").attr("equals")(like.attr("columns"))))
        return py::reinterpret_borrow<py::object>(other);
    return other.attr("reindex")(py::arg("index") = like.attr("index"), py::arg("columns") = like.attr("columns"));
}

double as_double(py::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is a legitimate value, so only a pending Python error marks failure.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

int64_t as_index(py::handle obj) {
    // PyNumber_Index accepts only integer-like objects, so a float such as 3.0 raises TypeError
    // instead of being truncated.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!i) throw py::error_already_set();
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool equals(py::handle obj, const char* text) {
    int r = PyObject_RichCompareBool(obj.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    std::vector<py::object> items;
    py::iterator it = py::iter(obj);
    for (; it != py::iterator::sentinel(); ++it) {
        // The check runs before each item is stored, so iteration stops at the first surplus item
        // and even an endless iterator ends.
        if (items.size() == n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
        throw py::error_already_set();
    }
    return items;
}

void check_direction(py::handle direction) {
    if (equals(direction, "forward") || equals(direction, "backward") || equals(direction, "nearest")) return;
    raise_value_error("only support forward, backward and nearest");
}

lc::Dedup dedup_rule(py::handle deduplication_method) {
    // Any false-valued setting, such as None or an empty string, turns deduplication off.
    if (!truth(deduplication_method)) return lc::Dedup::none;
    if (equals(deduplication_method, "first")) return lc::Dedup::first;
    if (equals(deduplication_method, "last")) return lc::Dedup::last;
    raise_value_error("only support first and last for deduplication_method, got " + vx::repr(deduplication_method));
}

double dump_time_interval() { return as_double(constant("DUMP_TIME_INTERVAL")); }

PathTable path_table(py::handle prepared_data, const char* name) {
    py::object df = prepared_data.attr(name);
    Array<double> v = values<double>(df, name);
    return {df, v};
}

}  // namespace vx::label
