// Internals of the module frame: the function type, the definition registry
// and the unit tables. Units include api.h only.
#pragma once

#include "ext/frame/api.h"

#include <map>
#include <string>
#include <vector>

namespace vx::frame {

extern const char* const kModuleName;  // "velmora._ext"

// Creates one of the module's function objects. `qualname` is the name or
// "Class.name"; `path` is where a pickled reference resolves below the module
// ("tools.save_data"), empty when the function has no public path.
py::object make_function(const std::string& qualname, const std::string& params, Impl impl,
                         const std::string& path, py::object data = py::object());

bool is_function(PyObject* obj);

struct Definition {
    std::string params;
    Impl impl;
};

// Registered definitions by "owner.name" (owner "" for module-level).
std::map<std::string, Definition>& definitions();
// Definitions registered twice under one "owner.name" (a build fault the load reports).
std::vector<std::string>& duplicate_definitions();
std::map<std::string, ClassValuesHook>& class_values();
// Private helpers by name (bound in the root namespace by the frame head).
std::map<std::string, Definition>& helper_definitions();

enum class Kind { plain, static_method, class_method };

struct MethodSpec {
    const char* name;
    Kind kind;
};

struct ClassSpec {
    const char* name;
    const char* base;  // nullptr: no base
    std::vector<MethodSpec> methods;
};

struct ImportSpec {
    const char* module;  // module imported
    const char* attr;    // attribute taken from it, nullptr: the module itself
    const char* bind;    // name bound in the root namespace
    // Imported on the first lookup through vx::lib instead of at load: the load
    // only checks that the library is installed and binds a stand-in module,
    // which the first lookup replaces by the library's object everywhere the
    // load put it. For libraries that only some entries use, so that a
    // process which never calls them (a pool worker) does not pay for them.
    bool lazy = false;
};

struct UnitSpec {
    const char* name;
    std::vector<ImportSpec> imports;
    std::vector<const char*> aliases;  // submodule short names
    std::vector<ClassSpec> classes;
    std::vector<const char*> functions;
    // Modules loaded with the unit though it binds no name of them: the unit
    // reaches them only when something fails, perhaps for want of memory,
    // when loading a library could fail in its turn.
    std::vector<const char*> preloads = {};
};

// The submodule short names in their fixed order.
const std::vector<const char*>& submodule_names();
// The ten unit bodies in load order.
const std::vector<UnitSpec>& unit_specs();
// What the registered definitions get wrong against the tables (empty when
// every definition has its table entry and none is registered twice).
std::vector<std::string> registry_faults();
// The three kernels the frame head defines, in order (exported by engine).
const std::vector<const char*>& kernel_names();
// The export table: (name, owning submodule), in table order.
const std::vector<std::pair<const char*, const char*>>& export_table();
// The imported-name table: (name, target submodules), in table order.
const std::vector<std::pair<const char*, std::vector<const char*>>>& imported_table();

}  // namespace vx::frame
