// Module definition, create and exec steps, and the load stages: frame head,
// unit bodies, export stage, imported-name redistribution, restricted root.
#include "ext/frame/frame.h"

// numpy's C API is imported only as the load-time check that the running numpy
// is 1.25 or later (the build's NPY_TARGET_VERSION); arrays are reached through
// the buffer protocol and pybind11, never through the C API's function table.
#include <numpy/arrayobject.h>
// PyFrame_New, for the traceback entry of a failed load
#include <frameobject.h>

#include <deque>
#include <set>

namespace vx::frame {

namespace {

// Strong reference to the module being executed, taken in exec_step and dropped by error_exit;
// while it is set, create_step hands it back and exec_step refuses any other module.
PyObject* g_root = nullptr;        // stored root reference
// Stays -1 until the first create_step; after that, creating the module in an interpreter with any
// other id fails with ImportError.
int64_t g_interpreter = -1;        // interpreter that first created the module
// Valid only while g_root holds its module; error_exit clears the two together.
PyObject* g_root_dict = nullptr;   // borrowed from g_root
// A strong reference, set by install_restricted_root; until then it is null and settle skips it.
PyObject* g_restricted_dict = nullptr;  // the restricted root's namespace (its own copy)

// Where the exec step is, for the traceback entry of a failure.
struct Where {
    // Used as the file name of the traceback entry; it holds the unit of the last step passed to
    // at().
    std::string unit;  // empty: no traceback entry
    int line = 0;
} g_where;

// Called before each step of a stage, so a failing step's exception gets a traceback entry naming
// that unit and the step's position counter.
void at(const std::string& unit, int line) { g_where = {unit, line}; }

// Borrowed view of the root namespace; only meaningful after exec_step has set g_root_dict.
py::dict ns() { return py::reinterpret_borrow<py::dict>(g_root_dict); }

py::object sys_modules() { return py::module_::import("sys").attr("modules"); }

bool is_module(py::handle obj) { return PyModule_Check(obj.ptr()); }

// `__module__` that is true and does not begin with "_ext": the object belongs
// to a library (or, for the module's own objects, reads "velmora._ext").
bool foreign_module_attr(py::handle obj) {
    // A value with no `__module__` or an empty one counts as belonging to the module.
    if (!py::hasattr(obj, "__module__")) return false;
    py::object mod = obj.attr("__module__");
    if (!PyObject_IsTrue(mod.ptr())) return false;
    std::string text = py::str(mod);
    // rfind at position 0 is a prefix test: "numpy" gives true, "_ext.tools" gives false.
    return text.rfind("_ext", 0) != 0;
}

// Goes through sys.modules by the root's `__name__`, so once install_restricted_root has swapped
// in the restricted module, this lookup passes its `__getattribute__`, which always admits
// submodule names.
py::object submodule(const char* short_name) {
    return sys_modules()[py::str(ns()["__name__"])].attr(short_name);
}

// ------------------------------------------------------------ lazy names

// A library the load binds lazily: the stand-in module bound in its place
// until the first lookup, and what that lookup imports.
struct LazyName {
    // `bind` is the key in the root namespace; an empty `attr` means the module itself is bound,
    // otherwise that attribute of it.
    std::string bind, module, attr;
    // Holds the extra reference taken in lazy_binding, which is never released, so lazy_of's
    // identity comparisons cannot meet a reused address.
    PyObject* stand_in;  // kept for the life of the process
};

// Pointers from lazy_of stay valid while lazy_binding keeps appending.
std::deque<LazyName>& lazy_names() {  // a deque: entries never move once stored
    static std::deque<LazyName> names;
    return names;
}

// The library's object, imported now.
py::object import_target(const LazyName& lazy) {
    // Imports on every call; after the first, the import finds the module in sys.modules.
    py::object mod = py::module_::import(lazy.module.c_str());
    return lazy.attr.empty() ? mod : py::object(mod.attr(lazy.attr.c_str()));
}

// Replaces the stand-in by the library's object in every namespace the load
// bound it in: the root, the restricted root's copy, the submodules' saved
// imports.
void settle(const LazyName& lazy, const py::object& value) {
    // One key object serves every dictionary below.
    PyObject* key = PyUnicode_FromString(lazy.bind.c_str());
    if (!key) throw py::error_already_set();
    py::object k = py::reinterpret_steal<py::object>(key);
    // Before install_restricted_root runs, g_restricted_dict is null and only the root is updated.
    for (PyObject* d : {g_root_dict, g_restricted_dict}) {
        if (!d) continue;
        PyObject* cur = PyDict_GetItemWithError(d, key);
        if (cur == lazy.stand_in && PyDict_SetItem(d, key, value.ptr()) < 0) throw py::error_already_set();
        if (!cur && PyErr_Occurred()) throw py::error_already_set();
    }
    py::object modules = sys_modules();
    // The saved imports are the `_<sub>_imported_items` dicts that redistribute stores; a
    // submodule that is not registered yet, or lacks that dict, is passed over.
    for (const char* sub : submodule_names()) {
        py::str sub_key("_ext." + std::string(sub));
        if (!modules.contains(sub_key)) continue;
        py::object mod = modules[sub_key];
        std::string saved_name = "_" + std::string(sub) + "_imported_items";
        if (!py::hasattr(mod, saved_name.c_str())) continue;
        py::object saved = mod.attr(saved_name.c_str());
        if (!PyDict_Check(saved.ptr())) continue;
        PyObject* cur = PyDict_GetItemWithError(saved.ptr(), key);
        if (cur == lazy.stand_in && PyDict_SetItem(saved.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        if (!cur && PyErr_Occurred()) throw py::error_already_set();
    }
}

const LazyName* lazy_of(PyObject* obj) {
    for (const LazyName& lazy : lazy_names())
        if (lazy.stand_in == obj) return &lazy;
    return nullptr;
}

// The stand-in's attribute lookups reach the library (loading it), so code
// that holds the stand-in still finds the library's names.
py::object stand_in_getattr(Args a) {
    const LazyName* lazy = lazy_of(a.data);
    if (!lazy) throw py::attribute_error(vx::str(a[0]));
    // An import failure surfaces here, as an error of the attribute lookup.
    py::object value = import_target(*lazy);
    // Settling first means later lookups through the namespaces reach the library directly rather
    // than this hook.
    settle(*lazy, value);
    return value.attr(a[0]);
}

// Checks at load that the library is installed, the way the import would
// fail, without loading it: a blocked name (None in the module registry)
// and a missing top-level package fail the load with the import's own errors.
void check_installed(const std::string& module) {
    // The text before the first dot: "a.b.c" gives "a"; a name without a dot is kept whole, since
    // find returns npos.
    std::string top = module.substr(0, module.find('.'));
    py::object modules = sys_modules();
    // A module that is already loaded needs no further check.
    if (modules.contains(py::str(module)) && !modules[py::str(module)].is_none()) return;
    // A None entry for either the top-level package or the full name fails the load with the same
    // ModuleNotFoundError text an import would raise.
    for (const std::string& name : {top, module}) {
        if (modules.contains(py::str(name)) && modules[py::str(name)].is_none()) {
            std::string msg = "import of " + name + " halted; None in sys.modules";
            PyErr_SetString(PyExc_ModuleNotFoundError, msg.c_str());
            throw py::error_already_set();
        }
    }
    // Only the top-level package is located, so a missing subpackage shows up at first use, not at
    // load.
    py::object spec = py::module_::import("importlib.util").attr("find_spec")(top);
    if (spec.is_none()) {
        std::string msg = "No module named '" + top + "'";
        PyErr_SetString(PyExc_ModuleNotFoundError, msg.c_str());
        throw py::error_already_set();
    }
}

// What the load binds for a lazy import: the library's object itself when
// it is loaded already, else the stand-in (one per name, shared by the units).
py::object lazy_binding(const ImportSpec& imp) {
    // A null `attr` is stored as the empty string, matching LazyName's convention.
    std::string attr = imp.attr ? imp.attr : "";
    for (const LazyName& lazy : lazy_names())
        if (lazy.bind == imp.bind && lazy.module == imp.module && lazy.attr == attr) {
            PyObject* bound = PyDict_GetItemString(g_root_dict, imp.bind);
            if (bound == lazy.stand_in) return py::reinterpret_borrow<py::object>(bound);
        }
    check_installed(imp.module);
    py::object modules = sys_modules();
    if (modules.contains(py::str(imp.module)) && !modules[py::str(imp.module)].is_none()) {
        py::object mod = modules[py::str(imp.module)];
        return imp.attr ? py::object(mod.attr(imp.attr)) : mod;
    }
    py::object stand_in = py::module_::import("types").attr("ModuleType")(imp.module);
    LazyName lazy{imp.bind, imp.module, attr, stand_in.ptr()};
    // This reference belongs to the registry and is never released.
    Py_INCREF(lazy.stand_in);
    lazy_names().push_back(lazy);
    py::setattr(stand_in, "__getattr__",
                make_function("__getattr__", "name", stand_in_getattr, "",
                              py::reinterpret_borrow<py::object>(lazy.stand_in)));
    return stand_in;
}

// ---------------------------------------------------------------- directory

py::object directory_impl(Args a) {
    // `a.data` is the submodule's dotted name "_ext.<sub>" given in make_dir, looked up in
    // sys.modules at call time.
    py::object mod = sys_modules()[py::handle(a.data)];
    py::list out;
    // With `__all__`, the listing is those names plus six standard dunders; without it, every name
    // in the namespace that does not start with an underscore.
    if (py::hasattr(mod, "__all__")) {
        for (auto item : mod.attr("__all__")) out.append(item);
        for (const char* n : {"__all__", "__name__", "__doc__", "__package__", "__loader__", "__spec__"})
            out.append(py::str(n));
    } else {
        for (auto item : mod.attr("__dict__").cast<py::dict>()) {
            std::string key = py::str(item.first);
            if (key.rfind("_", 0) != 0) out.append(item.first);
        }
    }
    return std::move(out);
}

// ---------------------------------------------------------- restricted root

const std::set<std::string>& allowed_set() {
    // Built on the first call from submodule_names() and never rebuilt.
    static const std::set<std::string> s(submodule_names().begin(), submodule_names().end());
    return s;
}

py::object base_lookup(py::handle self, py::handle name) {
    // The plain module lookup, which skips `_RestrictedModule.__getattribute__` and so cannot
    // recurse; it returns a new reference, or null with an error set.
    PyObject* r = PyModule_Type.tp_getattro(self.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Builds the same message that a module's normal AttributeError carries.
[[noreturn]] void refuse(py::handle self, py::handle name) {
    std::string msg = "module '" + vx::str(base_lookup(self, py::str("__name__"))) + "' has no attribute '" +
                      vx::str(name) + "'";
    PyErr_SetString(PyExc_AttributeError, msg.c_str());
    throw py::error_already_set();
}

py::object restricted_init(Args a) {
    // Runs ModuleType's own `__init__` with self, name and doc; doc defaults to None through the
    // declared parameters.
    PyObject* r = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyModule_Type), "__init__", "OOO", a.v[0],
                                      a.v[1], a.v[2]);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    py::set allowed;
    for (const char* n : submodule_names()) allowed.add(py::str(n));
    // The underscore prefix lets restricted_getattribute read this set through the base lookup.
    py::setattr(a[0], "_allowed_names", allowed);
    return py::none();
}

py::object restricted_getattribute(Args a) {
    py::handle self = a[0], name = a[1];
    std::string key = vx::str(name);
    // Any underscore name is served unfiltered.
    if (key.rfind("_", 0) == 0) return base_lookup(self, name);
    py::object allowed = base_lookup(self, py::str("_allowed_names"));
    // Submodule names are always served.
    if (PySequence_Contains(allowed.ptr(), name.ptr()) == 1) return base_lookup(self, name);
    py::dict d = base_lookup(self, py::str("__dict__"));
    // Names outside the instance dict, such as type attributes or unknown names, get the plain
    // lookup and its ordinary error.
    if (!d.contains(name)) return base_lookup(self, name);
    py::object value = d[name];
    // A module or library object held in the namespace is reported missing: with numpy bound as
    // "np", `root.np` raises AttributeError although the entry exists.
    if (is_module(value) || foreign_module_attr(value)) refuse(self, name);
    return base_lookup(self, name);
}

// Collects submodule names first, then the listed standard names, then every other public name
// that is neither a module nor a library object, and finally sorts the lot.
py::object restricted_dir(Args a) {
    py::handle self = a[0];
    static const char* const standard[] = {"__name__", "__doc__",  "__file__",   "__package__",
                                           "__loader__", "__spec__", "__dict__", "__module__"};
    py::object allowed = base_lookup(self, py::str("_allowed_names"));
    py::dict d = base_lookup(self, py::str("__dict__"));
    py::list result;
    for (auto n : allowed)
        if (d.contains(n)) result.append(n);
    std::set<std::string> std_names;
    for (const char* s : standard) {
        std_names.insert(s);
        if (d.contains(s)) result.append(py::str(s));
    }
    for (auto item : d) {
        std::string key = py::str(item.first);
        // Dunders outside the standard list are dropped; the listed ones were already added above
        // and are then skipped by the underscore test.
        if (key.rfind("__", 0) == 0 && !std_names.count(key)) continue;
        if (key.rfind("_", 0) == 0) continue;
        if (PySequence_Contains(allowed.ptr(), item.first.ptr()) == 1) continue;
        if (is_module(item.second) || foreign_module_attr(item.second)) continue;
        // The membership test keeps a name from appearing twice.
        if (PySequence_Contains(result.ptr(), item.first.ptr()) == 0) result.append(item.first);
    }
    if (PyList_Sort(result.ptr()) < 0) throw py::error_already_set();
    return std::move(result);
}

// ---------------------------------------------------------------- stages

void frame_head() {
    // The first stage: it binds numpy, sys and types, creates the submodules, and binds the
    // kernels and helpers in the root namespace.
    py::dict g = ns();
    at("_ext", 1);
    g["np"] = py::module_::import("numpy");
    at("_ext", 2);
    g["sys"] = py::module_::import("sys");
    at("_ext", 3);
    g["types"] = py::module_::import("types");
    at("_ext", 4);
    // Also registers the root in sys.modules under the short name "_ext".
    sys_modules()["_ext"] = sys_modules()[g["__name__"]];
    int line = 5;
    py::object module_type = g["types"].attr("ModuleType");
    // Each submodule is a fresh module named by its short name and is stored three ways: as the
    // root global `_<name>_module`, as an attribute of the root, and as
    // sys.modules["_ext.<name>"].
    for (const char* name : submodule_names()) {
        at("_ext", line++);
        py::object sub = module_type(name);
        g[("_" + std::string(name) + "_module").c_str()] = sub;
        py::setattr(sys_modules()[g["__name__"]], name, sub);
        sys_modules()[("_ext." + std::string(name)).c_str()] = sub;
    }
    // Kernels are registered with an empty owner, hence the key ".<name>"; a kernel without a
    // definition is skipped, though it still uses up a position number.
    for (const char* kernel : kernel_names()) {
        at("_ext", line++);
        auto it = definitions().find(std::string(".") + kernel);
        if (it == definitions().end()) continue;
        g[kernel] = make_function(kernel, it->second.params, it->second.impl, std::string("engine.") + kernel);
    }
    // Helpers are bound under their own names in the map's sorted order; no at() call precedes
    // them.
    for (auto& [name, def] : helper_definitions()) g[name.c_str()] = make_function(name, def.params, def.impl, name);
}

// The position counter restarts at 1 for each unit and advances once per import, alias, class,
// function and preload, in that order.
void run_unit_body(const UnitSpec& u) {
    py::dict g = ns();
    int line = 1;
    for (const ImportSpec& imp : u.imports) {
        at(u.name, line++);
        if (imp.lazy) {
            g[imp.bind] = lazy_binding(imp);
            continue;
        }
        // An eager import that fails ends the load with the import's own error.
        py::object mod = py::module_::import(imp.module);
        g[imp.bind] = imp.attr ? mod.attr(imp.attr) : mod;
    }
    for (const char* alias : u.aliases) {
        at(u.name, line++);
        // Aliases import sibling submodules through their "_ext.<alias>" entries and bind them as
        // `_<alias>`; vx::unit reads these bindings later.
        PyObject* m = PyImport_ImportModule(("_ext." + std::string(alias)).c_str());
        if (!m) throw py::error_already_set();
        g[("_" + std::string(alias)).c_str()] = py::reinterpret_steal<py::object>(m);
    }
    // Calling `type` with name, bases and namespace creates each class.
    py::object type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (const ClassSpec& c : u.classes) {
        at(u.name, line++);
        py::dict cns;
        cns["__module__"] = kModuleName;
        cns["__qualname__"] = c.name;
        bool defined = false;
        // A class-values hook fills the class namespace, and its presence alone is enough for the
        // class to be created.
        auto hook = class_values().find(c.name);
        if (hook != class_values().end()) {
            hook->second(cns);
            defined = true;
        }
        for (const MethodSpec& m : c.methods) {
            std::string key = std::string(c.name) + "." + m.name;
            auto it = definitions().find(key);
            // Methods are registered as "<Class>.<method>"; any method without a definition is
            // left out of the class.
            if (it == definitions().end()) continue;
            defined = true;
            py::object f = make_function(key, it->second.params, it->second.impl, std::string(u.name) + "." + key);
            // These wrappers return a new reference, or null with an error set, which the check
            // below turns into an exception.
            if (m.kind == Kind::static_method) f = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
            if (m.kind == Kind::class_method) f = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
            if (!f) throw py::error_already_set();
            cns[m.name] = f;
        }
        // A class with neither a hook nor any defined method is not created, and its name stays
        // unbound.
        if (!defined) continue;  // not built yet
        // The base is looked up by name in the root namespace, so it must have been created
        // earlier; otherwise the lookup raises KeyError and fails the load.
        py::tuple bases = c.base ? py::make_tuple(g[c.base]) : py::tuple();
        g[c.name] = type_(c.name, bases, cns);
    }
    for (const char* fn : u.functions) {
        at(u.name, line++);
        // Functions, like kernels, are registered under ".<name>"; one without a definition is
        // skipped.
        auto it = definitions().find(std::string(".") + fn);
        if (it == definitions().end()) continue;
        g[fn] = make_function(fn, it->second.params, it->second.impl, std::string(u.name) + "." + fn);
    }
    for (const char* name : u.preloads) {
        at(u.name, line++);
        // Preloads are imported only to load them and are not bound.
        py::module_::import(name);
    }
}

// Both dicts are refilled here and handed on to the later stages through the references.
void export_stage(py::dict& all_attrs, py::dict& name_to_module) {
    py::dict g = ns();
    int line = 100;
    at("_ext", line++);
    g["sys"] = py::module_::import("sys");
    g["types"] = py::module_::import("types");
    sys_modules()["_ext"] = sys_modules()[g["__name__"]];
    at("_ext", line++);
    py::object root = sys_modules()[g["__name__"]];
    all_attrs = py::dict();
    // Takes every public root attribute at this point: kernels, helpers, classes, functions,
    // imports, and the submodules under their short names.
    for (auto item : root.attr("__dict__").cast<py::dict>()) {
        if (std::string(py::str(item.first)).rfind("_", 0) != 0) all_attrs[item.first] = item.second;
    }
    g["_all_attrs"] = all_attrs;
    at("_ext", line++);
    name_to_module = py::dict();
    // export_table pairs each public name with the short name of the submodule that owns it.
    for (auto& [name, owner] : export_table()) name_to_module[name] = owner;
    g["_name_to_module"] = name_to_module;

    // Gives the submodule a `__dir__` bound to its dotted name and also keeps the function in the
    // root as `_<sub>_dir`.
    auto make_dir = [&](const char* sub) {
        std::string fname = "_" + std::string(sub) + "_dir";
        py::object f = make_function(fname, "", directory_impl, "", py::str("_ext." + std::string(sub)));
        g[fname.c_str()] = f;
        py::setattr(submodule(sub), "__dir__", f);
    };
    // Copies each name the submodule owns that is present in all_attrs; `__all__` lists every
    // owned name, including any that were never defined.
    auto fill = [&](const char* sub) {
        at("_ext", line++);
        py::object mod = submodule(sub);
        py::list all;
        for (auto& [name, owner] : export_table()) {
            if (std::string(owner) != sub) continue;
            if (all_attrs.contains(name)) py::setattr(mod, name, all_attrs[name]);
            all.append(py::str(name));
        }
        py::setattr(mod, "__all__", all);
        make_dir(sub);
    };
    // A non-module object counts as unowned when its `__module__` is missing, empty, or starts
    // with "_ext", the converse of foreign_module_attr.
    auto unowned = [&](py::handle obj) {
        return !is_module(obj) && (!py::hasattr(obj, "__module__") || !PyObject_IsTrue(obj.attr("__module__").ptr()) ||
                                   std::string(py::str(obj.attr("__module__"))).rfind("_ext", 0) == 0);
    };
    // "weight" is skipped in this loop and filled last; "tools" is built by the special branch
    // below.
    for (const char* sub : submodule_names()) {
        if (std::string(sub) == "weight") continue;
        if (std::string(sub) != "tools") {
            fill(sub);
            continue;
        }
        at("_ext", line++);
        py::object tools = submodule("tools");
        // "tools" receives its exported names plus every non-module object that no submodule
        // claims and that belongs to the module itself.
        for (auto item : all_attrs) {
            if (is_module(item.second)) continue;
            if (name_to_module.contains(item.first)) {
                if (std::string(py::str(name_to_module[item.first])) == "tools")
                    py::setattr(tools, item.first, item.second);
            } else if (unowned(item.second)) {
                py::setattr(tools, item.first, item.second);
            }
        }
        py::list all;
        for (auto& [name, owner] : export_table())
            if (std::string(owner) == "tools") all.append(py::str(name));
        // The extras are appended after the table's names, each at most once.
        for (auto item : all_attrs) {
            if (name_to_module.contains(item.first) || !unowned(item.second)) continue;
            if (PySequence_Contains(all.ptr(), item.first.ptr()) == 0) all.append(item.first);
        }
        py::setattr(tools, "__all__", all);
        make_dir("tools");
    }
    fill("weight");
}

void redistribute(const py::dict& all_attrs, const py::dict& name_to_module) {
    py::dict g = ns();
    int line = 200;
    at("_ext", line++);
    // Collects what the units imported: every module and every library object not named in the
    // export table.
    py::dict collected;
    py::object last_name = py::none(), last_obj = py::none();
    for (auto item : all_attrs) {
        last_name = py::reinterpret_borrow<py::object>(item.first);
        last_obj = py::reinterpret_borrow<py::object>(item.second);
        if (is_module(item.second) || (!name_to_module.contains(item.first) && foreign_module_attr(item.second)))
            collected[item.first] = item.second;
    }
    // The final pair the loop saw is kept in the root as `_name` and `_obj` (both None if
    // all_attrs is empty); install_restricted_root deletes them.
    g["_name"] = last_name;
    g["_obj"] = last_obj;
    at("_ext", line++);
    const auto& subs = allowed_set();
    for (auto item : collected) {
        std::string name = py::str(item.first);
        // Each row of imported_table names one imported object and its target submodules; targets
        // not in submodule_names are ignored, and names without a row stay only in the root.
        for (auto& [row, targets] : imported_table()) {
            if (name != row) continue;
            for (const char* t : targets)
                if (subs.count(t)) py::setattr(submodule(t), item.first, item.second);
        }
    }
    // For each submodule, moves every non-dunder name that `__all__` does not list into
    // `_<sub>_imported_items`, so only its exports remain visible; settle later updates these
    // saved dicts.
    for (const char* sub : submodule_names()) {
        at("_ext", line++);
        py::dict saved;
        py::object mod = submodule(sub);
        if (!py::hasattr(mod, "__all__")) continue;
        py::object all = mod.attr("__all__");
        // The loop runs over a copy, because deleting from a dict while iterating over it raises
        // an error.
        py::dict copy = mod.attr("__dict__").attr("copy")();
        for (auto item : copy) {
            std::string key = py::str(item.first);
            if (PySequence_Contains(all.ptr(), item.first.ptr()) == 1 || key.rfind("__", 0) == 0) continue;
            saved[item.first] = item.second;
            py::delattr(mod, item.first);
        }
        py::setattr(mod, ("_" + std::string(sub) + "_imported_items").c_str(), saved);
    }
}

void install_restricted_root(const py::dict& name_to_module) {
    py::dict g = ns();
    int line = 300;
    at("_ext", line++);
    py::object root = sys_modules()[g["__name__"]];
    py::dict snapshot = root.attr("__dict__").attr("copy")();
    const auto& subs = allowed_set();
    // Removes from the root each public name exported to a known submodule, so a name exported to
    // "tools" is reachable only as `tools.<name>`; the submodules themselves stay.
    for (auto item : snapshot) {
        std::string key = py::str(item.first);
        if (key.rfind("_", 0) == 0) continue;
        if (is_module(item.second) && subs.count(key)) continue;
        if (name_to_module.contains(item.first) && subs.count(py::str(name_to_module[item.first])))
            py::delattr(root, item.first);
    }
    at("_ext", line++);
    py::dict cns;
    cns["__module__"] = kModuleName;
    cns["__qualname__"] = "_RestrictedModule";
    // The restricted type subclasses ModuleType and overrides `__init__`, `__getattribute__` and
    // `__dir__` with the functions above.
    cns["__init__"] = make_function("_RestrictedModule.__init__", "self, name, doc=None", restricted_init, "");
    cns["__getattribute__"] =
        make_function("_RestrictedModule.__getattribute__", "self, name", restricted_getattribute, "");
    cns["__dir__"] = make_function("_RestrictedModule.__dir__", "self", restricted_dir, "");
    py::object module_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyModule_Type));
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_RestrictedModule", py::make_tuple(module_type), cns);
    g["_RestrictedModule"] = cls;
    at("_ext", line++);
    g["_original_module"] = sys_modules()[g["__name__"]];
    at("_ext", line++);
    // Built with the root's name and doc; its `__init__` adds `_allowed_names`.
    py::object restricted = cls(g["__name__"], g["_original_module"].attr("__doc__"));
    g["_restricted_module"] = restricted;
    at("_ext", line++);
    // The entries are copied into a separate dict, which is why settle has to write to both.
    restricted.attr("__dict__").attr("update")(g["_original_module"].attr("__dict__"));
    // Py_XSETREF drops any earlier reference before storing the new one.
    Py_XSETREF(g_restricted_dict, Py_NewRef(restricted.attr("__dict__").ptr()));
    at("_ext", line++);
    // From here on, importing the module name returns the restricted module, while g_root still
    // holds the original.
    sys_modules()[g["__name__"]] = restricted;
    // The stage's temporaries are removed from the root namespace.
    for (const char* name : {"_original_module", "_restricted_module", "_RestrictedModule", "_all_attrs",
                             "_name_to_module"}) {
        at("_ext", line++);
        py::delattr(root, name);
    }
    for (const char* sub : submodule_names()) {
        at("_ext", line++);
        py::delattr(root, ("_" + std::string(sub) + "_module").c_str());
    }
    for (const char* name : {"_name", "_obj"}) {
        at("_ext", line++);
        py::delattr(root, name);
    }
}

// A build whose definitions do not fit the unit tables does not load.
void check_registry() {
    // Any fault at all fails the load; the message gives one fault per line.
    std::vector<std::string> faults = registry_faults();
    if (faults.empty()) return;
    std::string msg = "velmora._ext was built with definitions the module cannot place:";
    for (auto& f : faults) msg += "\n  " + f;
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw py::error_already_set();
}

// Adds to the pending exception's traceback an entry for a frame named
// `funcname` in `filename` at `line`: a frame of its own over an empty code
// object that starts at that line. The exception is taken out while the
// frame is made (nothing may run with one pending) and put back before the
// entry is added. Where the frame cannot be made, the exception goes on
// without the entry.
void add_traceback_entry(const char* funcname, const char* filename, int line) {
#if PY_VERSION_HEX >= 0x030C0000
    // Python 3.12 added this single-object form; older versions keep the type, value and traceback
    // triple.
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyFrameObject* frame = nullptr;
    if (PyObject* globals = PyDict_New()) {
        if (PyCodeObject* code = PyCode_NewEmpty(filename, funcname, line)) {
            // The frame's line comes from the empty code object's first line, which is the line
            // the traceback entry shows.
            frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
            Py_DECREF(code);
        }
        Py_DECREF(globals);
    }
    // At this point the load's own exception is out of the indicator, so only an error from making
    // the frame is cleared.
    PyErr_Clear();  // a failure to make the frame gives way to the load's own error
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, traceback);
#endif
    if (frame) {
        // PyTraceBack_Here adds the frame on top of the restored exception's traceback.
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Releasing g_root lets a later exec_step start over, and an ImportError is set if nothing else is
// pending, so the exec slot's -1 always comes with an exception.
int error_exit() {
    if (!g_where.unit.empty() && PyErr_Occurred())
        add_traceback_entry("init velmora._ext", g_where.unit.c_str(), g_where.line);
    Py_CLEAR(g_root);
    g_root_dict = nullptr;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init velmora._ext");
    return -1;
}

int exec_step(PyObject* module) {
    // Executing the module already held does nothing; any other module is refused.
    if (g_root) {
        if (g_root == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_ext' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // g_where stays empty until the first at() below, so a failure while binding `__builtins__`
    // gets no traceback entry.
    g_where = {};
    g_root = Py_NewRef(module);
    g_root_dict = PyModule_GetDict(module);
    try {
        py::dict g = ns();
        g["__builtins__"] = py::module_::import("builtins");
        at("_ext", 0);
        // numpy's import check sets its own exception on failure.
        if (PyArray_ImportNumPyAPI() < 0) return error_exit();
        check_registry();
        // Adds the registry entry under kModuleName only when the import system has not already
        // made one.
        if (!sys_modules().contains(kModuleName)) sys_modules()[kModuleName] = py::handle(module);
        frame_head();
        // Units run in unit_specs order, and each sees the bindings of those before it.
        for (const UnitSpec& u : unit_specs()) run_unit_body(u);
        py::dict all_attrs, name_to_module;
        // The order matters: the export stage reads the full namespace, redistribute needs the
        // `__all__` lists and all_attrs from it, and the restricted root deletes exported names
        // only after the submodules have their copies.
        export_stage(all_attrs, name_to_module);
        redistribute(all_attrs, name_to_module);
        install_restricted_root(name_to_module);
        at("_ext", 400);
        // Placed in the root dict, so the restricted module's copy does not get it.
        g["__test__"] = py::dict();
    } catch (py::error_already_set& e) {
        e.restore();
        return error_exit();
    } catch (py::builtin_exception& e) {
        e.set_error();
        return error_exit();
    } catch (std::exception& e) {
        // Any other C++ exception becomes an ImportError carrying what().
        PyErr_SetString(PyExc_ImportError, e.what());
        return error_exit();
    }
    return 0;
}

PyObject* create_step(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = id;
    } else if (g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeat create returns the held root with a new reference, and exec_step then sees the same
    // module and returns 0.
    if (g_root) return Py_NewRef(g_root);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    // Spec attributes copied onto the module's dunders; a missing attribute is skipped with its
    // error cleared, and `__path__` is skipped when the spec's value is None.
    static const char* const pairs[][2] = {{"loader", "__loader__"},
                                           {"origin", "__file__"},
                                           {"parent", "__package__"},
                                           {"submodule_search_locations", "__path__"}};
    for (auto& p : pairs) {
        PyObject* value = PyObject_GetAttrString(spec, p[0]);
        if (!value) {
            PyErr_Clear();
            continue;
        }
        if (!(std::string(p[1]) == "__path__" && value == Py_None)) PyDict_SetItemString(dict, p[1], value);
        Py_DECREF(value);
    }
    return module;
}

// Multi-phase initialisation: the create step first, then the exec step.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_step)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_step)},
    {0, nullptr},
};

// The module has no per-module state and no method table.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ext", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// The registries are function-local statics, constructed on first call, so Define objects
// constructed during static initialisation in any translation unit find them ready.
std::map<std::string, Definition>& definitions() {
    static std::map<std::string, Definition> defs;
    return defs;
}

std::vector<std::string>& duplicate_definitions() {
    static std::vector<std::string> keys;
    return keys;
}

std::map<std::string, ClassValuesHook>& class_values() {
    static std::map<std::string, ClassValuesHook> hooks;
    return hooks;
}

std::map<std::string, Definition>& helper_definitions() {
    static std::map<std::string, Definition> defs;
    return defs;
}

}  // namespace vx::frame

namespace vx {

// The key is "<owner>.<name>", so an empty owner gives ".<name>", the form used for kernels and
// functions; on a duplicate, emplace keeps the first definition and the key is recorded.
Define::Define(const char* owner, const char* name, const char* params, Impl impl) {
    std::string key = std::string(owner) + "." + name;
    if (!frame::definitions().emplace(key, frame::Definition{params, impl}).second)
        frame::duplicate_definitions().push_back(key);
}

// Helpers are keyed by their bare name; a duplicate is recorded the same way.
DefineHelper::DefineHelper(const char* name, const char* params, Impl impl) {
    if (!frame::helper_definitions().emplace(name, frame::Definition{params, impl}).second)
        frame::duplicate_definitions().push_back(name);
}

// Class-values hooks are keyed by class name, as run_unit_body looks them up.
DefineClassValues::DefineClassValues(const char* cls, ClassValuesHook hook) {
    if (!frame::class_values().emplace(cls, hook).second) frame::duplicate_definitions().push_back(cls);
}

// `alias` is a root global such as "_tools", bound by a unit's alias list.
py::object unit(const char* alias, const char* name) { return frame::ns()[alias].attr(name); }

py::object constant(const char* name) { return unit("_tools", "Constants").attr(name); }

py::object lib(const char* name) {
    py::object value = frame::ns()[name];
    if (frame::lazy_names().empty()) return value;
    const frame::LazyName* lazy = frame::lazy_of(value.ptr());
    if (!lazy) return value;
    py::object target = frame::import_target(*lazy);
    frame::settle(*lazy, target);
    return target;
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

void raise_value_error(const std::string& msg) { throw py::value_error(msg); }

void raise_key_error(py::handle key) {
    // The key object itself becomes the KeyError's argument.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

void raise_type_error(const std::string& msg) { throw py::type_error(msg); }

}  // namespace vx

// Returns only the definition; the create and exec slots do the work.
PyMODINIT_FUNC PyInit__ext(void) { return PyModuleDef_Init(&vx::frame::module_def); }
