// Helpers shared by the functions of the data unit.
#pragma once

#include "ext/frame/api.h"
#include "ext/frame/arrays.h"
#include "ext/tools/save.h"

#include "core/data/zstd_text.h"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::data {

// The unit's functions the day assembly reads directly while the submodule
// still holds them (each is also reached through the submodule, as callers may
// replace it there).
py::object get_symbol(vx::Args a);
py::object read_raw_features(vx::Args a);
py::object process_raw_features(vx::Args a);
py::object create_empty_dataframe(vx::Args a);
py::object calculate_funding_time(vx::Args a);

// A failure caught while reading as the record keeps it: type name, ": ", text.
// Only Exception subclasses are recorded; anything else is raised again.
inline std::string failure_message(py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object type = e.type();
    return type.attr("__name__").cast<std::string>() + ": " + vx::str(e.value());
}

// Whether a failure says the machine ran short rather than anything of the
// file: MemoryError, OSError for no descriptor or no memory left (EMFILE,
// ENFILE, ENOMEM), or the CSV reader's "C error: out of memory". Such a
// failure goes to the caller (raise_shortage), never into the record.
inline bool is_shortage(py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) return true;
    if (e.matches(PyExc_OSError)) {
        PyObject* err = reinterpret_cast<PyOSErrorObject*>(e.value().ptr())->myerrno;
        if (!err || !PyLong_Check(err)) return false;
        const long n = PyLong_AsLong(err);
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        return n == EMFILE || n == ENFILE || n == ENOMEM;
    }
    if (!e.matches(PyExc_ValueError) || std::string_view(Py_TYPE(e.value().ptr())->tp_name) != "ParserError")
        return false;
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {  // no memory even for its text
        PyErr_Clear();
        return true;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    static constexpr std::string_view kOom = "C error: out of memory";
    const bool oom = !s || std::string_view(s, static_cast<size_t>(n)).ends_with(kOom);
    if (!s) PyErr_Clear();
    Py_DECREF(text);
    return oom;
}

// Raises a shortage to the caller: MemoryError and OSError as they are, the
// CSV reader's as MemoryError.
[[noreturn]] inline void raise_shortage(py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError) || e.matches(PyExc_OSError)) throw e;
    throw std::bad_alloc();
}

// The Python exception a failed read of the file at `path` stands for, as
// opening and reading it from Python would raise it (OSError and its kinds
// with the system's text; zstandard's ZstdError for bad compressed data).
// None for a lack of memory, which the callers record in their own words.
inline py::object read_failure_exception(const vcore::data::ReadFailure& f, const std::string& path) {
    using vcore::data::ReadFailure;
    py::object builtins = py::module_::import("builtins");
    switch (f.kind) {
        case ReadFailure::open_failed:
            return builtins.attr("OSError")(f.err, py::module_::import("os").attr("strerror")(f.err), py::str(path));
        case ReadFailure::read_failed:
            return builtins.attr("OSError")(f.err, py::module_::import("os").attr("strerror")(f.err), py::str(path));
        case ReadFailure::zstd_error:
            return py::module_::import("zstandard").attr("ZstdError")("zstd decompressor error: " + f.detail);
        case ReadFailure::incomplete_frame:
            return py::module_::import("zstandard").attr("ZstdError")(
                "incomplete zstd frame: the file ends inside compressed data");
        case ReadFailure::negative_path:
            return builtins.attr("ValueError")("only support path lengths of at least 0 in " + f.detail + ", got " +
                                               vx::repr(py::float_(f.value)) + " at time " + std::to_string(f.at) +
                                               " in " + vx::repr(py::str(path)));
        case ReadFailure::not_regular: {
            py::object type = py::module_::import("shutil").attr("SpecialFileError");
            return type(py::str("`{}` is {}").format(py::str(path), vx::files::special_kind(py::int_(f.mode))));
        }
        case ReadFailure::too_large:
            return builtins.attr("ValueError")("only support raw files of at most " +
                                               std::to_string(vcore::data::kMaxFileText) +
                                               " bytes of text once decompressed");
        default:
            return py::none();
    }
}

