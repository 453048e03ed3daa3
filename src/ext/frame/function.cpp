// The module's function type: vectorcall with a parameter table, Python's own
// argument-error texts, binding as a method, a signature line as docstring, and
// pickling by reference through a submodule path.
#include "ext/frame/frame.h"
#include "ext/frame/stops.h"
#include "core/threads/stop.h"

#include <cstring>
#include <stdexcept>

namespace vx::frame {

// The module name reported as __module__. Pickle resolves each function's path under this module.
const char* const kModuleName = "velmora._ext";

namespace {

// The vectorcall pointer sits at the offset that function_type registers. All object fields are
// owned references released by dealloc, and only data may be null.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* text_signature;  // "(params)", read by inspect.signature and help()
    PyObject* path;
    // The names are interned so that call can first match keyword names by identity.
    PyObject* names;     // tuple of interned parameter names
    // The defaults belong to the last len(defaults) names, and nrequired counts the names before
    // them.
    PyObject* defaults;  // tuple of defaults of the trailing parameters
    Py_ssize_t nrequired;
    Impl impl;
    PyObject* data;
};

PyObject* module_name_str() {
    static PyObject* s = PyUnicode_InternFromString(kModuleName);
    return s;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython words missing arguments.
PyObject* format_missing(const std::vector<PyObject*>& missing) {
    std::string out;
    const size_t n = missing.size();
    for (size_t i = 0; i < n; ++i) {
        PyObject* r = PyObject_Repr(missing[i]);
        if (!r) return nullptr;
        const char* s = PyUnicode_AsUTF8(r);
        std::string piece = s ? s : "";
        Py_DECREF(r);
        if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        out += piece;
    }
    return PyUnicode_FromString(out.c_str());
}

// A conversion to a C++ value that failed, as the TypeError Python would raise:
// "<qualname>() cannot use a value of type <type>".
void cast_failure(PyObject* qualname, const std::string& what) {
    // pybind11's cast_error text is parsed for the Python type name. "Unable to cast Python
    // instance of type <class 'str'> ..." gives "f() cannot use a value of type str". Any other
    // text falls back to "the type given".
    static const std::string head = "Unable to cast Python instance of type <class '";
    std::string type = "the type given";
    if (what.rfind(head, 0) == 0) {
        size_t end = what.find("'>", head.size());
        if (end != std::string::npos) type = "type " + what.substr(head.size(), end - head.size());
    }
    PyErr_Format(PyExc_TypeError, "%U() cannot use a value of %s", qualname, type.c_str());
}

// Positionals fill the slots first, then keywords. Next come the too-many check, then the missing
// check, then the defaults. Only then does impl run, and any C++ exception is turned into a Python
// error.
PyObject* call(PyObject* self_obj, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self_obj);
    const Py_ssize_t nparams = PyTuple_GET_SIZE(f->names);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    // Up to 16 parameters use this stack array; more go to the heap vector.
    PyObject* stack_slots[16];
    std::vector<PyObject*> heap_slots;
    PyObject** slots = stack_slots;
    if (nparams > 16) {
        heap_slots.assign(nparams, nullptr);
        slots = heap_slots.data();
    } else {
        for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = nullptr;
    }
    // Extra positionals are not copied. The check after the keywords reports them, so a keyword
    // error is raised before a too-many one.
    for (Py_ssize_t i = 0; i < given && i < nparams; ++i) slots[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < nparams; ++i) {
                if (PyTuple_GET_ITEM(f->names, i) == key) { idx = i; break; }
            }
            if (idx < 0) {
                // Keyword names that are not interned fall back to a text comparison.
                for (Py_ssize_t i = 0; i < nparams; ++i) {
                    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key);
                    if (eq == 0) { idx = i; break; }
                }
            }
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            // The slot is already filled, either positionally or by a repeated keyword.
            if (slots[idx] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            // Keyword values follow the positional ones in args.
            slots[idx] = args[given + k];
        }
    }
    // Example: nrequired 2, nparams 3 and given 4 give "f() takes from 2 to 3 positional arguments
    // but 4 were given".
    if (given > nparams) {
        const Py_ssize_t ndefaults = nparams - f->nrequired;
        PyObject* sig = ndefaults
            ? PyUnicode_FromFormat("from %zd to %zd", f->nrequired, nparams)
            : PyUnicode_FromFormat("%zd", nparams);
        if (!sig) return nullptr;
        const bool plural = ndefaults ? true : nparams != 1;
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                     f->qualname, sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
        Py_DECREF(sig);
        return nullptr;
    }
    std::vector<PyObject*> missing;
    // Only the required slots can be missing. If a and b are unset, the message reads "missing 2
    // required positional arguments: 'a' and 'b'".
    for (Py_ssize_t i = 0; i < f->nrequired; ++i)
        if (!slots[i]) missing.push_back(PyTuple_GET_ITEM(f->names, i));
    if (!missing.empty()) {
        PyObject* list = format_missing(missing);
        if (!list) return nullptr;
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                     f->qualname, (Py_ssize_t)missing.size(), missing.size() == 1 ? "" : "s", list);
        Py_DECREF(list);
        return nullptr;
    }
    // The slots hold borrowed references, and the defaults are borrowed from the tuple that f
    // owns.
    for (Py_ssize_t i = f->nrequired; i < nparams; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);

    try {
        py::object result = f->impl(Args{slots, nparams, f->data});
        // An impl that returns an empty object gives None.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::cast_error& e) {
        // a value no reader checked: a TypeError in Python's terms, never the C++ type
        cast_failure(f->qualname, e.what());
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (vx::core::threads::Stopped&) {  // a piece of a stopped day's work, not started
        // raise_stopped throws an error_already_set, and restoring it sets that Python error for
        // the nullptr return.
        try {
            vx::raise_stopped();
        } catch (py::error_already_set& e) {
            e.restore();
        }
    } catch (std::exception& e) {
        // Any other C++ exception becomes a RuntimeError carrying what().
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

void dealloc(PyObject* self_obj) {
    auto* f = reinterpret_cast<FunctionObject*>(self_obj);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->text_signature);
    Py_XDECREF(f->path);
    Py_XDECREF(f->names);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->data);
    Py_TYPE(self_obj)->tp_free(self_obj);
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class, or with None as the instance, yields the function itself. Access
    // through an instance yields a bound method that supplies self as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_module(PyObject*, void*) { return Py_NewRef(module_name_str()); }
PyObject* get_name(PyObject* s, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(s)->name); }
PyObject* get_qualname(PyObject* s, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(s)->qualname);
}
PyObject* get_doc(PyObject* s, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(s)->doc); }
PyObject* get_text_signature(PyObject* s, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(s)->text_signature);
}
PyObject* get_defaults(PyObject* s, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(s);
    // An empty defaults tuple reads as None, as it does for Python's own functions.
    if (PyTuple_GET_SIZE(f->defaults) == 0) Py_RETURN_NONE;
    return Py_NewRef(f->defaults);
}

