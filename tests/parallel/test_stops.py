"""How a run stops: Ctrl-C and SIGTERM sent to the driver's whole process group, a driver killed while a fork of
it holds the run's pipes, joblib's "multiprocessing" backend (refused), an initializer that raises, and a day that
dask runs again after its worker was lost. Each case is a driver script in a fresh interpreter with a time limit,
so that a hang fails the test instead of blocking the suite."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from tests.conftest import STANDIN
from tests.limits import HANG, WAIT
from tests.parallel import oracle
from tests.parallel.test_pool import cmdline, descendants, driver, last_json, run_driver, running, still_running

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process tree from /proc")


@pytest.fixture
def tmpdir_of_run():
    """The driver's TMPDIR, where the run's manager makes its socket directory (/tmp/pymp-*): a directory of its
    own, so that what the run leaves there is seen apart from other tests; short, for the socket's path."""
    path = tempfile.mkdtemp(prefix="vx-", dir="/tmp" if os.path.isdir("/tmp") else None)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def socket_dirs(path):
    return [e for e in os.listdir(path) if e.startswith("pymp-")]


def start_days(tmp_path, code, tmp, wait_for=()):
    """Starts a driver whose days sleep (announcing themselves in REPORT) in a process group of its own, and waits
    until two days run and every file of `wait_for` exists. Returns the driver and the processes below it then."""
    report = tmp_path / "report"
    report.mkdir()
    cmd, env = driver(tmp_path, code.replace("REPORT", repr(str(report))))
    env["TMPDIR"] = tmp
    proc = subprocess.Popen(cmd, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    deadline = time.monotonic() + WAIT
    while (len(os.listdir(report)) < 2 or not all(os.path.exists(f) for f in wait_for)) and \
            time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.1)
    if len(os.listdir(report)) < 2:
        stop(proc, [])
        pytest.fail(f"the days did not start:\n{proc.stderr.read().decode()[-3000:]}")
    run = descendants(proc.pid)
    workers = {int(f.split("-")[1]) for f in os.listdir(report)}
    assert workers <= set(run) and len(run) >= 3  # the manager besides the workers
    return proc, run


