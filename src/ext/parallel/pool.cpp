// The runner's worker pool: a joblib backend over a process pool whose workers
// are forked from the parent. They begin with the parent's libraries and this
// module already loaded, where freshly started interpreters would each spend
// about a second importing them before their first task. As with joblib's
// default pool, a task's exception reaches the caller, and a worker that dies
// (killed, out of memory, a failing initializer) fails the call with
// TerminatedWorkerError instead of leaving it waiting.
#include "ext/parallel/common.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

py::object joblib_name(const char* name) { return py::module_::import("joblib.parallel").attr(name); }

// joblib's own reading of n_jobs (0 refused, negative counted back from the
// cores, 1 in a daemon process), the same as for its default pool.
py::object effective_n_jobs(py::object self, py::object n_jobs) {
    py::object reader = joblib_name("LokyBackend")(py::arg("nesting_level") = self.attr("nesting_level"));
    return reader.attr("effective_n_jobs")(n_jobs);
}

// Large blocks from the heap instead of their own mappings, and no trimming
// of the heap's top: a worker's days reuse the same memory.
void keep_freed_memory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

py::object configure(py::object self, py::kwargs kw) {
    py::object n_jobs = kw.contains("n_jobs") ? py::object(kw["n_jobs"]) : py::object(py::int_(1));
    py::object n = self.attr("effective_n_jobs")(n_jobs);
    if (n.cast<long long>() == 1) {
        py::object sequential = joblib_name("SequentialBackend")(py::arg("nesting_level") = self.attr("nesting_level"));
        PyErr_SetObject(joblib_name("FallbackToBackend").ptr(), sequential.ptr());
        throw py::error_already_set();
    }
    py::object initializer = kw.contains("initializer") ? py::object(kw["initializer"]) : py::object(py::none());
    py::object initargs = kw.contains("initargs") ? py::object(kw["initargs"]) : py::object(py::tuple());
    // Each worker first sets the objects it inherits aside from garbage
    // collection: the pool collects after every task, and would otherwise
    // walk (and copy) the parent's whole heap each time. It keeps the memory
    // a day frees for the next day rather than handing it back to the system
    // and faulting it in afresh. Then the driver's initializer runs, as given.
    py::cpp_function start([initializer, initargs]() {
        py::module_::import("gc").attr("freeze")();
        keep_freed_memory();
        if (!initializer.is_none()) initializer(*initargs);
    });
    py::object executor = py::module_::import("joblib.externals.loky").attr("ProcessPoolExecutor");
    py::setattr(self, "parallel", kw.contains("parallel") ? py::object(kw["parallel"]) : py::object(py::none()));
    py::setattr(self, "_workers",
                executor(n, py::arg("context") = py::module_::import("multiprocessing").attr("get_context")("fork"),
                         py::arg("initializer") = start));
    return n;
}

py::object submit(py::object self, py::object func, py::object callback) {
    py::object future = self.attr("_workers").attr("submit")(func);
    if (!callback.is_none()) future.attr("add_done_callback")(callback);
    return future;
}

py::object retrieve(py::object, py::object future) { return future.attr("result")(); }

// Shuts the pool down: waits for idle workers to leave, or kills them.
void shut_down(py::object& self, bool kill) {
    py::object workers = self.attr("_workers");
    py::setattr(self, "_workers", py::none());
    if (!workers.is_none()) workers.attr("shutdown")(py::arg("wait") = true, py::arg("kill_workers") = kill);
}

py::object terminate(py::object self) {
    shut_down(self, false);
    return py::none();
}

// A failed call: the remaining tasks are dropped with their workers. The
// runner makes one backend per call and never hands it to a with-block, so
// joblib never asks for the pool to be made ready again.
py::object abort_everything(py::object self, py::object) {
    shut_down(self, true);
    return py::none();
}

}  // namespace

namespace vx::parallel {

py::object fork_pool_backend() {
    py::module_ mp = py::module_::import("multiprocessing");
    py::list methods = mp.attr("get_all_start_methods")();
    if (!methods.contains(py::str("fork"))) return py::str("loky");
    py::dict ns;
    ns["__module__"] = py::str("velmora._ext.parallel");
    ns["supports_retrieve_callback"] = py::bool_(true);
    ns["_workers"] = py::none();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "ForkedPoolBackend", py::make_tuple(joblib_name("ParallelBackendBase")), ns);
    auto method = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
    method("effective_n_jobs", py::cpp_function(&effective_n_jobs, py::is_method(cls), py::name("effective_n_jobs"),
                                                py::arg("n_jobs")));
    method("configure", py::cpp_function(&configure, py::is_method(cls), py::name("configure")));
    method("submit", py::cpp_function(&submit, py::is_method(cls), py::name("submit"), py::arg("func"),
                                      py::arg("callback") = py::none()));
    method("retrieve_result_callback", py::cpp_function(&retrieve, py::is_method(cls),
                                                        py::name("retrieve_result_callback"), py::arg("future")));
    method("terminate", py::cpp_function(&terminate, py::is_method(cls), py::name("terminate")));
    method("abort_everything", py::cpp_function(&abort_everything, py::is_method(cls), py::name("abort_everything"),
                                                py::arg("ensure_ready") = true));
    py::module_::import("abc").attr("update_abstractmethods")(cls);
    return cls();
}

}  // namespace vx::parallel
