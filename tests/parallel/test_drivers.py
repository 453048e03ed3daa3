"""The run under drivers off the common path: a driver in a thread other than the main one, Ctrl-C as the run
returns or inside the record lock's release, a driver without standard error, a dask cluster whose worker processes
a Ctrl-C ends. Each case is a driver script in a fresh interpreter with a time limit, so that a hang fails the test
instead of blocking the suite."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from tests.conftest import STANDIN
from tests.limits import HANG, WAIT
from tests.parallel.test_pool import driver, last_json
from tests.parallel.test_stops import finish, stop

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="signals to a process group")


def started(report, n, proc, within=WAIT):
    """Waits until `n` days announced themselves in `report`."""
    deadline = time.monotonic() + within
    while len(os.listdir(report)) < n and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    return len(os.listdir(report)) >= n


@linux_only
@pytest.mark.parametrize("ctrl_cs", [1, 2])
@pytest.mark.parametrize("backend", ["threading", "loky"])
def test_a_driver_in_a_thread_ends_within_seconds_of_ctrl_c(tmp_path, backend, ctrl_cs):
    # The main thread waits for the thread that drives the run, and Ctrl-C reaches the main thread only: the run
    # ends with its table, or with a KeyboardInterrupt in its thread once a second Ctrl-C comes.
    report = tmp_path / "report"
    report.mkdir()
    cmd, env = driver(tmp_path, f"""
        import threading
        import joblib

        def drive():
            with joblib.parallel_config(backend={backend!r}):
                full = build(2, task=functools.partial(tasks.slow_day, {str(report)!r}, 2.0))[0]
            print()
            print(json.dumps({{"rows": len(full)}}), flush=True)

        runner = threading.Thread(target=drive)
        runner.start()
        runner.join()
    """)
    proc = subprocess.Popen(cmd, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        assert started(report, 2, proc)
        for _ in range(ctrl_cs):
            os.killpg(proc.pid, signal.SIGINT)
            time.sleep(0.5)
        out, err = (s.decode() for s in proc.communicate(timeout=HANG))
        assert proc.returncode == -signal.SIGINT, err[-3000:]  # the main thread's KeyboardInterrupt
        assert "RemoteError" not in err and "GIL" not in err and "Fatal Python error" not in err, err[-3000:]
        # The interpreter ends once the run has; the thread's own end may come too late to show.
        if "rows" in out:
            assert last_json(out) == {"rows": 8}
    finally:
        stop(proc, [])


# Ctrl-C while the run lets go of what it held: sent by a thread of the driver at times spread over the run's end,
# or from inside a manager proxy's release at its manager, or inside the length check of the finished table.
AT_THE_END = """
import signal, threading, time
from multiprocessing import managers
import pandas as pd
import joblib
lost, ends = [], []
sys.unraisablehook = lambda u: None if isinstance(u.exc_value, Exception) else lost.append(repr(u.exc_value))
decref, length, armed = managers.BaseProxy._decref, pd.DataFrame.__len__, []

def interrupting_decref(*args):
    if WHERE == "decref":
        os.kill(os.getpid(), signal.SIGINT)
    elif WHERE == "len":
        armed.append(1)
    return decref(*args)

def interrupting_len(self):
    if armed:
        armed.clear()
        os.kill(os.getpid(), signal.SIGINT)
    return length(self)

managers.BaseProxy._decref = staticmethod(interrupting_decref)
pd.DataFrame.__len__ = interrupting_len

def run():
    with joblib.parallel_config(backend=BACKEND):
        return build(1)

durations = []
for _ in range(3):
    t0 = time.monotonic()
    run() if WHERE == "timed" else None
    durations.append(time.monotonic() - t0)