def stop(proc, run):
    """Ends whatever a failed case left running."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    for p in run:
        if running(p):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass


SLEEPING_BUILD = """
build(2, task=functools.partial(tasks.sleeping_day, REPORT))
"""


@linux_only
@pytest.mark.parametrize("caught", [True, False], ids=["caught", "uncaught"])
def test_ctrl_c_to_the_process_group_shows_only_the_keyboard_interrupt_and_leaves_nothing(tmp_path, tmpdir_of_run,
                                                                                          caught):
    code = SLEEPING_BUILD if not caught else """
        try:
            build(2, task=functools.partial(tasks.sleeping_day, REPORT))
        except KeyboardInterrupt:
            print("interrupted")
    """
    proc, run = start_days(tmp_path, code, tmpdir_of_run)
    try:
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C in a terminal and a notebook's interrupt do
        out, err = (s.decode() for s in proc.communicate(timeout=HANG))
        assert "Fatal Python error" not in out + err and "Exception in thread" not in err, err[-3000:]
        if caught:
            assert proc.returncode == 0 and out.endswith("interrupted\n") and "Traceback" not in err, err[-3000:]
        else:
            assert proc.returncode == -signal.SIGINT
            assert err.count("Traceback (most recent call last)") == 1, err[-3000:]
            assert err.rstrip().endswith("\nKeyboardInterrupt"), err[-3000:]
        assert still_running(run) == []
        assert socket_dirs(tmpdir_of_run) == []
    finally:
        stop(proc, run)


@linux_only
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_or_sighup_to_the_process_group_leaves_nothing_of_the_run(tmp_path, tmpdir_of_run, signum):
    # SIGTERM: what `timeout` and a job scheduler stopping a job do; SIGHUP: a closed terminal, a pty hang-up
    proc, run = start_days(tmp_path, SLEEPING_BUILD, tmpdir_of_run)
    try:
        os.killpg(proc.pid, signum)
        _, err = proc.communicate(timeout=HANG)
        assert proc.returncode == -signum and b"Fatal Python error" not in err
        assert still_running(run) == []
        assert socket_dirs(tmpdir_of_run) == []
    finally:
        stop(proc, run)


@linux_only
def test_a_run_started_to_ignore_sighup_carries_on_after_a_hang_up(tmp_path, tmpdir_of_run):
    # as under `nohup`: the processes the run starts inherit the ignored hang-up, the manager included
    proc, run = start_days(tmp_path, """
        import signal
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        runs = build(2, task=functools.partial(tasks.waiting_day, REPORT))[4]
        print()
        print(json.dumps(list(runs) == ["overall"] + DATES))
    """, tmpdir_of_run)
    try:
        os.killpg(proc.pid, signal.SIGHUP)
        time.sleep(0.5)
        (tmp_path / "go").touch()
        out, err = proc.communicate(timeout=HANG)
        assert proc.returncode == 0 and last_json(out.decode()) is True, err.decode()[-3000:]
        assert still_running(run) == []
        assert socket_dirs(tmpdir_of_run) == []
    finally:
        stop(proc, run)


@linux_only
def test_a_killed_driver_whose_fork_holds_the_run_pipes_leaves_no_process_of_the_run(tmp_path, tmpdir_of_run):
    # A fork of the driver made during the run holds copies of the pipes whose closing tells the workers and the
    # manager that the driver is gone (as the workers of a pool of forks do): they must see its death anyway.
    holder = tmp_path / "holder"
    proc, run = start_days(tmp_path, f"""
        import threading, time

        def hold():
            while len(os.listdir(REPORT)) < 2:
                time.sleep(0.05)
            pid = os.fork()
            if pid == 0:
                time.sleep(600)
                os._exit(0)
            with open({str(holder)!r} + ".part", "w") as f:
                f.write(str(pid))
            os.rename({str(holder)!r} + ".part", {str(holder)!r})

        threading.Thread(target=hold, daemon=True).start()
        build(2, task=functools.partial(tasks.sleeping_day, REPORT))
    """, tmpdir_of_run, wait_for=[holder])
    fork = int(holder.read_text())
    # the host's resource trackers belong to the driver process and live while any holder of their pipe does
    run = [p for p in run if p != fork and "resource_tracker" not in cmdline(p)]
    try:
        proc.kill()
        proc.wait(WAIT)
        assert still_running(run) == []
    finally:
        stop(proc, run + [fork])


def test_the_multiprocessing_backend_is_refused_before_anything_starts(tmp_path):
    out = run_driver(tmp_path, """
        import threading
        import joblib
        from tests.parallel.test_pool import descendants
        errors = []
        with joblib.parallel_config(backend="multiprocessing"):
            for kw in ({"initializer": tasks.failing_initializer}, {"task": tasks.killed_day}, {}):
                try:
                    build(2, **kw)
                except ValueError as e:
                    errors.append(str(e))
            started = {"processes": descendants(os.getpid()), "threads": threading.active_count()}
        runs = build(2)[4]  # the default backend, once the configuration is left
        print(json.dumps({"errors": errors, "started": started, "after": list(runs) == ["overall"] + DATES}))
    """)
    result = last_json(out)
    assert len(result["errors"]) == 3 and len(set(result["errors"])) == 1
    assert result["errors"][0].startswith("only support ")
    assert '"multiprocessing"' in result["errors"][0] and '"loky"' in result["errors"][0]
    assert result["started"] == {"processes": [], "threads": 1} and result["after"] is True


def test_an_initializer_that_raises_ends_the_run_with_its_own_exception(tmp_path):
    out = run_driver(tmp_path, """
        import traceback
        from tests.parallel.test_pool import left_below
        try:
            build(2, initializer=tasks.failing_initializer)
        except BaseException as e:
            error = {"type": type(e).__name__, "message": str(e), "text": "".join(traceback.format_exception(e))}
        print(json.dumps({**error, "left": left_below(os.getpid())}))
    """)
    result = last_json(out)
    assert (result["type"], result["message"]) == ("RuntimeError", "no constants")
    # the initializer's own traceback comes with it, and where it was raised
    assert "in failing_initializer" in result["text"] and 'raise RuntimeError("no constants")' in result["text"]
    assert result["left"] == []


def test_a_day_that_dask_runs_again_is_recorded_once(tmp_path):
    # The day's worker is lost after the day recorded its end and before its result reached the driver: dask
    # runs the day again on a worker it has.
    pytest.importorskip("distributed")
    report = tmp_path / "report"
    report.mkdir()
    out = run_driver(tmp_path, f"""
        import functools, json, os
        import joblib
        import pandas as pd
        from distributed import Client, LocalCluster
        from tests.parallel import tasks
        from velmora._ext import parallel, tools

        DATES = ["20240102", "20240103", "20240104", "20240105"]

        if __name__ == "__main__":
            tools.set_constants({{"DATES": DATES}})
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                              local_directory="scratch") as cluster, Client(cluster):
                with joblib.parallel_config(backend="dask"):
                    full, _, _, _, runs = parallel.prepare_full_features_df(
                        functools.partial(tasks.set_dates, DATES),
                        functools.partial(tasks.killing_day, {str(report)!r}), {{}}, {{}}, {{}}, {{}}, 2)
            expected = pd.concat([tasks.table(d) for d in DATES]).sort_index()
            print(json.dumps({{"tables": full.equals(expected), "keys": list(runs),
                              "entries": [list(runs[d]) for d in DATES],
                              "pids": {{d: runs[d]["pid"] for d in DATES}}}}))
    """, prelude=False, path=[STANDIN])
    result = last_json(out)
    killed_date, killed_pid = (report / "killed").read_text().split()
    runs_of = {d: sorted(int(f.split("-")[2]) for f in os.listdir(report) if f.startswith(f"run-{d}-"))
               for d in ["20240102", "20240103", "20240104", "20240105"]}
    # every date's result arrived; each date is recorded once, the day that ran twice with its later run
    assert result["tables"] is True and result["keys"] == ["overall", *runs_of]
    assert result["entries"] == [["pid", "start_time", "end_time", "total", "data"]] * 4
    assert int(killed_pid) in runs_of[killed_date] and len(runs_of[killed_date]) == 2
    assert result["pids"][killed_date] in runs_of[killed_date] and result["pids"][killed_date] != int(killed_pid)


def finish(tmp_path, code, timeout=HANG, tmp=None, prelude=True):
    """Runs a driver script to its end, whatever its exit; returns (exit code, stdout, stderr)."""
    cmd, env = driver(tmp_path, code, prelude)
    if tmp:
        env["TMPDIR"] = tmp
    try:
        proc = subprocess.run(cmd, env=env, cwd=tmp_path, timeout=timeout, capture_output=True)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the driver did not finish within {timeout} s")
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


# Days in threads of the driver: the first date ends the run (its error, or Ctrl-C to the driver) while a real day
# still computes in another thread, and the driver's interpreter then ends.
THREADED_DAYS = """
import signal, threading, time
import joblib
from tests.limits import WAIT
from tests.parallel.test_runner import FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, data_params
DAYS = ["20240102", "20240103", "20240104"]
tools.set_constants({"DATES": DAYS})
computing = threading.Event()

