// Column selection by kind, clock readings and the merge-step check.
#include "ext/frame/api.h"

#include <algorithm>
#include <vector>

namespace {

using vx::is_text;
using vx::truth;

bool starts_with(py::handle name, const char* prefix) { return truth(name.attr("startswith")(prefix)); }

// Sort key of a label name: the numbers between the first and the second "-",
// split at ",". Python floats so conversion errors read as the host's own.
std::vector<double> label_key(py::handle name) {
    py::list parts = name.attr("split")("-");
    py::list pieces = parts[1].attr("split")(",");
    std::vector<double> key;
    for (auto piece : pieces) {
        PyObject* f = PyFloat_FromString(piece.ptr());
        if (!f) throw py::error_already_set();
        key.push_back(PyFloat_AS_DOUBLE(f));
        Py_DECREF(f);
    }
    return key;
}

// Element-wise comparison of two number lists; a prefix sorts first.
bool key_less(const std::vector<double>& a, const std::vector<double>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return a[i] < b[i];
    return a.size() < b.size();
}

py::list select_labels(py::handle columns, const char* prefix) {
    std::vector<std::pair<std::vector<double>, py::object>> kept;
    for (auto name : columns)
        if (starts_with(name, prefix)) kept.emplace_back(std::vector<double>(), py::reinterpret_borrow<py::object>(name));
    for (auto& k : kept) k.first = label_key(k.second);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return key_less(x.first, y.first); });
    py::list out;
    for (auto& k : kept) out.append(k.second);
    return out;
}

py::list select_features(py::handle columns) {
    py::list out;
    py::str bar("|");
    for (auto name : columns) {
        int r = PySequence_Contains(name.ptr(), bar.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) out.append(name);
    }
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::list required_cols(py::handle columns, py::handle ctype) {
    if (!truth(ctype)) {
        py::list out = select_features(columns);
        for (auto n : select_labels(columns, "ret-")) out.append(n);
        for (auto n : select_labels(columns, "ret_decay-")) out.append(n);
        return out;
    }
    if (is_text(ctype, "feature")) return select_features(columns);
    if (is_text(ctype, "label")) return select_labels(columns, "ret-");
    if (is_text(ctype, "label_decay")) return select_labels(columns, "ret_decay-");
    throw py::value_error("only support feature, label and label_decay");
}

py::object get_required_cols(vx::Args a) { return required_cols(a[0], a[1]); }
vx::Define d_cols("", "get_required_cols", "columns, ctype=''", &get_required_cols);

py::object get_current_time(vx::Args a) {
    if (truth(a[0])) return vx::lib("datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M:%S.%f");
    return vx::lib("time").attr("perf_counter")();
}
vx::Define d_time("", "get_current_time", "is_log=True", &get_current_time);

// A merged bar must fit a whole number of times into a day: merge_step must be
// a positive integer dividing 86400 / DUMP_TIME_INTERVAL.
py::object check_merge_step(vx::Args a) {
    py::handle merge_step = a[0];
    py::object day = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::int_(86400).ptr(), vx::constant("DUMP_TIME_INTERVAL").ptr()));
    if (!day) throw py::error_already_set();
    // The host's own errors first: division by zero for 0, type errors for non-numbers.
    py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(day.ptr(), merge_step.ptr()));
    if (!rem) throw py::error_already_set();
    bool ok = false;
    if (PyIndex_Check(merge_step.ptr()) && !PyFloat_Check(merge_step.ptr())) {
        py::object step = py::reinterpret_steal<py::object>(PyNumber_Index(merge_step.ptr()));
        if (!step) throw py::error_already_set();
        ok = PyObject_RichCompareBool(step.ptr(), py::int_(0).ptr(), Py_GT) == 1 && !truth(rem);
    }
    if (!ok) throw py::value_error("only support merged interval length dividing 86400");
    return py::none();
}
vx::Define d_merge("", "check_merge_step", "merge_step", &check_merge_step);

}  // namespace
