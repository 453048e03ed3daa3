"""Days that run in threads of the driver (joblib's "threading" backend, dask in the driver's process) or in the
driver's own thread: a run started inside a day, a Ctrl-C while long days compute, and the connection a day leaves
to the run's manager. Each case is a driver script in a fresh interpreter with a time limit, so that a hang fails
the test instead of blocking the suite."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.parallel.test_pool import driver, last_json, run_driver

# Three days of real data; `build` runs them with the library's per-date task or another one.
DAYS_PRELUDE = """
import functools, json, os, sys, threading, time
import joblib
import pandas as pd
from velmora._ext import parallel, tools
from tests.parallel import tasks
from tests.parallel.test_runner import FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, data_params
DAYS = ["20240102", "20240103", "20240104"]
tools.set_constants({"DATES": DAYS})

def build(task=parallel.prepare_daily_full_features_df, n_jobs=2):
    return parallel.prepare_full_features_df(functools.partial(tasks.set_dates, DAYS), task, data_params(DATA),
                                             FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, n_jobs)
"""


def days_script(market, code):
    return DAYS_PRELUDE.replace("DATA", repr(str(market))) + textwrap.dedent(code)


@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_run_inside_a_day_gives_the_plain_runs_table_while_another_thread_waits_its_turn(tmp_path, market,
                                                                                           backend):
    # Each day builds the whole run again (one job) and keeps its own date's rows and issues; meanwhile a thread of
    # the driver starts a run of its own, which waits for the outer run to end.
    out = run_driver(tmp_path, days_script(market, f"""
        inner_runs = []

        def day_of_a_nested_run(date, dp, fp, rp, sp, task_runs, lock, event):
            parallel.update_task_runs_before_running(date, task_runs, lock)
            if date == DAYS[0]:
                other.start()
                time.sleep(0.5)  # the other thread asks for its turn meanwhile
            full, vorn, plan, issues, runs = build(n_jobs=1)
            inner_runs.append(runs["overall"])
            start = pd.Timestamp(date).value

            def mine(t):
                ts = t.index.get_level_values("ts")
                return t[(ts > start) & (ts <= start + 86400 * 10**9)]

            parallel.update_task_runs_after_running(date, task_runs, 0.0, {{}}, lock, event)
            return mine(full), mine(vorn), plan, {{date: issues.get(date, {{}})}}

        other_run = []
        other = threading.Thread(target=lambda: other_run.append(build(tasks.fake_day)[4]["overall"]))
        plain = build(n_jobs=1)
        with joblib.parallel_config(backend={backend!r}):
            nested = build(day_of_a_nested_run)
        other.join(60)
        print()
        print(json.dumps({{"tables": nested[0].equals(plain[0]) and nested[1].equals(plain[1]),
                          "issues": nested[3] == plain[3], "inner_runs": len(inner_runs),
                          "other_after": other_run[0]["start_time"] >= nested[4]["overall"]["end_time"],
                          "inner_within": all(r["start_time"] >= nested[4]["overall"]["start_time"]
                                              for r in inner_runs)}}))
    """), timeout=120, prelude=False)
    assert last_json(out) == {"tables": True, "issues": True, "inner_runs": 3, "other_after": True,
                              "inner_within": True}


# Days whose library work lasts 25 s: the per-date task runs the library's day over and over for that long, then
# the day itself; or (NESTED) each day builds a run of one job over that task. A file announces each day.
LONG_DAYS = """
REPORT = sys.argv[1]

def long_day(date, dp, fp, rp, sp, *shared):
    open(os.path.join(REPORT, f"day-{date}-{threading.get_ident()}"), "w").close()
    dated = [dict(p, date=date) for p in (dp, fp, rp, sp)]
    end = time.monotonic() + 25
    while time.monotonic() < end:
        try:
            parallel.prepare_daily_full_features_df_impl(*dated)
        except Exception:  # a task's own handler does not hold the day up
            pass
    return parallel.prepare_daily_full_features_df(date, dp, fp, rp, sp, *shared)

def nested_day(date, dp, fp, rp, sp, task_runs, lock, event):
    parallel.update_task_runs_before_running(date, task_runs, lock)
    build(long_day, 1)
    parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    return tasks.table(date), tasks.table(date), None, {date: {}}

if __name__ == "__main__":
    open(os.path.join(REPORT, "start"), "w").close()
    if BACKEND == "threading":
        with joblib.parallel_config(backend="threading"):
            build(nested_day if NESTED else long_day)
    else:
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as cluster, \\
                Client(cluster), joblib.parallel_config(backend="dask"):
            open(os.path.join(REPORT, "cluster"), "w").close()
            build(long_day)
"""


@pytest.mark.parametrize("backend,nested", [("threading", False), ("threading", True), ("dask", False)],
                         ids=["threading", "threading-nested", "dask-in-process"])
@pytest.mark.parametrize("when,signals", [("start-up", 1), ("mid-day", 1), ("mid-day", 2)],
                         ids=["start-up", "mid-day", "two-ctrl-c"])
def test_ctrl_c_during_long_days_reaches_the_caller_within_seconds(tmp_path, market, backend, nested, when,
                                                                   signals):
    if backend == "dask":
        pytest.importorskip("distributed")
    report = tmp_path / "report"
    report.mkdir()
    code = days_script(market, LONG_DAYS).replace("BACKEND", repr(backend)).replace("NESTED", repr(nested))
    cmd, env = driver(tmp_path, code, prelude=False)
    proc = subprocess.Popen(cmd + [str(report)], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready = (lambda f: "cluster" in f if backend == "dask" else "start" in f) if when == "start-up" else \
            (lambda f: sum(n.startswith("day-") for n in f) >= 2)
        deadline = time.monotonic() + 120
        while not ready(os.listdir(report)) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        assert ready(os.listdir(report)), proc.communicate()[1].decode()[-3000:]
        time.sleep(0.05 if when == "start-up" else 3.0)  # the run sets up / the days compute
        sent = time.monotonic()
        for i in range(signals):
            if i:
                time.sleep(0.3)  # the second one as the run stops
            os.kill(proc.pid, signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the driver did not end within 60 s of the Ctrl-C")
        took, err = time.monotonic() - sent, err.decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGINT, (proc.returncode, err[-3000:])
    assert err.endswith("\nKeyboardInterrupt\n") and "Fatal Python error" not in err, err[-3000:]
    assert "Exception in thread" not in err and "_RunStopped" not in err, err[-3000:]
    assert took < 3.0, f"{took:.1f} s from the Ctrl-C to the driver's end"


def test_a_ctrl_c_after_a_day_in_the_drivers_thread_chains_no_error_of_the_days_clean_up(tmp_path):
    # One job: the days run in the driver's thread one after another. That thread keeps its connection to the
    # run's manager from day to day: a Ctrl-C that lands on the next call through the run's record finds no
    # connection being made again (an interrupt there chained "AttributeError: ... 'connection'").
    out = run_driver(tmp_path, """
        from multiprocessing import managers
        import threading, traceback
        connect, made = managers.BaseProxy._connect, []

        def counted_connect(self):
            if threading.current_thread() is threading.main_thread():
                made.append(1)
                if len(made) == 2:
                    raise KeyboardInterrupt
            return connect(self)

        managers.BaseProxy._connect = counted_connect
        try:
            build(1)
            ended = "returned"
        except KeyboardInterrupt as e:
            ended = "".join(traceback.format_exception(e))
        print(json.dumps({"ended": ended, "connections": len(made)}))
    """, timeout=60)
    assert last_json(out) == {"ended": "returned", "connections": 1}
