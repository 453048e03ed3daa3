// The processes of a run: what the pool's workers run first, the per-date
// call they run, how the driver's callables travel to them, and the run's
// manager server.
//
// The runner leaves the pool to joblib: its default process pool, or whatever
// backend the caller configured. Workers are fresh interpreters (or threads of
// the driver), never forks of the driver, so they inherit none of its threads,
// locks, streams or OpenMP state.
#include "ext/parallel/common.h"
#include "ext/frame/error_notes.h"
#include "ext/frame/stops.h"
#include "ext/parallel/stops.h"

#include <pybind11/gil_safe_call_once.h>

#include <initializer_list>
#include <map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using vx::parallel::Held;

// Runs in each pool worker the run started: a daemon thread ends the process
// as soon as the run's link to the driver closes, which happens when the run
// is over or the driver has died (killed included), also in the middle of a
// day; or as soon as the driver process itself is gone, which a fork of the
// driver holding a copy of the link's writing end would otherwise hide. The
// driver is the worker's parent under every start method but forkserver (whose
// workers hold no copy of the link): its death shows as a new parent; else
// the driver's process is watched through a pidfd, or polled where there is
// none.
const char* const kWatchParent = R"(
import os, threading
from multiprocessing.connection import wait

def _driver_gone(driver, child, pidfd):
    if child:
        return os.getppid() != driver
    if pidfd is not None:
        return False
    try:
        os.kill(driver, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    return False

def _watch(link, driver):
    try:
        child, pidfd = os.getppid() == driver, None
        if not child:
            try:
                pidfd = os.pidfd_open(driver)
            except (AttributeError, OSError):
                pass
        watched = [link] if pidfd is None else [link, pidfd]
        # nothing is ever sent on the link: it reads only when it closes
        while not wait(watched, timeout=0.5) and not _driver_gone(driver, child, pidfd):
            pass
    except BaseException:
        pass
    os._exit(0)

threading.Thread(target=_watch, args=(parent, driver), name="velmora-run-link", daemon=True).start()
)";

// The run's manager server: a fresh interpreter that needs only the standard
// library (it does not import the driver script or this module). It reads the
// run's key from its standard input, prints where it listens, and serves
// until its standard input closes, which happens when the run is over or the
// driver has died, or until the driver, its parent, is gone (a fork of the
// driver may hold its input open); it then stops the way a manager's server
// stops, removing its socket and the socket's directory.
//
// Ctrl-C sends SIGINT to the driver's whole process group: the server ignores
// it, as the standard library's own manager server does, and ends when the
// interrupted driver closes its input. SIGTERM (a job stopped, `timeout`) and
// SIGHUP (the terminal closed) stop it the same clean way; a SIGHUP the driver
// was started to ignore (`nohup`) stays ignored. Its input is read from the
// descriptor, not through `sys.stdin`, whose lock a reading thread would still
// hold when the interpreter shuts down.
//
// Before the interpreter shuts down, the server stops accepting: a client that
// connects as it stops (a worker's proxies let go after its last day) would
// otherwise be handed to a new thread the ending interpreter refuses to start.
//
// The run's lock is held by a connection: the server thread that serves the
// connection which took it. A worker lost while it holds the lock (killed in
// the middle of a record update) ends its connections, and the lock is free
// again for the day's rerun and the other days.
const char* const kManagerServer = R"(
import json, os, select, signal, socket, sys, threading, time
from multiprocessing import managers

stopping_signals = [signal.SIGTERM]
if hasattr(signal, "SIGHUP") and signal.getsignal(signal.SIGHUP) == signal.SIG_DFL:
    stopping_signals.append(signal.SIGHUP)

def stop(signum, frame):
    for s in stopping_signals:
        signal.signal(s, signal.SIG_IGN)
    raise SystemExit(0)

signal.signal(signal.SIGINT, signal.SIG_IGN)
for s in stopping_signals:
    signal.signal(s, stop)


