// Readers of the dataset build's settings: lists of texts and of numbers,
// mappings, and the runner's check of a build's four mappings.
#include "ext/frame/build_args.h"

namespace vx {

namespace {

template <class Fits>
void items_arg(py::handle obj, const char* name, const char* what, Fits fits) {
    list_arg(obj, name, what);
    bool ok = is_iterable(obj);
    py::object items = held_list(obj);  // an array's items as the steps take them (a 2-D array's are its rows)
    if (ok && (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()))) {
        if (PyList_Check(items.ptr())) items = py::tuple(items);  // a snapshot: a repr cannot change it under us
        for (py::handle item : items)
            if (!fits(item)) {
                ok = false;
                break;
            }
    }
    if (!ok) raise_type_error(std::string("only support a list of ") + what + " for " + name + ", got " + vx::repr(obj));
}

}  // namespace

void text_list_arg(py::handle obj, const char* name, const char* what) {
    items_arg(obj, name, what, [](py::handle item) { return PyUnicode_Check(item.ptr()) != 0; });
}

void number_list_arg(py::handle obj, const char* name, const char* what) {
    items_arg(obj, name, what, [](py::handle item) { return is_real_number(item); });
}

void merge_step_arg(py::handle merge_step) {
    // a bar counts rows: a float, even a whole one (6.0), is no bar length, as
    // the merge-step check and the bars read one
    bool integer = PyIndex_Check(merge_step.ptr()) && !PyFloat_Check(merge_step.ptr());
    if (integer) {
        PyObject* index = PyNumber_Index(merge_step.ptr());  // a 0-d array of floats has no index either
        if (index == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            integer = false;
        }
        Py_XDECREF(index);
    }
    if (!integer) raise_type_error("only support integer merge_step, got " + vx::repr(merge_step));
}

bool is_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    if (is_text_like(obj) || !PyMapping_Check(obj.ptr())) return false;
    const int has = PyObject_HasAttrString(obj.ptr(), "keys");
    return has == 1;
}

py::object setting(py::handle mapping, const char* key) {
    if (!is_mapping(mapping)) return py::object();
    PyObject* v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

void check_build_settings(py::handle data_params, py::handle feature_params, py::handle return_params,
                          py::handle sampler_params) {
    data::check_data_settings(data_params);
    feature::check_feature_settings(feature_params);
    label::check_return_settings(return_params);
    sampler::check_sampler_settings(sampler_params);
    label::warn_of_unreachable_horizons(return_params);
}

}  // namespace vx