def day(date, *args):
    if date != DAYS[0]:
        computing.set()
        return parallel.prepare_daily_full_features_df(date, *args)
    computing.wait(WAIT)
    time.sleep(0.1)
    if MODE == "fail":
        raise ValueError(f"no data for {date}")
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(1)  # the driver's main thread takes it meanwhile

def threaded_build():
    with joblib.parallel_config(backend="threading"):
        parallel.prepare_full_features_df(functools.partial(tasks.set_dates, DAYS), day, data_params(DATA),
                                          FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, 2)
"""


@pytest.mark.parametrize("mode,code,ending", [
    ("fail", "threaded_build()", "\nValueError: no data for 20240102\n"),
    ("interrupt", "threaded_build()", "\nKeyboardInterrupt\n"),
    ("interrupt", """
        try:
            threaded_build()
        except KeyboardInterrupt:
            print("interrupted")
    """, ""),
], ids=["failing-day", "ctrl-c-uncaught", "ctrl-c-caught"])
def test_the_threading_backend_ends_with_the_days_error_or_the_interrupt(tmp_path, market, mode, code, ending):
    script = THREADED_DAYS.replace("MODE", repr(mode)).replace("DATA", repr(str(market))) + textwrap.dedent(code)
    rc, out, err = finish(tmp_path, script)
    assert "terminate called" not in err and "GIL" not in err, err[-3000:]
    if not ending:
        assert (rc, out.endswith("interrupted\n"), err) == (0, True, "")
    else:
        assert rc == (1 if mode == "fail" else -signal.SIGINT) and err.endswith(ending), err[-3000:]


def test_a_ctrl_c_while_the_run_stops_its_manager_reaches_the_caller_and_leaves_nothing(tmp_path, tmpdir_of_run):
    # The signal comes as the run's end waits for its manager, having closed the manager's input.
    rc, out, err = finish(tmp_path, """
        import signal, subprocess, time
        from tests.parallel.test_pool import left_below
        wait, hits = subprocess.Popen.wait, []

        def interrupted_wait(self, timeout=None):
            if self.stdin is not None and self.stdin.closed and not hits[-1:] == [self.pid]:
                hits.append(self.pid)
                os.kill(os.getpid(), signal.SIGINT)
            return wait(self, timeout)

        subprocess.Popen.wait = interrupted_wait
        ends = []
        for _ in range(20):
            try:
                build(1)
                ends.append("returned")
            except KeyboardInterrupt:
                ends.append("interrupted")
            ends.append([e for e in os.listdir(os.environ["TMPDIR"]) if e.startswith("pymp-")])
        print(json.dumps({"ends": ends, "hits": len(hits), "left": left_below(os.getpid())}))
    """, tmp=tmpdir_of_run)
    assert rc == 0, err[-3000:]
    result = last_json(out)
    assert result["hits"] == 20 and result["ends"] == ["interrupted", []] * 20 and result["left"] == []


@linux_only
@pytest.mark.parametrize("delay", [0.1, 0.3])
def test_a_ctrl_c_while_the_workers_start_shows_only_the_drivers_interrupt(tmp_path, tmpdir_of_run, delay):
    report = tmp_path / "report"
    report.mkdir()
    cmd, env = driver(tmp_path, SLEEPING_BUILD.replace("REPORT", repr(str(report))))
    env["TMPDIR"] = tmpdir_of_run
    proc = subprocess.Popen(cmd, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    run = []
    try:
        deadline = time.monotonic() + WAIT
        while not any("loky" in cmdline(p) for p in run) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
            run = descendants(proc.pid)
        time.sleep(delay)  # the workers import the module and the driver's callables meanwhile
        run = descendants(proc.pid)
        os.killpg(proc.pid, signal.SIGINT)
        _, err = (s.decode() for s in proc.communicate(timeout=HANG))
        assert proc.returncode == -signal.SIGINT
        assert err.count("Traceback (most recent call last)") == 1 and err.endswith("\nKeyboardInterrupt\n"), err
        assert still_running([p for p in run if "resource_tracker" not in cmdline(p)]) == []
        assert socket_dirs(tmpdir_of_run) == []
    finally:
        stop(proc, run)


@linux_only
def test_a_lost_manager_ends_the_run_with_one_error_that_says_so(tmp_path):
    report = tmp_path / "report"
    report.mkdir()
    rc, out, err = finish(tmp_path, f"""
        import signal, threading, time
        from tests.parallel.test_pool import cmdline, descendants, left_below

        def kill_the_manager():
            while len(os.listdir({str(report)!r})) < 2:
                time.sleep(0.02)
            [manager] = [p for p in descendants(os.getpid()) if "SyncManager" in cmdline(p)]
            os.kill(manager, signal.SIGKILL)

        threading.Thread(target=kill_the_manager, daemon=True).start()
        try:
            build(2, task=functools.partial(tasks.slow_day, {str(report)!r}, 1.0))
        except Exception as e:
            error = [type(e).__name__, str(e), isinstance(e.__cause__, (OSError, EOFError))]
        print(json.dumps({{"error": error, "left": left_below(os.getpid())}}))
    """)
    assert rc == 0 and "Traceback" not in err, err[-3000:]
    result = last_json(out)
    kind, message, from_the_connection = result["error"]
    assert kind == "RuntimeError" and from_the_connection
    assert message.startswith("the run's manager process was lost (it ended with exit code -9 while the run went on)")
    assert result["left"] == []


def test_a_failing_days_traceback_starts_on_a_line_of_its_own(tmp_path):
    cmd, env = driver(tmp_path, "build(1, task=functools.partial(tasks.slow_day, None, 0.3, fail=True))")
    proc = subprocess.run(cmd, env=env, cwd=tmp_path, timeout=HANG, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    both = proc.stdout.decode()  # the progress (standard output) and the traceback as a terminal shows them
    assert proc.returncode == 1 and both.endswith("RuntimeError: no data for 20240102\n")
    assert both.startswith(oracle.progress_line(0, 4) + "\nTraceback (most recent call last)"), both[:500]