typical = sorted(durations)[1]
for i in range(TIMES):
    timer = None
    if WHERE == "timed":
        timer = threading.Timer(typical * (0.6 + 0.6 * i / TIMES), os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
    try:
        run()
        time.sleep(max(typical, 0.05))  # a Ctrl-C sent meanwhile at the latest
        ends.append("returned")
    except KeyboardInterrupt:
        ends.append("interrupted")
    if timer is not None:
        timer.join()
print()
print(json.dumps({"ends": ends, "lost": lost}))
"""


@linux_only
@pytest.mark.parametrize("backend,where,times", [
    ("sequential", "timed", 40),
    ("threading", "timed", 40),
    ("sequential", "decref", 5),
    ("loky", "decref", 2),
    ("sequential", "len", 5),
])
def test_a_ctrl_c_as_the_run_returns_reaches_the_caller_every_time(tmp_path, backend, where, times):
    code = AT_THE_END.replace("WHERE", repr(where)).replace("BACKEND", repr(backend)).replace("TIMES", str(times))
    rc, out, err = finish(tmp_path, code)
    assert rc == 0, err[-3000:]
    result = last_json(out)
    assert result == {"ends": ["interrupted"] * times, "lost": []}, err[-3000:]


@pytest.mark.parametrize("where", ["request", "reply"])
def test_a_ctrl_c_in_the_record_locks_release_reaches_the_caller_and_frees_the_lock(tmp_path, where):
    # A day in the driver; the Ctrl-C comes before the release's request leaves, or as its answer is awaited.
    rc, out, err = finish(tmp_path, f"""
        import signal
        from multiprocessing import connection, managers
        release, receive, armed = managers.AcquirerProxy.release, connection.Connection.recv, []

        def interrupted_release(self, *args):
            if {where!r} == "request":
                os.kill(os.getpid(), signal.SIGINT)
            else:
                armed.append(1)
            return release(self, *args)

        def interrupted_receive(self):
            if armed:
                armed.clear()
                os.kill(os.getpid(), signal.SIGINT)
            return receive(self)

        managers.AcquirerProxy.release, connection.Connection.recv = interrupted_release, interrupted_receive
        ends = []
        for _ in range(3):
            try:
                build(1)
                ends.append("returned")
            except KeyboardInterrupt:
                ends.append("interrupted")
        managers.AcquirerProxy.release = release
        runs = build(1)[4]
        print()
        print(json.dumps({{"ends": ends, "after": list(runs) == ["overall"] + DATES}}))
    """)
    assert rc == 0, err[-3000:]
    assert last_json(out) == {"ends": ["interrupted"] * 3, "after": True}


@linux_only
@pytest.mark.parametrize("closed", ["2>&-", "1>&- 2>&-"])
def test_a_driver_without_stderr_gets_its_table_from_the_default_backend(tmp_path, closed):
    result = tmp_path / "result.json"
    cmd, env = driver(tmp_path, f"""
        full, _, _, _, runs = build(2)
        try:
            os.fstat(2)
            descriptor = "open"
        except OSError:
            descriptor = "closed"  # as the driver was started
        with open({str(result)!r}, "w") as f:
            json.dump({{"rows": len(full), "workers": os.getpid() not in pids(runs), "stderr": descriptor}}, f)
    """)
    proc = subprocess.run(["sh", "-c", f'exec "$0" "$1" {closed}', *cmd], env=env, cwd=tmp_path, timeout=HANG,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0
    assert json.loads(result.read_text()) == {"rows": 8, "workers": True, "stderr": "closed"}


@linux_only
def test_a_ctrl_c_that_ends_the_dask_workers_of_a_driver_with_its_own_handler_ends_the_run(tmp_path):
    # The driver's handler lets the run go on; dask's worker processes end on the signal and their nannies may
    # close: the run ends with its table (the days rerun on workers started again) or says its workers were lost.
    pytest.importorskip("distributed")
    report = tmp_path / "report"
    report.mkdir()
    cmd, env = driver(tmp_path, f"""
        import functools, json, signal, sys
        import joblib
        from distributed import Client, LocalCluster
        from tests.parallel import tasks
        from velmora._ext import parallel, tools

        DATES = ["20240102", "20240103", "20240104"]

        if __name__ == "__main__":
            signal.signal(signal.SIGINT, lambda signum, frame: None)
            tools.set_constants({{"DATES": DATES}})
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                              local_directory="scratch") as cluster, Client(cluster):
                with joblib.parallel_config(backend="dask"):
                    try:
                        full = parallel.prepare_full_features_df(
                            functools.partial(tasks.set_dates, DATES),
                            functools.partial(tasks.slow_day, {str(report)!r}, 6.0), {{}}, {{}}, {{}}, {{}}, 2)[0]
                        end = {{"rows": len(full)}}
                    except RuntimeError as e:
                        end = {{"error": str(e)}}
            print()
            print(json.dumps(end), flush=True)
    """, prelude=False, path=[STANDIN])
    proc = subprocess.Popen(cmd, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        assert started(report, 2, proc)
        time.sleep(0.5)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = (s.decode() for s in proc.communicate(timeout=HANG))
        end = last_json(out)
        assert end == {"rows": 6} or end["error"].startswith("the run's dask workers were lost"), err[-3000:]
    finally:
        stop(proc, [])


@linux_only
def test_a_ctrl_c_raised_inside_a_finalizer_during_a_day_reaches_the_caller(tmp_path):
    # A day in the driver's thread drops an object whose finalizer takes the Ctrl-C: Python prints such an error
    # and drops it, so the run went on to its end and returned its table.
    rc, out, err = finish(tmp_path, """
        import signal, weakref
        import joblib
        lost = []
        sys.unraisablehook = lambda u: lost.append(repr(u.exc_value))

        class Held:
            def __del__(self):
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1000):  # the handler runs here, inside the finalizer
                    pass

        def day(*args):
            Held()
            return tasks.fake_day(*args)

        ends = []
        for _ in range(3):
            try:
                with joblib.parallel_config(backend="sequential"):
                    build(1, task=day)
                ends.append("returned")
            except KeyboardInterrupt:
                ends.append("interrupted")
        print()
        print(json.dumps({"ends": ends, "lost": lost, "hook": sys.unraisablehook.__name__}))
    """)
    assert rc == 0, err[-3000:]
    assert last_json(out) == {"ends": ["interrupted"] * 3, "lost": [], "hook": "<lambda>"}, err[-3000:]


@linux_only
@pytest.mark.parametrize("opened", ["log-first", "file-between-runs"])
def test_a_driver_without_stderr_whose_file_took_descriptor_2_gets_its_table_from_the_default_backend(tmp_path,
                                                                                                        opened):
    # The driver's own file on descriptor 2 is not passed on to the processes it starts: a log file opened before
    # the run, or any file opened after a first run; the workers started without a stderr and the run failed.
    result, log = tmp_path / "result.json", tmp_path / "driver.log"
    cmd, env = driver(tmp_path, f"""
        import logging
        rows = []
        if {opened!r} == "log-first":
            logging.basicConfig(filename={str(log)!r}, level=logging.INFO)
        else:
            rows.append(len(build(2)[0]))
            held = open({str(log)!r}, "w")
        took, inheritable = os.fstat(2), os.get_inheritable(2)
        full, _, _, _, runs = build(2)
        rows.append(len(full))
        logging.info("after the run")
        kept = os.fstat(2)
        with open({str(result)!r}, "w") as f:
            json.dump({{"rows": rows, "workers": os.getpid() not in pids(runs), "inheritable": inheritable,
                        "same": (kept.st_dev, kept.st_ino) == (took.st_dev, took.st_ino) and
                                not os.get_inheritable(2),
                        "log": os.path.samestat(took, os.stat({str(log)!r}))}}, f)
    """)
    proc = subprocess.run(["sh", "-c", 'exec "$0" "$1" 2>&-', *cmd], env=env, cwd=tmp_path, timeout=HANG,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    assert proc.returncode == 0
    rows = [8] if opened == "log-first" else [8, 8]
    assert json.loads(result.read_text()) == {"rows": rows, "workers": True, "inheritable": False, "same": True,
                                              "log": True}
    if opened == "log-first":
        assert log.read_text().endswith("INFO:root:after the run\n")


# Ctrl-Cs over one-job runs: after a Ctrl-C inside the driver thread's first connection to the run's manager (which
# the run's set-up makes), or at times spread over the whole run. None carries an error of the proxies' own along
# ("AttributeError: 'ForkAwareLocal' object has no attribute 'connection'").
CTRL_C_OVER_RUNS = """
import signal, threading, time, traceback
from multiprocessing import managers
import joblib
connect, seen = managers.BaseProxy._connect, []