class Lock:
    def __init__(self):
        self._state = threading.Condition(threading.Lock())
        self._holder = None

    def _held(self):
        return self._holder is not None and self._holder.is_alive()

    def acquire(self, blocking=True, timeout=-1):
        if not blocking and timeout != -1:
            raise ValueError("can't specify a timeout for a non-blocking call")
        if timeout < 0 and timeout != -1:
            raise ValueError("timeout value must be a non-negative number")
        deadline = None if timeout == -1 else time.monotonic() + timeout
        with self._state:
            while self._held():
                if not blocking:
                    return False
                wait = 0.1  # a holder lost with its connection frees the lock without a release
                if deadline is not None:
                    wait = min(wait, deadline - time.monotonic())
                    if wait <= 0:
                        return False
                self._state.wait(wait)
            self._holder = threading.current_thread()
            return True

    def release(self):
        with self._state:
            if self._holder is None:
                raise RuntimeError("release unlocked lock")
            self._holder = None
            self._state.notify()

    def locked(self):
        with self._state:
            return self._held()


class Server(managers.Server):
    stopping = False
    accepting = None

    def accepter(self):
        self.accepting = threading.current_thread()
        while not self.stopping:
            try:
                c = self.listener.accept()
            except OSError:
                continue
            if self.stopping:
                c.close()
                break
            try:
                threading.Thread(target=self.handle_request, args=(c,), daemon=True).start()
            except RuntimeError:
                c.close()

    def stop_accepting(self):
        self.stopping = True
        accepting, deadline = self.accepting, time.monotonic() + 5
        while accepting is not None and accepting.is_alive() and time.monotonic() < deadline:
            try:  # a connection of its own wakes the accepter, unless others did
                if isinstance(self.address, str):
                    with socket.socket(socket.AF_UNIX) as s:
                        s.settimeout(0.2)
                        s.connect(self.address)
                else:
                    socket.create_connection(self.address[:2], timeout=0.2).close()
            except OSError:
                pass
            accepting.join(0.2)
        self.listener.close()


class Manager(managers.SyncManager):
    pass

Manager.register("Lock", Lock, managers.AcquirerProxy)

parent = os.getppid()
key = b""
while len(key) < 32:
    chunk = os.read(0, 32 - len(key))
    if not chunk:
        sys.exit(0)
    key += chunk
address = json.loads(sys.argv[1])
server = Server(Manager._registry, tuple(address) if isinstance(address, list) else address, key, "pickle")

def watch():
    try:
        while os.getppid() == parent:
            if select.select([0], [], [], 0.5)[0] and not os.read(0, 4096):
                break
    except BaseException:
        pass
    os.kill(os.getpid(), signal.SIGTERM)
    threading.Event().wait(10)
    os._exit(0)

threading.Thread(target=watch, daemon=True).start()
sys.stdout.write(json.dumps(server.address) + "\n")
sys.stdout.flush()
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
try:
    server.serve_forever()
finally:
    for s in stopping_signals:
        signal.signal(s, signal.SIG_IGN)
    server.stop_accepting()
)";

void watch_parent(py::handle link, py::handle driver) {
    py::dict scope;
    scope["parent"] = link;
    scope["driver"] = driver;
    py::module_::import("builtins").attr("exec")(kWatchParent, scope);
}

long long current_pid() { return py::module_::import("os").attr("getpid")().cast<long long>(); }

// Runs started in this process, with the id of the process that marked them
// (a process forked from a marked one has not run the initializer itself).
std::map<std::string, long long>& started_runs() {
    static std::map<std::string, long long> runs;
    return runs;
}

bool is_started(const std::string& token) {
    auto it = started_runs().find(token);
    return it != started_runs().end() && it->second == current_pid();
}

