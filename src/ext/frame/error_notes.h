// Notes on Python errors: the error keeps its type and message, and a note
// (BaseException.add_note) says where the failing value sits or what to do
// about it. The host prints notes under the message.
#pragma once

#include "ext/frame/api.h"

#include <string>
#include <utility>

namespace vx {

// Adds `text` to the notes of the error in flight (a Python text, for one
// that holds undecodable bytes of a path; or UTF-8).
inline void add_note(py::error_already_set& e, py::handle text) { e.value().attr("add_note")(text); }
inline void add_note(py::error_already_set& e, const std::string& text) { add_note(e, py::str(text)); }

// Raises `type` (a Python exception class) with the one argument `arg` (a
// message, or the key of a KeyError) and one note.
[[noreturn]] inline void raise_with_note(PyObject* type, py::handle arg, const std::string& note) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(arg);
    exc.attr("add_note")(py::str(note));
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise_with_note(PyObject* type, const std::string& message, const std::string& note) {
    raise_with_note(type, py::str(message), note);
}

// The note naming a setting and the value given: "KEY is repr(VALUE)".
inline std::string value_note(const char* key, py::handle value) { return std::string(key) + " is " + vx::repr(value); }

// Raises ValueError `message` (an option's fixed message) with the note
// naming the setting and the value given; without the note where the value
// has no repr.
[[noreturn]] inline void raise_with_value_note(const std::string& message, const char* key, py::handle value) {
    std::string note;
    try {
        note = value_note(key, value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw py::value_error(message);
    }
    raise_with_note(PyExc_ValueError, message, note);
}

// The key of a KeyError in flight, or none when the error is another one.
inline py::object missing_key(const py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) return py::object();
    py::object args = e.value().attr("args");
    if (py::len(args) != 1) return py::object();
    return args[py::int_(0)];
}

// Whether `mapping` lacks `key` (a lookup that fails in another way counts
// as holding it, so no note blames the mapping).
inline bool lacks(py::handle mapping, py::handle key) {
    const int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 0;
}

// Runs `read`, the lookups of one parameter mapping; a KeyError for a key the
// mapping lacks gets the note "in " and `path`, so a key that several
// mappings share ("name", "vlimits", ...) says which one misses it.
template <class F>
auto reading(py::handle mapping, const std::string& path, F&& read) -> decltype(read()) {
    try {
        return std::forward<F>(read)();
    } catch (py::error_already_set& e) {
        py::object key = missing_key(e);
        if (key && lacks(mapping, key)) add_note(e, "in " + path);
        throw;
    }
}

}  // namespace vx
