// The check of a results folder for an earlier run's files. A run's writers
// (the feature comparison, the run records, the report writer) each call it
// before writing; this process remembers which run directories a run has
// begun to write, so only the first writer of a run looks, and files the run
// itself wrote are never taken for an earlier run's. The report writer ends
// a run: a later run in the same process (a notebook run twice) looks again.
#include "ext/tools/results.h"

#include <string>

namespace vx::results {

namespace {

// Run directories a run of this process has begun to write, as absolute
// paths (the set lives as long as the module; the GIL guards it).
py::set& begun() {
    static py::set* runs = new py::set();
    return *runs;
}

py::object run_key(py::handle output_dir, py::handle model_name) {
    py::object run_dir = py::str(vx::str(output_dir) + "/" + vx::str(model_name));
    return vx::lib("os").attr("path").attr("abspath")(run_dir);
}

// The files below `folder` (links to files counted, links to folders not
// followed); results/meta/log.txt, the driver's own log, is not counted.
Py_ssize_t count_files(py::handle folder) {
    py::module_ os = py::module_::import("os");
    py::object log = os.attr("path").attr("join")(folder, "meta", "log.txt");
    Py_ssize_t n = 0;
    for (py::handle entry : os.attr("walk")(folder)) {
        py::tuple walked = py::reinterpret_borrow<py::tuple>(entry);
        for (py::handle name : walked[2]) {
            py::object path = os.attr("path").attr("join")(walked[0], name);
            if (!path.equal(log)) ++n;
        }
    }
    return n;
}

}  // namespace

void note_earlier_files(py::handle output_dir, py::handle model_name) {
    py::object key = run_key(output_dir, model_name);
    if (begun().contains(key)) return;
    begun().add(key);
    py::object folder = py::module_::import("os").attr("path").attr("join")(key, "results");
    const Py_ssize_t n = count_files(folder);
    if (n == 0) return;
    const std::string message =
        "the results folder " + vx::str(folder) + " already holds " + std::to_string(n) +
        (n == 1 ? " file" : " files") +
        " of an earlier run: nothing is deleted, files of the same names are overwritten and the others stay "
        "beside the new ones (and are read with them); remove the folder or choose another model name to start "
        "clean";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

void run_written(py::handle output_dir, py::handle model_name) {
    py::object key = run_key(output_dir, model_name);
    if (PySet_Discard(begun().ptr(), key.ptr()) < 0) throw py::error_already_set();
}

}  // namespace vx::results