// Initializers that raised in this process, by run: run token -> (process id,
// the exception, its traceback). A pool worker whose initializer raises stays
// up, and its first task raises the initializer's exception instead of
// running: a pool reports a task's exception to the driver, whereas a worker
// that dies in its initializer is reported by joblib's default pool as a crash
// ("terminated abruptly") with the exception only on the worker's stderr.
py::dict failed_starts() {
    static PyObject* failures = nullptr;
    if (failures == nullptr) failures = py::dict().release().ptr();  // kept for the process's life
    return py::reinterpret_borrow<py::dict>(failures);
}

// The exception is kept with the traceback it was raised with, which each
// raise of it starts from (before Python 3.12 an exception caught in C holds
// its traceback beside it, not on it; later raises add to the one on it).
void record_failed_start(const std::string& token, py::error_already_set& error) {
    py::object traceback = error.trace() ? error.trace() : py::none();
    failed_starts()[py::str(token)] = py::make_tuple(current_pid(), error.value(), traceback);
}

// Raises the exception of this process's failed start for the run, if any,
// with the traceback it was raised with.
void raise_failed_start(const std::string& token) {
    py::object failure = failed_starts().attr("get")(py::str(token));
    if (failure.is_none() || failure[py::int_(0)].cast<long long>() != current_pid()) return;
    py::object exception = failure[py::int_(1)], traceback = failure[py::int_(2)];
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())));
    PyObject* tb = traceback.is_none() ? nullptr : traceback.release().ptr();
    PyErr_Restore(type, exception.release().ptr(), tb);
    throw py::error_already_set();
}

// Threads of one process (a dask worker's) wait for each other here while
// one of them runs the initializer.
py::object start_lock() {
    static long long pid = -1;
    static PyObject* lock = nullptr;
    long long now_pid = current_pid();
    if (lock == nullptr || pid != now_pid) {
        lock = py::module_::import("threading").attr("Lock")().release().ptr();  // kept for the process's life
        pid = now_pid;
    }
    return py::reinterpret_borrow<py::object>(lock);
}

// ------------------------------------------------------------ carried callables

// The driver's initializer and per-date task travel inside a carrier that
// pickles them with joblib's cloudpickle, reaching this module's submodules
// by their path: a function defined in the driver script is pickled by value
// with the globals it names, and a submodule among them (`parallel` after
// `from velmora._ext import parallel`) is not importable under its own name.
// Unpickling a carrier gives the callable itself.
py::object pickler_type();

py::object reduce_module(py::object, py::object obj) {
    if (PyModule_Check(obj.ptr())) {
        py::object modules = py::module_::import("sys").attr("modules");
        py::object root = modules.attr("get")("velmora._ext");
        if (obj.is(root))
            return py::make_tuple(py::module_::import("importlib").attr("import_module"),
                                  py::make_tuple("velmora._ext"));
        py::object name = obj.attr("__dict__").attr("get")("__name__");
        if (!root.is_none() && PyUnicode_Check(name.ptr()) &&
            obj.is(modules.attr("get")(py::str("_ext.") + py::str(name))))
            return py::make_tuple(py::module_::import("builtins").attr("getattr"), py::make_tuple(root, name));
    }
    return py::none();
}

py::object reducer_override(py::object self, py::object obj) {
    py::object own = reduce_module(self, obj);
    if (!own.is_none()) return own;
    return py::module_::import("joblib.externals.cloudpickle").attr("Pickler").attr("reducer_override")(self, obj);
}

py::object pickler_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::object base = py::module_::import("joblib.externals.cloudpickle").attr("Pickler");
            py::dict ns;
            ns["__module__"] = py::str("velmora._ext");
            py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
                "_CarrierPickler", py::make_tuple(base), ns);
            py::setattr(cls, "reducer_override",
                        py::cpp_function(&reducer_override, py::is_method(cls), py::name("reducer_override"),
                                         py::arg("obj")));
            return cls;
        })
        .get_stored();
}

