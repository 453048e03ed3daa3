// Reading a file that must be a regular file, shared by the file writer and
// the model info store: whatever else stands at a path (a named pipe, a
// device) is refused before anything is read from it. And the folders both
// write into: a link standing where a folder of an output tree goes is
// replaced, never written through.
#pragma once

#include "ext/frame/api.h"

#include <string>

namespace vx::files {

// What the mode of a file that is neither a regular file nor a directory
// names: "a named pipe", "a character device", ...
inline py::str special_kind(py::handle mode) {
    py::module_ stat = py::module_::import("stat");
    if (truth(stat.attr("S_ISFIFO")(mode))) return py::str("a named pipe");
    if (truth(stat.attr("S_ISCHR")(mode))) return py::str("a character device");
    if (truth(stat.attr("S_ISBLK")(mode))) return py::str("a block device");
    if (truth(stat.attr("S_ISSOCK")(mode))) return py::str("a socket");
    return py::str("not a regular file");
}

// The host's error for a special file where a regular one is needed, in the
// text its own file copy uses ("`path` is a named pipe").
[[noreturn]] inline void raise_special_file(py::handle path, py::handle mode) {
    py::object type = py::module_::import("shutil").attr("SpecialFileError");
    py::object error = type(py::str("`{}` is {}").format(path, special_kind(mode)));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

inline bool is_regular(py::handle mode) {
    return truth(py::module_::import("stat").attr("S_ISREG")(mode));
}

// os.open for builtins.open's `opener`, without blocking: a named pipe with
// no writer opens at once instead of waiting for one.
inline py::object open_without_blocking(py::object path, int flags) {
    py::module_ os = py::module_::import("os");
    int extra = 0;
    for (const char* flag : {"O_NONBLOCK", "O_NOCTTY"})
        if (py::hasattr(os, flag)) extra |= os.attr(flag).cast<int>();
    return os.attr("open")(path, flags | extra);
}

inline void close_quietly(py::handle file) {
    try {
        file.attr("close")();
    } catch (py::error_already_set&) {
    }
}

// `path` opened for reading in `mode` ("r", "rb"), as builtins.open opens it
// (its errors for a missing path or a directory), refused with the host's
// SpecialFileError unless it is a regular file. The caller closes the file.
inline py::object open_regular(py::handle path, const char* mode) {
    py::object file = py::module_::import("builtins").attr("open")(
        path, mode, py::arg("opener") = py::cpp_function(&open_without_blocking));
    try {
        py::object st = py::module_::import("os").attr("fstat")(file.attr("fileno")());
        if (!is_regular(st.attr("st_mode"))) raise_special_file(path, st.attr("st_mode"));
    } catch (...) {
        close_quietly(file);
        throw;
    }
    return file;
}

// A link standing at `path`, where a folder inside an output tree is to be
// written, is replaced by a real (empty) folder, so nothing is written through
// it to wherever it points; the place it points to is left as it is. Anything
// else at `path` (a folder, a file, nothing) stays, and the write then meets it.
inline void replace_folder_link(py::handle path) {
    py::module_ os = py::module_::import("os");
    if (!truth(os.attr("path").attr("islink")(path))) return;
    os.attr("unlink")(path);
    os.attr("mkdir")(path);
}

// Whether `name` is a temporary file of the file writer
// (".NAME-PID-RANDOM-tmp.EXT"), which a write ended by a signal leaves behind.
inline bool is_writer_temp(const std::string& name) {
    auto digits = [&](size_t from, size_t to, bool hex) {
        if (from >= to) return false;
        for (size_t i = from; i < to; ++i) {
            char c = name[i];
            if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    if (name.empty() || name[0] != '.') return false;
    size_t tag = name.rfind("-tmp");
    if (tag == std::string::npos || tag < 20) return false;
    size_t ext = tag + 4;
    if (ext < name.size() && (name[ext] != '.' || name.find('.', ext + 1) != std::string::npos)) return false;
    size_t random = tag - 16;
    if (name[random - 1] != '-' || !digits(random, tag, true)) return false;
    size_t dash = name.rfind('-', random - 2);
    return dash != std::string::npos && dash >= 1 && digits(dash + 1, random - 1, false);
}

}  // namespace vx::files
