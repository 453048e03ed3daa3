// What every unit of the extension uses: defining its functions and methods,
// and reaching other units, constants and libraries at call time.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace vx {

// The bound arguments of one call, one per declared parameter, in order
// (for a method the first one is `self` or `cls`). Defaults are filled in.
struct Args {
    PyObject* const* v;
    Py_ssize_t n;
    PyObject* data;  // the data the function was made with (frame use), or nullptr
    py::handle operator[](Py_ssize_t i) const { return v[i]; }
};

// A function body. Python exceptions propagate (py::error_already_set), and
// pybind11's builtin exceptions (py::value_error, py::key_error, ...) become
// the matching Python exception.
using Impl = py::object (*)(Args);

// Defines a module-level function (owner "") or a method of the class named
// `owner`. `params` is the parameter list as it reads in the signature line,
// defaults as literals: "data, content, dtype, save_path, ni=-1",
// "cls, market='LinearSwap'". Where the definition lands in its unit, and
// whether a method is static or a class method, is fixed by the unit tables.
// Use at namespace scope: `static vx::Define d("", "save_data", "...", &save_data);`
struct Define {
    Define(const char* owner, const char* name, const char* params, Impl impl);
};

// Defines a private module-level helper `name` (beginning with "_"): bound in
// the root namespace, exported by no submodule, listed by no `dir()`, and
// pickled by reference, so that another process (a pool worker) finds it
// there after importing the module.
struct DefineHelper {
    DefineHelper(const char* name, const char* params, Impl impl);
};

// Class-level values of a class (only Constants has any): the hook fills the
// namespace the class is created from, before its methods are added.
using ClassValuesHook = void (*)(py::dict ns);
struct DefineClassValues {
    DefineClassValues(const char* cls, ClassValuesHook hook);
};

// Console output goes through Python's print: py::print(...).

// Another unit's class or function, resolved through its alias at call time:
// unit("_tools", "save_data") is `_tools.save_data`.
py::object unit(const char* alias, const char* name);

// Whether `obj` is one of the module's own functions running `impl`: a caller
// can tell whether a public function was replaced on its submodule.
bool is_own_function(py::handle obj, Impl impl);

// A run-wide setting, read from the Constants registry at call time.
py::object constant(const char* name);

// A library name bound in the root namespace ("np", "pd", "lgb", ...). Names
// the load binds lazily (libraries only some entries use) are imported on
// their first lookup here.
py::object lib(const char* name);

// Python's own str() and repr() of an object, as std::string.
std::string str(py::handle obj);
std::string repr(py::handle obj);

// Python's truth test of an object (errors propagate).
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether an object is the text `text`.
inline bool is_text(py::handle obj, const char* text) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// Argument readers: numbers taken from Python values with Python's error
// kinds (TypeError for a value of another kind, ValueError for one out of
// range), naming the argument, never a C++ type.
// real_arg: a real number (int, float, numpy scalars; no text, no complex):
// else TypeError "only support a number for <name>, got <repr>".
double real_arg(py::handle obj, const char* name);
// whole_arg: an int (anything Python takes as an index) or a float holding a
// whole value within 64 bits, taken as that integer; else "only support
// integer <name>, got <repr>" (TypeError for no real number, ValueError for a
// fraction, NaN, an infinity or a value beyond 64 bits).
int64_t whole_arg(py::handle obj, const char* name);
// A text, bytes or bytearray.
bool is_text_like(py::handle obj);
// A real number Python's float() takes (int, float, numpy scalars): no text,
// no complex number.
bool is_real_number(py::handle obj);
// Whether iter() takes `obj` (errors other than TypeError propagate).
bool is_iterable(py::handle obj);
// A numpy array of one or more dimensions, a pandas Series or Index, read as
// the list it holds (its tolist(): nested lists of Python numbers and texts),
// any other value as it is. A setting that may come as an array is read
// through this before its truth is tested or its items are taken: an array's
// own truth value is ambiguous for several items and false for the single
// item 0, and a Series takes its items by label.
py::object held_list(py::handle obj);
// A pandas Series's items by position (its iloc), any other value as it is:
// where a step takes a setting's items one by one, they keep their own types
// (a float32 array's items stay float32), and a Series gives them by position
// as held_list reads it where the setting is checked.
py::object by_position(py::handle obj);
// list_arg: a setting read as a list of items (symbols, sources, patterns,
// feeds, dates...): a single text or bytes, which would be read as its
// characters, is refused with TypeError "only support a list of <what> for
// <name>, got <repr>"; anything else is left to the step that reads it.
void list_arg(py::handle obj, const char* name, const char* what);
// limits_arg: a pair of lower and upper limits whose ends, where both are
// numbers, must be in order: a lower end above the upper one is refused with
// ValueError "only support <name> with the lower limit at most the upper one,
// got <repr>". A single text is refused as by list_arg, and a list holding a
// list (a 2-D array's rows) with TypeError "only support a list of two limits
// for <name>, got <repr>"; a numpy array is read as the list it holds; other
// forms are left to the step that reads them.
void limits_arg(py::handle obj, const char* name);
// limits_in_use_arg: the pair of limits a step uses where fixed limits
// (`vlimits`) are taken when set, else quantile levels (`qlimits`), checked
// as by limits_arg under its own name; a numpy array is set when it holds an
// item, and a value whose truth cannot be told otherwise is left to the step
// that reads it.
void limits_in_use_arg(py::handle vlimits, py::handle qlimits);
// A value as the keys and paths write it: a float holding a whole number as
// its decimal integer ("10" for 10.0), anything else as str() gives it.
std::string key_text(py::handle obj);

// Raise ValueError / KeyError / TypeError with a message.
[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_key_error(py::handle key);
[[noreturn]] void raise_type_error(const std::string& msg);

}  // namespace vx