PyObject* reduce(PyObject* s, PyObject*) {
    auto* f = reinterpret_cast<FunctionObject*>(s);
    // Functions with no public path cannot be pickled.
    if (PyUnicode_GET_LENGTH(f->path) == 0) {
        PyErr_Format(PyExc_TypeError, "cannot pickle function %R", f->qualname);
        return nullptr;
    }
    // A string tells pickle to store a reference: module "velmora._ext" and the
    // dotted path through the submodule, which the restricted root lets through.
    return Py_NewRef(f->path);
}

PyGetSetDef getset[] = {
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type is built once on first use and lives in static storage. METHOD_DESCRIPTOR lets a method
// call pass self as the first vectorcall argument without creating a bound method. tp_call routes
// ordinary calls to call as well.
PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "velmora._ext.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_descr_get = descr_get;
        t.tp_getset = getset;
        t.tp_methods = methods;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

// Parses one default literal of a parameter list: None, True, False, an
// integer, a float or a quoted text.
py::object parse_literal(const std::string& text) {
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return py::str(text.substr(1, text.size() - 2));
    if (text.find_first_of(".eE") != std::string::npos && text.find_first_not_of("+-0123456789.eE") == std::string::npos)
        return py::float_(std::stod(text));
    if (text.find_first_not_of("+-0123456789") == std::string::npos && !text.empty())
        return py::int_(std::stoll(text));
    throw std::invalid_argument("unsupported default literal: " + text);
}

}  // namespace

// The type must match exactly; subclasses do not count.
bool is_function(PyObject* obj) { return Py_TYPE(obj) == function_type(); }

}  // namespace vx::frame

namespace vx {

bool is_own_function(py::handle obj, Impl impl) {
    // A null handle gives false. Matching impl pointers identify the function body.
    return obj && frame::is_function(obj.ptr()) &&
           reinterpret_cast<frame::FunctionObject*>(obj.ptr())->impl == impl;
}

}  // namespace vx

namespace vx::frame {

// Example: "cls, market='LinearSwap'" gives the names (cls, market), the defaults ('LinearSwap',)
// and nrequired 1. The signature text becomes "(cls, market='LinearSwap')".
py::object make_function(const std::string& qualname, const std::string& params, Impl impl,
                         const std::string& path, py::object data) {
    PyTypeObject* type = function_type();
    std::vector<std::string> names;
    std::vector<py::object> defaults;
    std::string doc_params;
    size_t pos = 0;
    while (pos < params.size()) {
        size_t comma = params.find(',', pos);
        std::string item = params.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? params.size() : comma + 1;
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string pname = item.substr(0, eq);
        if (!doc_params.empty()) doc_params += ", ";
        if (eq == std::string::npos) {
            // Defaults fill the trailing slots, so a required parameter after a defaulted one is
            // refused, as Python itself refuses it.
            if (!defaults.empty()) throw std::invalid_argument("non-default parameter after default: " + qualname);
            doc_params += pname;
        } else {
            py::object value = parse_literal(item.substr(eq + 1));
            // The signature shows the repr of the parsed value, so a double-quoted default text
            // appears in single quotes.
            doc_params += pname + "=" + vx::repr(value);
            defaults.push_back(value);
        }
        names.push_back(pname);
    }
    auto* f = PyObject_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = call;
    // The name is the part after the last dot. Without a dot, rfind gives npos, and npos + 1 wraps
    // to 0, so the whole qualname is used.
    f->name = PyUnicode_FromString(qualname.substr(qualname.rfind('.') + 1).c_str());
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->doc = PyUnicode_FromString((qualname + "(" + doc_params + ")").c_str());
    f->text_signature = PyUnicode_FromString(("(" + doc_params + ")").c_str());
    f->path = PyUnicode_FromString(path.c_str());
    f->names = PyTuple_New((Py_ssize_t)names.size());
    for (size_t i = 0; i < names.size(); ++i)
        PyTuple_SET_ITEM(f->names, i, PyUnicode_InternFromString(names[i].c_str()));
    f->defaults = PyTuple_New((Py_ssize_t)defaults.size());
    // PyTuple_SET_ITEM steals a reference, so each default is released into the tuple.
    for (size_t i = 0; i < defaults.size(); ++i) PyTuple_SET_ITEM(f->defaults, i, defaults[i].release().ptr());
    f->nrequired = (Py_ssize_t)(names.size() - defaults.size());
    f->impl = impl;
    // The function takes over the reference to data, which dealloc drops.
    f->data = data ? data.release().ptr() : nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace vx::frame