// A carrier pickles to a carrier, whatever unpickles and pickles it again on
// the way (dask's scheduler does), and gives up its contents only where a task
// uses them.
py::object new_instance(const py::object& cls) { return cls.attr("__new__")(cls); }

// A small class of this module with two slots, pickled by `reduce`.
py::object slotted_type(const char* name, const char* first, const char* second, py::object (*reduce)(py::object)) {
    py::dict ns;
    ns["__module__"] = py::str("velmora._ext");
    ns["__slots__"] = py::make_tuple(first, second);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::make_tuple(), ns);
    py::setattr(cls, "__reduce__", py::cpp_function(reduce, py::is_method(cls), py::name("__reduce__")));
    return cls;
}

py::object carrier_type();
py::object shared_type();

py::object carrier_reduce(py::object self) {
    py::object payload = self.attr("payload");
    if (payload.is_none()) {
        py::object buffer = py::module_::import("io").attr("BytesIO")();
        pickler_type()(buffer).attr("dump")(self.attr("callable"));
        payload = buffer.attr("getvalue")();
        py::setattr(self, "payload", payload);
    }
    return py::make_tuple(vx::lib("_carried_callable"), py::make_tuple(payload));
}

py::object carried_callable(vx::Args a) {
    py::object carrier = new_instance(carrier_type());
    py::setattr(carrier, "callable", py::none());
    py::setattr(carrier, "payload", a[0]);
    return carrier;
}
vx::DefineHelper d_carried("_carried_callable", "payload", &carried_callable);

py::object carrier_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return slotted_type("_CarriedCallable", "callable", "payload", &carrier_reduce); })
        .get_stored();
}

// The callable a carrier holds, unpickled on first use; anything else as it is.
py::object carried(py::handle obj) {
    if (!py::type::of(obj).is(carrier_type())) return py::reinterpret_borrow<py::object>(obj);
    py::object callable = obj.attr("callable");
    if (callable.is_none()) {
        callable = py::module_::import("pickle").attr("loads")(obj.attr("payload"));
        py::setattr(obj, "callable", callable);
    }
    return callable;
}

// The run's shared record, lock and event travel to the workers as manager
// proxies that carry the run's key: the manager has a key of its own for each
// run, and a worker the driver did not start (a dask worker) would otherwise
// try its own process key and be refused. The key opens only this run's
// manager, and only while the run lasts.
py::object shared_reduce(py::object self) {
    py::object rebuild = self.attr("rebuild");
    if (rebuild.is_none()) {
        py::object proxy = self.attr("proxy");
        py::dict kwds;
        kwds["authkey"] = py::module_::import("builtins").attr("bytes")(proxy.attr("_authkey"));  // a plain copy
        py::object kind = py::type::of(proxy);
        if (vx::truth(py::getattr(proxy, "_isauto", py::bool_(false)))) {
            kwds["exposed"] = proxy.attr("_exposed_");
            kind = py::module_::import("multiprocessing.managers").attr("AutoProxy");
        }
        rebuild = py::make_tuple(kind, proxy.attr("_token"), proxy.attr("_serializer"), kwds);
        py::setattr(self, "rebuild", rebuild);
    }
    return py::make_tuple(vx::lib("_shared_proxy"), rebuild);
}

py::object shared_proxy(vx::Args a) {
    py::object carrier = new_instance(shared_type());
    py::setattr(carrier, "proxy", py::none());
    py::setattr(carrier, "rebuild", py::make_tuple(a[0], a[1], a[2], a[3]));
    return carrier;
}
vx::DefineHelper d_shared("_shared_proxy", "kind, token, serializer, kwds", &shared_proxy);

py::object shared_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return slotted_type("_SharedProxy", "proxy", "rebuild", &shared_reduce); })
        .get_stored();
}

