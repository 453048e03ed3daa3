/*
 * A dict subclass, made once at run time, whose instances keep a side dict "_pending" in their
 * instance __dict__. That side dict maps each key not yet built to a tuple (cdf, agg_type,
 * merge_step, df_key, cdf_key), one tuple shared by both keys of a pair. A read of one key builds
 * only that tuple's pair through MergedIntervalFeatureCalculator, files both tables and drops both
 * keys from "_pending"; every whole-map method first drains "_pending". Maps must come from
 * new_merged_map, since every method reads "_pending" from __dict__.
 */
#include "ext/feature/merged_map.h"

#include <algorithm>

namespace vx::feature {

namespace {

// Kept in the instance __dict__, not as dict items, so neither name ever shows up as a map key.
const char* const kPending = "_pending";
const char* const kKeptFrom = "_kept_from";

// Raises KeyError on a map that new_merged_map did not create.
py::object pending_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("__dict__")[kPending]; }

py::object dict_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)); }

bool contains(py::handle d, py::handle key) {
    // -1 means the lookup itself failed, for example on an unhashable key.
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Builds the pair of a pending entry and files the tables whose keys are
// still pending.
void build(py::handle self, py::handle pending, py::handle entry) {
    // Entry layout: e[0] cdf, e[1] agg_type, e[2] merge_step, e[3] df_key, e[4] cdf_key.
    py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
    py::object calc = unit("_feature", "MergedIntervalFeatureCalculator")(e[1], e[2]);
    py::tuple pair = calc.attr("calculate")(e[0]);
    for (int i = 0; i < 2; ++i) {
        if (!contains(pending, e[3 + i])) continue;  // stored by a family meanwhile
        if (PyDict_SetItem(self.ptr(), e[3 + i].ptr(), pair[i].ptr()) < 0) throw py::error_already_set();
        if (PyDict_DelItem(pending.ptr(), e[3 + i].ptr()) < 0) throw py::error_already_set();
    }
}

// The value under a pending key, built now; a null object when the key is
// not pending.
py::object lookup_pending(py::handle self, py::handle key) {
    py::object pending = pending_of(self);
    PyObject* entry = PyDict_GetItemWithError(pending.ptr(), key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // A strong reference, because build deletes the entry from "_pending", which may hold the
    // tuple's last reference.
    py::object keep = py::reinterpret_borrow<py::object>(entry);
    build(self, pending, keep);
    // The plain dict lookup, so a value missing after the build raises KeyError instead of
    // recursing into __missing__.
    PyObject* v = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_key_error(key);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Builds every pending entry, in the order they were filed.
void build_all(py::handle self) {
    py::object pending = pending_of(self);
    // Loops on the size rather than iterating, since build mutates "_pending". Each pass removes
    // at least the first key: add_pending files an entry only under that entry's own keys, so the
    // first key is e[3] or e[4] of its value.
    while (PyDict_Size(pending.ptr()) > 0) {
        py::object first = py::list(pending.attr("values")())[0];
        build(self, pending, first);
    }
}

void method(py::object cls, const char* name, py::cpp_function f) { cls.attr(name) = f; }

py::object make_type() {
    py::dict ns;
    ns["__module__"] = py::str("velmora._ext");
    // type(name, (dict,), ns) creates the subclass, so the base dict storage keeps the built
    // entries.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "MergedBarMap", py::make_tuple(dict_type()), ns);
    method(cls, "__missing__", py::cpp_function(
                                   [](py::object self, py::object key) -> py::object {
                                       py::object v = lookup_pending(self, key);
                                       // A key that is neither built nor pending raises KeyError,
                                       // as dict.__missing__ does.
                                       if (!v) raise_key_error(key);
                                       return v;
                                   },
                                   py::name("__missing__"), py::is_method(cls)));
    method(cls, "__contains__", py::cpp_function(
                                    [](py::object self, py::object key) -> bool {
                                        // A pending key counts as present without being built.
                                        return contains(self, key) || contains(pending_of(self), key);
                                    },
                                    py::name("__contains__"), py::is_method(cls)));
    method(cls, "get", py::cpp_function(
                           [](py::object self, py::object key, py::object dflt) -> py::object {
                               // dict.get never calls __missing__, so get looks in "_pending"
                               // itself.
                               PyObject* v = PyDict_GetItemWithError(self.ptr(), key.ptr());
                               if (v) return py::reinterpret_borrow<py::object>(v);
                               if (PyErr_Occurred()) throw py::error_already_set();
                               py::object built = lookup_pending(self, key);
                               return built ? built : dflt;
                           },
                           py::name("get"), py::is_method(cls), py::arg("key"), py::arg("default") = py::none()));
    // a stored value wins over the pending build
    method(cls, "__setitem__", py::cpp_function(
                                   [](py::object self, py::object key, py::object value) {
                                       py::object pending = pending_of(self);
                                       // Only this key leaves "_pending". The other key of the
                                       // same entry stays pending, and its later build still fills
                                       // that key alone.
                                       if (contains(pending, key) && PyDict_DelItem(pending.ptr(), key.ptr()) < 0)
                                           throw py::error_already_set();
                                       if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0)
                                           throw py::error_already_set();
                                   },
                                   py::name("__setitem__"), py::is_method(cls)));
    method(cls, "clear", py::cpp_function(
                             [](py::object self) {
                                 // Both are cleared, so no pending entry can refill the emptied
                                 // map.
                                 PyDict_Clear(pending_of(self).ptr());
                                 PyDict_Clear(self.ptr());
                             },
                             py::name("clear"), py::is_method(cls)));
    // whole-map operations: the dict's own, on the complete map
    for (const char* name : {"keys", "values", "items", "__iter__", "__len__", "__reversed__", "copy", "pop",
                             "popitem", "setdefault", "update", "__delitem__", "__eq__", "__ne__", "__repr__",
                             "__or__", "__ror__", "__ior__", "__reduce_ex__"}) {
        // Bound here and captured by value, so each wrapper calls its own dict method.
        py::object base = dict_type().attr(name);
        method(cls, name, py::cpp_function(
                              [base](py::args args, py::kwargs kwargs) -> py::object {
                                  // args[0] is self.
                                  build_all(args[0]);
                                  return base(*args, **kwargs);
                              },
                              py::name(name), py::is_method(cls)));
    }
    return cls;
}

py::object merged_map_type() {
    // Every map is an instance of this single class, so is_merged_map recognises each map made
    // here.
    static py::object* type = new py::object(make_type());  // kept for the life of the process
    return *type;
}

}  // namespace

py::object new_merged_map() {
    py::object m = merged_map_type()();
    // Set before the map is returned, because every method reads it.
    m.attr("__dict__")[kPending] = py::dict();
    return m;
}

bool is_merged_map(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), merged_map_type().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void add_pending(py::handle map, py::handle cdf, py::handle agg_type, py::handle merge_step, py::handle df_key,
                 py::handle cdf_key) {
    py::object pending = pending_of(map);
    py::tuple entry = py::make_tuple(cdf, agg_type, merge_step, df_key, cdf_key);
    for (py::handle k : {df_key, cdf_key}) {
        // Goes through PyDict_DelItem, not the overridden __delitem__, which would first build
        // every pending entry.
        if (contains(map, k) && PyDict_DelItem(map.ptr(), k.ptr()) < 0) throw py::error_already_set();
        pending[k] = entry;
    }
}

bool pending_bar(py::handle map, py::handle key, PendingBar* bar) {
    if (!is_merged_map(map)) return false;
    py::object pending = pending_of(map);
    PyObject* entry = PyDict_GetItemWithError(pending.ptr(), key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
    bar->cdf = e[0];
    bar->agg_type = e[1];
    bar->merge_step = e[2];
    // The key names the open-bar table when it equals cdf_key: with df_key "em.price_60s" and
    // cdf_key "em.cprice_60s", the second gives current = true.
    const int same = PyObject_RichCompareBool(e[4].ptr(), key.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    bar->current = same == 1;
    return true;
}

void set_kept_from(py::handle map, int64_t start_time) {
    py::reinterpret_borrow<py::object>(map).attr("__dict__")[kKeptFrom] = py::int_(start_time);
}

bool kept_from(py::handle map, int64_t* start_time) {
    if (!is_merged_map(map)) return false;
    py::object d = py::reinterpret_borrow<py::object>(map).attr("__dict__");
    // Absent when set_kept_from was never called on this map.
    PyObject* v = PyDict_GetItemString(d.ptr(), kKeptFrom);
    if (!v) return false;
    *start_time = py::cast<int64_t>(py::handle(v));
    return true;
}

std::ptrdiff_t first_kept_row(py::handle index, const int64_t* ts, std::ptrdiff_t n, int64_t start_time) {
    if (n == 0) return 0;
    py::object dtype = index.attr("dtype");
    // On any other dtype the row times may not mean nanosecond labels, so every row is kept.
    if (!dtype.equal(lib("np").attr("dtype")("int64"))) return 0;
    for (std::ptrdiff_t i = 1; i < n; ++i)
        if (ts[i] < ts[i - 1]) return 0;
    // Example: ts {10, 20, 30} with start_time 20 gives 1, and start_time 35 gives 3, keeping no
    // row.
    return std::lower_bound(ts, ts + n, start_time) - ts;
}

py::list built_keys(py::handle map) {
    // Reads the underlying dict directly, so the overridden keys(), which would build everything,
    // is bypassed.
    PyObject* keys = PyDict_Keys(map.ptr());
    if (!keys) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(keys);
}

}  // namespace vx::feature