inline const char* const kOutOfMemory = "MemoryError: out of memory while reading the file";

// A read failure's record names the file it is about: where its text does not
// already (as an OSError's does), it gains ": " and the file, the way an
// OSError names its file.
inline std::string naming_file(std::string message, const std::string& path) {
    if (path.empty() || message.find(path) != std::string::npos) return message;
    const std::string quoted = vx::repr(py::str(path));
    if (message.find(quoted) != std::string::npos) return message;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message + ": " + quoted;
}

// The record of a failed read: the exception's type name, ": " and its text, naming the file.
inline std::string read_failure_message(const vcore::data::ReadFailure& f, const std::string& path) {
    py::object e = read_failure_exception(f, path);
    if (e.is_none()) return naming_file(kOutOfMemory, path);
    return naming_file(py::type::handle_of(e).attr("__name__").cast<std::string>() + ": " + vx::str(e), path);
}

// The record of a day whose file came from a later source (the first readable
// one): the sources tried before it, and why each of them failed (its record,
// which names its file), in source order.
inline std::string alternative_warning(py::handle tried, const std::string& exchange, const std::string& market,
                                       const std::string& day, const std::string& source,
                                       const std::vector<std::pair<std::string, std::string>>& causes) {
    std::string m = "AlternativeDataWarning: Sources " + vx::repr(tried) + " are not available for (" + exchange +
                    ", " + market + ", " + day + "), using " + source + " instead";
    for (auto& [failed, why] : causes) m += "; " + failed + ": " + why;
    return m;
}

// Raises it (std::bad_alloc for a lack of memory).
[[noreturn]] inline void raise_read_failure(const vcore::data::ReadFailure& f, const std::string& path) {
    py::object e = read_failure_exception(f, path);
    if (e.is_none()) throw std::bad_alloc();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

// Appends [code, message] to the list that `issues` holds under `key`.
inline void append_issue(py::handle issues, py::handle key, py::tuple code, const std::string& message) {
    py::object entries = issues.attr("setdefault")(key, py::list());
    py::list entry;
    entry.append(code);
    entry.append(py::str(message));
    entries.attr("append")(entry);
}

// The most a meta file may hold: the symbol lists of a day are a few hundred
// kilobytes, and a larger file is refused before its content is kept.
inline constexpr Py_ssize_t kMaxMetaBytes = Py_ssize_t(64) << 20;

// The whole content of a meta file, as bytes (the file is closed on every
// path). Only a regular file is read: a named pipe would block and a device
// never end; either is refused at once, as is a file beyond kMaxMetaBytes.
inline py::object read_meta_file(const std::string& path) {
    py::str name(path);
    py::object f = vx::files::open_regular(name, "rb");
    py::object raw;
    try {
        raw = f.attr("read")(kMaxMetaBytes + 1);
    } catch (...) {
        vx::files::close_quietly(f);
        throw;
    }
    f.attr("close")();
    if (py::len(raw) > static_cast<size_t>(kMaxMetaBytes))
        throw py::value_error("only support meta files of at most " + std::to_string(kMaxMetaBytes) +
                              " bytes, got more in " + vx::repr(name));
    return raw;
}

// Refuses a name that no file name or key can hold (text with a lone
// surrogate), saying which value it is (`what`: "symbols", "exchange
// names", ...) and where the surrogate stands.
inline void check_valid_text(py::handle s, const char* what) {
    if (!PyUnicode_Check(s.ptr())) return;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            py::object one = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(c)));
            const std::string message = std::string("only support ") + what + " of valid text, got " + vx::repr(s) +
                                        ": a lone surrogate " + vx::repr(one) + " at position " + std::to_string(i);
            PyErr_SetString(PyExc_ValueError, message.c_str());  // a Python error, as a failed read's step records it
            throw py::error_already_set();
        }
    }
}
inline void check_symbol_text(py::handle s) { check_valid_text(s, "symbols"); }

// The same for every item of a list or tuple (any other container is left to
// the step that uses it: a one-shot iterator must not be used up here).
inline void check_valid_texts(py::handle items, const char* what) {
    if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) return;
    for (auto item : items) check_valid_text(item, what);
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
