/*
 * Makes the run's stop exception class once per interpreter, raises it and recognises it, and
 * gives stop_point, the check that turns a pending signal or a stop request on this thread's run
 * into a Python exception.
 */
#include "ext/frame/stops.h"

#include "core/threads/stop.h"

#include <pybind11/gil_safe_call_once.h>

py::object vx::stopped_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict ns;
            ns["__module__"] = py::str("velmora._ext");
            ns["__doc__"] = py::str("The run this day belongs to has stopped; the day ends here.");
            // Calling `type` with a name, a one-base tuple and a namespace builds a BaseException
            // subclass at runtime.
            py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
            return type("_RunStopped", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_BaseException)), ns);
        })
        .get_stored();
}

void vx::raise_stopped() {
    PyErr_SetString(stopped_type().ptr(), "the run this day belongs to has stopped");
    throw py::error_already_set();
}

bool vx::is_stopped(const py::error_already_set& e) { return e.matches(stopped_type()); }

void vx::stop_point() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    const auto& stop = vx::core::threads::current_stop();
    if (stop && stop->requested()) raise_stopped();
}