// The proxy a carrier holds, connected on first use; anything else as it is.
py::object shared(py::handle obj) {
    if (!py::type::of(obj).is(shared_type())) return py::reinterpret_borrow<py::object>(obj);
    py::object proxy = obj.attr("proxy");
    if (proxy.is_none()) {
        py::tuple r = obj.attr("rebuild");
        proxy = py::module_::import("multiprocessing.managers")
                    .attr("RebuildProxy")(r[0], r[1], r[2], vx::parallel::fresh_dict(r[3]));
        py::setattr(obj, "proxy", proxy);
    }
    return proxy;
}

// A process that runs days of many runs (a dask worker lives across runs)
// would keep each thread's connection to each run's manager until the process
// ends: the proxies keep one connection per thread and manager. This thread's
// connection to the manager of a carried proxy is closed once its day is
// over; a later call through the proxies in this thread connects again.
void close_connection(py::handle obj) {
    if (!py::type::of(obj).is(shared_type())) return;
    py::object proxy = obj.attr("proxy");
    if (proxy.is_none()) return;
    py::object local = proxy.attr("_tls");
    if (!py::hasattr(local, "connection")) return;
    py::object connection = local.attr("connection");
    py::delattr(local, "connection");
    connection.attr("close")();
}

// Closes this thread's connections of a day's carried proxies; a failure to
// close one is left to the day's own outcome.
void close_connections(std::initializer_list<py::handle> carriers) {
    for (py::handle obj : carriers) {
        try {
            close_connection(obj);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// The same on a day's way out with an error: the day's error is the one that counts.
void close_connections_quietly(std::initializer_list<py::handle> carriers) {
    try {
        close_connections(carriers);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

py::object vx::parallel::carry(py::handle callable) {
    if (callable.is_none()) return py::none();
    py::object carrier = new_instance(carrier_type());
    py::setattr(carrier, "callable", callable);
    py::setattr(carrier, "payload", py::none());
    return carrier;
}

py::object vx::parallel::carry_shared(py::handle proxy) {
    py::object carrier = new_instance(shared_type());
    py::setattr(carrier, "proxy", proxy);
    py::setattr(carrier, "rebuild", py::none());
    return carrier;
}

namespace {

void run_initializer(py::handle initializer) {
    py::object f = carried(initializer);
    if (!f.is_none()) f();
}

// Where the run's manager listens. Under joblib's dask backend the workers
// may be on other machines: the manager then listens on the address this
// machine reaches the cluster's scheduler from (the loopback one for a local
// cluster). Every other backend's workers run here, and the manager keeps the
// host's default local address.
py::object manager_address() {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("joblib._dask")) return py::none();
    py::object backend = py::module_::import("joblib.parallel").attr("get_active_backend")()[py::int_(0)];
    py::object dask_backend = modules["joblib._dask"].attr("DaskDistributedBackend");
    if (!py::isinstance(backend, dask_backend)) return py::none();
    py::object scheduler = backend.attr("client").attr("scheduler").attr("address");
    py::object comm = py::module_::import("distributed.comm");
    std::string scheme = py::str(comm.attr("parse_address")(scheduler)[py::int_(0)]);
    if (scheme != "tcp" && scheme != "tls") return py::none();
    py::object host = comm.attr("get_address_host")(scheduler);
    return py::make_tuple(py::module_::import("distributed.utils").attr("get_ip")(host), 0);
}

// A day frees most of what it allocated (its maps can be gigabytes), but the C
// library keeps the freed pages in the process. Handing them back after each
// day keeps a worker's resident size at what it holds between days: an idle
// worker does not sit on a day's worth of memory, and joblib's default pool,
// which restarts a worker whose resident size keeps 300 MB above its size
// after its first task (a memory leak to it), does not restart ours mid-run.
void release_freed_memory() {
#if defined(__GLIBC__)
    py::gil_scoped_release unlocked;
    malloc_trim(0);
#endif
}

// ------------------------------------------------------- days in this process
//
// Days of a run that threads of this process are running, and whether the
// run has stopped here. Under a backend that runs days in threads of the
// driver (joblib's "threading", a dask cluster in the driver's process), a
// run that fails or is interrupted waits for its days still running, so that
// no day runs on once the run has returned (the interpreter may be shutting
// down by then). Touched only with the GIL held.
struct RunDays {
    int running = 0;
    bool stopped = false;
};

std::map<std::string, RunDays>& run_days() {
    static std::map<std::string, RunDays> days;
    return days;
}

// One day of the run in this process, from its start to its end; a day of a
// run that has stopped here does not start.
class DayHere {
public:
    explicit DayHere(const std::string& token) : token_(token) {
        RunDays& days = run_days()[token_];
        if (days.stopped) {
            PyErr_SetString(PyExc_RuntimeError, "the run this day belongs to has stopped");
            throw py::error_already_set();
        }
        ++days.running;
    }
    ~DayHere() {
        auto it = run_days().find(token_);
        if (it == run_days().end()) return;
        if (--it->second.running <= 0 && !it->second.stopped) run_days().erase(it);
    }
    DayHere(const DayHere&) = delete;
    DayHere& operator=(const DayHere&) = delete;

private:
    std::string token_;
};

// ---------------------------------------------------------------- helpers

// The pool's initializer: a worker of the run watches the driver, runs the
// driver's initializer and counts as started; where the driver's initializer
// raises, the worker keeps its exception for its first task to raise.
py::object start_worker(vx::Args a) {
    std::string token = py::str(a[0]);
    if (!a[1].is_none() && a[2].cast<long long>() != current_pid()) watch_parent(a[1], a[2]);
    try {
        run_initializer(a[3]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        record_failed_start(token, e);
        return py::none();
    }
    vx::parallel::mark_started(token);
    return py::none();
}
vx::DefineHelper d_start("_start_worker", "token, parent_link, driver, initializer", &start_worker);

// One date's task: the driver's initializer first where this process has not
// run it for the run (a backend that does not run initializers, such as
// dask's), then the driver's per-date function. In a worker whose initializer
// raised, the initializer's exception instead.
//
// A day whose process lacks the date in its constants fails where the
// sampler looks up the date's weight: the KeyError gets a note saying how
// the run's dates reach a worker.
//
// A day of a run that has stopped in this process ends at its next step with
// the run's stop exception: nobody waits for its result any more, and the
// day returns None in place of it. A stop that comes from a run this run is
// inside of is passed on: it ends this run, and the day of the run around it.
//
// The day's connections to the run's manager are closed after the day, but
// not on the thread that drives the run (a day the pool runs in it): that
// thread goes on using its connection for the run's record and the next day.
py::object run_day(vx::Args a) {
    std::string token = py::str(a[0]);
    DayHere here(token);
    vx::parallel::DayOnThread on_thread(token);
    raise_failed_start(token);
    if (!is_started(token)) {
        Held held(start_lock());
        if (!is_started(token)) {
            run_initializer(a[1]);
            vx::parallel::mark_started(token);
        }
    }
    const bool own_connections = !vx::parallel::drives_run(token);
    auto close_quietly = [&] {
        if (own_connections) close_connections_quietly({a[8], a[9], a[10]});
    };
    py::object result;
    try {
        result = carried(a[2])(a[3], a[4], a[5], a[6], a[7], shared(a[8]), shared(a[9]), shared(a[10]));
    } catch (py::error_already_set& e) {
        if (vx::is_stopped(e) && vx::parallel::stop_requested_here(token)) {
            close_quietly();
            return py::none();
        }
        py::object key = vx::missing_key(e);
        int same = key ? PyObject_RichCompareBool(key.ptr(), a[3].ptr(), Py_EQ) : 0;
        if (same < 0) PyErr_Clear();
        if (same > 0 && vx::lacks(vx::constant("DATES"), a[3]))
            vx::add_note(e, "the run's constants lack the date " + vx::repr(a[3]) +
                                " in the process that ran the day: the initializer passed to "
                                "prepare_full_features_df runs in every worker process before its first day and "
                                "must call set_constants with the run's DATES");
        close_quietly();
        throw;
    } catch (...) {
        close_quietly();
        throw;
    }
    if (own_connections) close_connections({a[8], a[9], a[10]});
    release_freed_memory();
    return result;
}
vx::DefineHelper d_run_day("_run_day",
                           "token, initializer, parallel_function, date, data_params_dict, feature_params_dict, "
                           "return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event",
                           &run_day);

}  // namespace

namespace vx::parallel {

std::string new_run_token() { return py::str(py::module_::import("uuid").attr("uuid4")().attr("hex")); }

void mark_started(const std::string& token) { started_runs()[token] = current_pid(); }

void forget_run(const std::string& token) {
    started_runs().erase(token);
    run_days().erase(token);
}

void stop_days(const std::string& token) { run_days()[token].stopped = true; }

int days_running(const std::string& token) {
    auto it = run_days().find(token);
    return it == run_days().end() ? 0 : it->second.running;
}

py::object pool_initializer(const std::string& token, py::handle parent_link, py::handle initializer) {
    return py::module_::import("functools").attr("partial")(vx::lib("_start_worker"), token, parent_link,
                                                            py::module_::import("os").attr("getpid")(), initializer);
}

py::object day_task(const std::string& token, py::handle initializer, py::handle parallel_function) {
    return py::module_::import("functools").attr("partial")(vx::lib("_run_day"), token, initializer,
                                                            parallel_function);
}

py::tuple start_manager() {
    py::object json = py::module_::import("json");
    py::object subprocess = py::module_::import("subprocess");
    py::object key = py::module_::import("os").attr("urandom")(32);
    py::list command;
    command.append(py::module_::import("sys").attr("executable"));
    for (const char* arg : {"-I", "-c", kManagerServer}) command.append(arg);
    command.append(json.attr("dumps")(manager_address()));
    // the driver's stderr where it passes one on, else the null device
    py::object os = py::module_::import("os");
    py::object stderr_ = py::none();
    try {
        if (!vx::truth(os.attr("get_inheritable")(2))) stderr_ = subprocess.attr("DEVNULL");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        stderr_ = subprocess.attr("DEVNULL");
    }
    py::object process = subprocess.attr("Popen")(command, py::arg("stdin") = subprocess.attr("PIPE"),
                                                  py::arg("stdout") = subprocess.attr("PIPE"),
                                                  py::arg("stderr") = stderr_);
    try {
        process.attr("stdin").attr("write")(key);
        process.attr("stdin").attr("flush")();
        py::object line = process.attr("stdout").attr("readline")();
        process.attr("stdout").attr("close")();
        if (!vx::truth(line)) {
            PyErr_SetString(PyExc_RuntimeError, "the run's manager process did not start");
            throw py::error_already_set();
        }
        py::object address = json.attr("loads")(line);
        if (py::isinstance<py::list>(address)) address = py::tuple(address);
        py::object manager = py::module_::import("multiprocessing.managers")
                                 .attr("SyncManager")(py::arg("address") = address, py::arg("authkey") = key);
        manager.attr("connect")();
        return py::make_tuple(manager, process);
    } catch (...) {
        stop_manager(process);
        throw;
    }
}

// The server, its input closed, ends and removes its socket: an interrupt
// (Ctrl-C) meanwhile does not cut the wait short.
void stop_manager(py::handle process) {
    py::error_scope keep;  // an exception in flight survives the clean-up
    Steps steps;
    steps.run([&] { process.attr("stdin").attr("close")(); });
    bool ended = false;
    steps.wait(10.0, [&](double left) {
        process.attr("wait")(py::arg("timeout") = left);
        ended = true;
    });
    if (!ended)
        steps.run([&] {
            process.attr("kill")();
            process.attr("wait")();
        });
    steps.raise_kept();
}

}  // namespace vx::parallel
