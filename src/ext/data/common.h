// Helpers shared by the functions of the data unit.
#pragma once

#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include <string>

namespace vx::data {

// A failure caught while reading as the record keeps it: type name, ": ", text.
// Only Exception subclasses are recorded; anything else is raised again.
inline std::string failure_message(py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object type = e.type();
    return type.attr("__name__").cast<std::string>() + ": " + vx::str(e.value());
}

// Appends [code, message] to the list that `issues` holds under `key`.
inline void append_issue(py::handle issues, py::handle key, py::tuple code, const std::string& message) {
    py::object entries = issues.attr("setdefault")(key, py::list());
    py::list entry;
    entry.append(code);
    entry.append(py::str(message));
    entries.attr("append")(entry);
}

// The whole content of a file, as bytes (the file is closed on every path).
inline py::object read_file_bytes(const std::string& path) {
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object raw;
    try {
        raw = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return raw;
}

// Whether a symbol can name a raw file and its columns: no path separator, and
// neither "." nor "_", which separate the pieces of raw column names.
inline bool is_plain_symbol(const std::string& s) {
    return s.find_first_of(std::string("/\\._\0", 5)) == std::string::npos;
}

inline py::tuple code3(int a, int b, int c) { return py::make_tuple(a, b, c); }

// A float64 series over `values` (no copy), with the given index and name.
inline py::object make_series(py::handle values, py::handle index, py::handle name) {
    return lib("pd").attr("Series")(values, py::arg("index") = index, py::arg("name") = name,
                                    py::arg("copy") = false);
}

// The interval suffix of raw names: "_" + DUMP_TIME_INTERVAL + "s".
inline std::string interval_suffix() { return "_" + key_text(constant("DUMP_TIME_INTERVAL")) + "s"; }

// A series' values as a float64 numpy array (a view when it already is one).
inline py::array_t<double> float_values(py::handle series) {
    py::object arr = lib("np").attr("asarray")(series, py::arg("dtype") = lib("np").attr("float64"));
    return py::reinterpret_borrow<py::array_t<double>>(arr);
}

}  // namespace vx::data