def interrupted_connect(self):
    if WHERE == "connect" and threading.current_thread() is threading.main_thread():
        raise KeyboardInterrupt
    return connect(self)

managers.BaseProxy._connect = interrupted_connect
durations = []
for _ in range(3):
    t0 = time.monotonic()
    build(1) if WHERE == "timed" else None
    durations.append(time.monotonic() - t0)
typical = sorted(durations)[1]
ends, chained = [], []
for i in range(TIMES):
    timer = None
    try:
        if WHERE == "timed":
            timer = threading.Timer(typical * 1.2 * (i + 0.5) / TIMES, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
        with joblib.parallel_config(backend=BACKEND):
            build(1)
        time.sleep(max(typical, 0.05))  # a Ctrl-C sent meanwhile at the latest
        ends.append("returned")
    except KeyboardInterrupt as e:
        ends.append("interrupted")
        text = "".join(traceback.format_exception(e))
        if "AttributeError" in text or "During handling" in text:
            chained.append(text)
    if timer is not None:
        timer.join()
print()
print(json.dumps({"ends": ends, "chained": chained[:2]}))
"""


@linux_only
@pytest.mark.parametrize("backend,where,times", [
    ("sequential", "connect", 3),
    ("sequential", "timed", 60),
    ("threading", "timed", 60),
])
def test_a_ctrl_c_at_the_runs_first_connection_to_its_manager_chains_no_error(tmp_path, backend, where, times):
    code = CTRL_C_OVER_RUNS.replace("WHERE", repr(where)).replace("BACKEND", repr(backend))
    rc, out, err = finish(tmp_path, code.replace("TIMES", str(times)))
    assert rc == 0, err[-3000:]
    assert last_json(out) == {"ends": ["interrupted"] * times, "chained": []}, err[-3000:]
