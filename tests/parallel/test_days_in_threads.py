"""Days that run in threads of the driver (joblib's "threading" backend, dask in the driver's process) or in the
driver's own thread: a run started inside a day, a Ctrl-C while long days compute, and the connection a day leaves
to the run's manager. Each case is a driver script in a fresh interpreter with a time limit, so that a hang fails
the test instead of blocking the suite."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.limits import HANG, WAIT
from tests.parallel.test_pool import driver, last_json, run_driver

# Three days of real data; `build` runs them with the library's per-date task or another one.
DAYS_PRELUDE = """
import functools, json, os, sys, threading, time
import joblib
import pandas as pd
from velmora._ext import parallel, tools
from tests.limits import WAIT
from tests.parallel import tasks
from tests.parallel.test_runner import FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, data_params
DAYS = ["20240102", "20240103", "20240104"]
tools.set_constants({"DATES": DAYS})

def build(task=parallel.prepare_daily_full_features_df, n_jobs=2):
    return parallel.prepare_full_features_df(functools.partial(tasks.set_dates, DAYS), task, data_params(DATA),
                                             FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, n_jobs)

def own_day(date, built):
    # a per-date task's result: the rows and issues of `date` in a whole run's tables
    full, vorn, plan, issues, runs = built
    start = pd.Timestamp(date).value

    def mine(t):
        ts = t.index.get_level_values("ts")
        return t[(ts > start) & (ts <= start + 86400 * 10**9)]

    return mine(full), mine(vorn), plan, {date: issues.get(date, {})}
"""


def days_script(market, code):
    return DAYS_PRELUDE.replace("DATA", repr(str(market))) + textwrap.dedent(code)


@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_run_inside_a_day_gives_the_plain_runs_table_while_another_thread_waits_its_turn(tmp_path, market,
                                                                                           backend):
    # Each day builds the whole run again (one job) and keeps its own date's rows and issues; meanwhile a thread of
    # the driver (started by the driver, not by a day) starts a run of its own, which waits for the outer run to end.
    out = run_driver(tmp_path, days_script(market, f"""
        inner_runs = []
        go = threading.Event()

        def day_of_a_nested_run(date, dp, fp, rp, sp, task_runs, lock, event):
            parallel.update_task_runs_before_running(date, task_runs, lock)
            if date == DAYS[0]:
                go.set()
                time.sleep(0.5)  # the other thread asks for its turn meanwhile
            built = build(n_jobs=1)
            inner_runs.append(built[4]["overall"])
            parallel.update_task_runs_after_running(date, task_runs, 0.0, {{}}, lock, event)
            return own_day(date, built)

        other_run = []
        other = threading.Thread(target=lambda: go.wait(WAIT) and other_run.append(build(tasks.fake_day)[4]["overall"]))
        plain = build(n_jobs=1)
        other.start()
        with joblib.parallel_config(backend={backend!r}):
            nested = build(day_of_a_nested_run)
        other.join()
        print()
        print(json.dumps({{"tables": nested[0].equals(plain[0]) and nested[1].equals(plain[1]),
                          "issues": nested[3] == plain[3], "inner_runs": len(inner_runs),
                          "other_after": other_run[0]["start_time"] >= nested[4]["overall"]["end_time"],
                          "inner_within": all(r["start_time"] >= nested[4]["overall"]["start_time"]
                                              for r in inner_runs)}}))
    """), prelude=False)
    assert last_json(out) == {"tables": True, "issues": True, "inner_runs": 3, "other_after": True,
                              "inner_within": True}


# Days whose library work lasts 60 s: the per-date task runs the library's day over and over for that long, then
# the day itself; or (NESTED) each day builds a run of one job over that task, in its own thread or ("helper") in a
# thread it starts and waits for on a lock, which leaves a file naming what stopped that build; "helper-processes"
# as "helper" with two jobs, whose days run in joblib's default process pool. A file announces each day.
LONG_DAYS = """
REPORT = sys.argv[1]

def long_day(date, dp, fp, rp, sp, *shared):
    open(os.path.join(REPORT, f"day-{date}-{threading.get_ident()}"), "w").close()
    dated = [dict(p, date=date) for p in (dp, fp, rp, sp)]
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            parallel.prepare_daily_full_features_df_impl(*dated)
        except Exception:  # a task's own handler does not hold the day up
            pass
    return parallel.prepare_daily_full_features_df(date, dp, fp, rp, sp, *shared)

def helper():
    try:
        build(long_day, 2 if NESTED == "helper-processes" else 1)
    except BaseException as e:
        open(os.path.join(REPORT, f"helper-{type(e).__name__}-{threading.get_ident()}"), "w").close()

def nested_day(date, dp, fp, rp, sp, task_runs, lock, event):
    parallel.update_task_runs_before_running(date, task_runs, lock)
    if NESTED in ("helper", "helper-processes"):
        done = threading.Lock()
        done.acquire()
        threading.Thread(target=lambda: (helper(), done.release())).start()
        done.acquire()
    else:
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


@pytest.mark.parametrize("backend,nested", [("threading", False), ("threading", True), ("threading", "helper"),
                                            ("threading", "helper-processes"), ("dask", False)],
                         ids=["threading", "threading-nested", "threading-helper", "threading-helper-processes",
                              "dask-in-process"])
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
        deadline = time.monotonic() + WAIT
        while not ready(os.listdir(report)) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        assert ready(os.listdir(report)), proc.communicate()[1].decode()[-3000:]
        # the run sets up / the days compute (a helper's days in the process pool for 8 s)
        time.sleep(0.05 if when == "start-up" else 8.0 if nested == "helper-processes" else 3.0)
        sent = time.monotonic()
        for i in range(signals):
            if i:
                time.sleep(0.3)  # the second one as the run stops
            os.kill(proc.pid, signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=HANG)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the driver did not end within {HANG} s of the Ctrl-C")
        took, err = time.monotonic() - sent, err.decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGINT, (proc.returncode, err[-3000:])
    assert err.endswith("\nKeyboardInterrupt\n") and "Fatal Python error" not in err, err[-3000:]
    assert "Exception in thread" not in err and "_RunStopped" not in err, err[-3000:]
    # a second or two alone; far less than the days' 60 s even on a busy machine
    assert took < 30, f"{took:.1f} s from the Ctrl-C to the driver's end"
    if nested == "helper-processes":  # the helper's pool stopped as a plain run's does (it ran its days to their end)
        assert took < 15, f"{took:.1f} s from the Ctrl-C to the driver's end"
    if nested in ("helper", "helper-processes") and when == "mid-day":  # the helpers' builds stopped with the interrupt
        helpers = [n.split("-")[1] for n in os.listdir(report) if n.startswith("helper-")]
        assert helpers and set(helpers) == {"KeyboardInterrupt"}, helpers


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
    """)
    assert last_json(out) == {"ended": "returned", "connections": 1}


@pytest.mark.parametrize("helper", ["executor", "joblib-threads", "lock", "simple-queue", "polled"])
@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_day_that_builds_in_a_helper_thread_gives_the_plain_runs_table(tmp_path, market, backend, helper):
    # Each day hands a build of the whole run (one job) to a thread of its own and waits for it (on a future, a
    # joblib pool of threads, a plain lock, a simple queue, or in its own code): that thread's run waited for the
    # turn of the run whose day waits for it, for ever (on a lock or a simple queue it still did).
    out = run_driver(tmp_path, days_script(market, f"""
        import queue, warnings
        from concurrent.futures import ThreadPoolExecutor
        warnings.simplefilter("error")
        said = []
        warnings.showwarning = lambda message, *rest: said.append(str(message))

        def in_a_thread(hand_over):
            box = []

            def work():
                try:
                    box.append(build(n_jobs=1))
                finally:
                    hand_over(box)

            helper = threading.Thread(target=work)
            helper.start()
            return helper, box

        def built_by_a_helper():
            if {helper!r} == "executor":
                with ThreadPoolExecutor(1) as helper:
                    return helper.submit(build, n_jobs=1).result()
            if {helper!r} == "joblib-threads":
                helpers = joblib.Parallel(n_jobs=2, backend="threading")
                built, threads = zip(*helpers(joblib.delayed(lambda: (build(n_jobs=1), threading.get_ident()))()
                                              for _ in range(1)))
                assert threads[0] != threading.get_ident()
                return built[0]
            if {helper!r} == "lock":
                done = threading.Lock()
                done.acquire()
                _, box = in_a_thread(lambda box: done.release())
                done.acquire()
                return box[0]
            if {helper!r} == "simple-queue":
                handed = queue.SimpleQueue()
                in_a_thread(handed.put)
                return handed.get()[0]
            helper, box = in_a_thread(lambda box: None)
            while helper.is_alive():
                time.sleep(0.05)
            return box[0]

        def day_built_by_a_helper(date, dp, fp, rp, sp, task_runs, lock, event):
            parallel.update_task_runs_before_running(date, task_runs, lock)
            built = built_by_a_helper()
            parallel.update_task_runs_after_running(date, task_runs, 0.0, {{}}, lock, event)
            return own_day(date, built)

        plain = build(n_jobs=1)
        with joblib.parallel_config(backend={backend!r}):
            helped = build(day_built_by_a_helper)
        print()
        print(json.dumps({{"tables": helped[0].equals(plain[0]) and helped[1].equals(plain[1]),
                          "issues": helped[3] == plain[3], "said": said}}))
    """), prelude=False)
    assert last_json(out) == {"tables": True, "issues": True, "said": []}


@pytest.mark.parametrize("change", ["restored", "wrapped"])
@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_days_helper_build_gives_its_table_however_the_driver_changed_thread_start_between_runs(tmp_path, market,
                                                                                                 backend, change):
    # The driver patches threading.Thread.start before its first run and puts the original back after it
    # ("restored"), or wraps it after its first run ("wrapped", a tracer calling the one it found); a later day
    # builds in a plain threading.Thread and joins it. Put back, the start no longer marked the thread, whose build
    # then waited for the run's turn for ever, and said it "was started otherwise".
    out = run_driver(tmp_path, days_script(market, f"""
        import warnings
        warnings.simplefilter("error")
        said = []
        warnings.showwarning = lambda message, *rest: said.append(str(message))
        original, traced = threading.Thread.start, []

        def tracing_start(found):
            def start(self, *args, **kwargs):
                traced.append(self.name)
                return found(self, *args, **kwargs)
            return start

        if {change!r} == "restored":
            threading.Thread.start = tracing_start(original)
        plain = build(n_jobs=1)
        if {change!r} == "restored":
            threading.Thread.start = original
        else:
            threading.Thread.start = tracing_start(threading.Thread.start)

        def day_built_by_a_helper(date, dp, fp, rp, sp, task_runs, lock, event):
            parallel.update_task_runs_before_running(date, task_runs, lock)
            box = []
            helper = threading.Thread(target=lambda: box.append(build(n_jobs=1)))
            helper.start()
            helper.join()
            parallel.update_task_runs_after_running(date, task_runs, 0.0, {{}}, lock, event)
            return own_day(date, box[0])

        with joblib.parallel_config(backend={backend!r}):
            helped = build(day_built_by_a_helper)
        print()
        print(json.dumps({{"tables": helped[0].equals(plain[0]) and helped[1].equals(plain[1]),
                          "issues": helped[3] == plain[3], "said": said, "traced": bool(traced)}}))
    """), prelude=False)
    assert last_json(out) == {"tables": True, "issues": True, "said": [], "traced": True}


def test_a_days_failed_start_of_a_drivers_thread_leaves_that_threads_build_to_its_turn(tmp_path, market):
    # The driver's thread T builds once told to; a day calls T.start() (the usual RuntimeError: T runs already) and
    # then tells it. The failed start marked T with the day's run anyway: T's build joined that run at once instead
    # of waiting for its turn (and would have stopped with it).
    out = run_driver(tmp_path, days_script(market, """
        go, built, failed = threading.Event(), [], []
        T = threading.Thread(target=lambda: go.wait(WAIT) and built.append(build(n_jobs=1)))
        T.start()

        def day(date, *args):
            if date == DAYS[0]:
                try:
                    T.start()
                except RuntimeError as e:
                    failed.append(str(e))
                go.set()
            return parallel.prepare_daily_full_features_df(date, *args)

        plain = build(n_jobs=1)
        with joblib.parallel_config(backend="sequential"):
            outer = build(day)
        T.join()
        print()
        print(json.dumps({"failed": failed, "outer": outer[0].equals(plain[0]), "T": built[0][0].equals(plain[0]),
                          "T_after": built[0][4]["overall"]["start_time"] >= outer[4]["overall"]["end_time"]}))
    """), prelude=False)
    assert last_json(out) == {"failed": ["threads can only be started once"], "outer": True, "T": True,
                              "T_after": True}


def test_a_helper_run_whose_thread_has_no_known_start_says_so_while_its_day_waits(tmp_path, market):
    # A thread started outside the threading module carries no start: whether a day waits for its run cannot be
    # known. Its run waits for the turn and says so while the day waits (shown even under a warnings filter set to
    # "error", which costs no table); the day gives up once it is said, and the run starts once the outer run ends.
    out = run_driver(tmp_path, days_script(market, """
        import _thread, re, warnings
        warnings.simplefilter("error")
        said, said_once, helped, done = [], threading.Event(), [], threading.Event()
        warnings.showwarning = lambda message, *rest: (said.append(str(message)), said_once.set())

        def helper():
            try:
                helped.append(build(n_jobs=1))
            finally:
                done.set()

        def day_that_gives_up(date, dp, fp, rp, sp, *shared):
            if not helped:
                helped.append(None)
                _thread.start_new_thread(helper, ())
                said_once.wait(WAIT)
            return parallel.prepare_daily_full_features_df(date, dp, fp, rp, sp, *shared)

        plain = build(n_jobs=1)
        with joblib.parallel_config(backend="sequential"):
            outer = build(day_that_gives_up)
        done.wait(WAIT)
        print()
        print(json.dumps({"outer": outer[0].equals(plain[0]), "helper": helped[1][0].equals(plain[0]),
                          "said": [re.sub(r"Dummy-[0-9]+", "Dummy", m.split(":")[0]) for m in said]}))
    """), prelude=False)
    result = last_json(out)
    assert result == {
        "outer": True, "helper": True,
        "said": ["a run started in thread 'Dummy' waits for the run of thread 'MainThread', whose days run in "
                 "this process's threads, to end"]}, result


KEPT_POOL_NOTICE = (
    "a run started in thread 'THREAD' waits for the run of thread 'MainThread', whose days run in this process's "
    "threads, to end: runs of one process take turns, and those days have all waited for 5 s without computing. "
    "This thread was not started by a day of that run, nor by a thread that one of its days started: if a day waits "
    "for this run (a build handed to a pool of threads made outside the day, such as an executor or a pool kept from "
    "before the run or from an earlier run), neither run ever ends. Make the pool inside the day, or build in the "
    "day's own thread; this run goes on waiting")


@pytest.mark.parametrize("pool", ["executor", "thread-pool", "earlier-runs-executor"])
@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_day_waiting_for_a_build_handed_to_a_pool_made_outside_it_is_told_within_seconds(tmp_path, market,
                                                                                          backend, pool):
    # The driver keeps a pool of threads from before the run (its threads already started), or an executor that a
    # day of an earlier run made; each day hands it a build and waits for it. That build waits for the run's turn
    # (it is not let in on a guess): it said nothing, and both waited for ever. It says so once the days have all
    # waited for 5 s (shown even under a warnings filter set to "error"); the day then gives up, and the handed
    # builds take their turns once the run has ended.
    out = run_driver(tmp_path, days_script(market, f"""
        import re, warnings
        from concurrent.futures import ThreadPoolExecutor
        from multiprocessing.pool import ThreadPool
        warnings.simplefilter("error")
        said, said_once = [], threading.Event()
        warnings.showwarning = lambda message, *rest: (said.append(str(message)), said_once.set())
        kept = []

        def keep_an_executor(date, *args):
            if not kept:
                kept.append(ThreadPoolExecutor(4))
                list(kept[0].map(time.sleep, [0.2] * 4))  # its four threads start in the day
            return tasks.fake_day(date, *args)

        if {pool!r} == "executor":
            kept.append(ThreadPoolExecutor(4))
            list(kept[0].map(time.sleep, [0.2] * 4))
        elif {pool!r} == "thread-pool":
            kept.append(ThreadPool(4))
        else:
            build(keep_an_executor, n_jobs=1)
        hand_over = kept[0].submit if {pool!r} != "thread-pool" else \
            lambda f, **kw: kept[0].apply_async(f, kwds=kw)
        handed, asked = [], time.monotonic()

        def day(date, *args):
            build_of_the_pool = hand_over(build, n_jobs=1)
            handed.append(build_of_the_pool)
            ready = getattr(build_of_the_pool, "done", None) or build_of_the_pool.ready
            while not said_once.wait(0.1) and not ready():
                pass
            return parallel.prepare_daily_full_features_df(date, *args)

        plain = build(n_jobs=1)
        asked = time.monotonic()
        with joblib.parallel_config(backend={backend!r}):
            outer = build(day)
        told = time.monotonic() - asked if said else None
        results = [h.result(WAIT) if hasattr(h, "result") else h.get(WAIT) for h in handed]
        print()
        print(json.dumps({{"outer": outer[0].equals(plain[0]) and outer[3] == plain[3],
                          "handed": [r[0].equals(plain[0]) and r[1].equals(plain[1]) for r in results],
                          "said": sorted({{re.sub(r"thread '[^']+' waits", "thread 'THREAD' waits", m)
                                          for m in said}}),
                          "within_30_s": told is not None and told < 30}}))
    """), prelude=False)
    assert last_json(out) == {"outer": True, "handed": [True] * 3, "said": [KEPT_POOL_NOTICE], "within_30_s": True}


# Two builds of unrelated threads of the driver: each starts as `drive` from a thread of its own and under
# BACKEND, A first, B once A's days wait.
TWO_THREADS = """
import queue, warnings
warnings.simplefilter("error")  # a warning would fail a build
built, a_waits = {}, threading.Event()

def drive(name, task, n_jobs):
    with joblib.parallel_config(backend=BACKEND):
        built[name] = build(task, n_jobs)

def both(a_task, b_task, n_jobs=2):
    plain = build(n_jobs=1)
    threads = [threading.Thread(target=drive, args=("a", a_task, n_jobs), name="A"),
               threading.Thread(target=drive, args=("b", b_task, n_jobs), name="B")]
    threads[0].start()
    a_waits.wait(WAIT)
    threads[1].start()
    for thread in threads:
        thread.join()
    same = lambda r: r[0].equals(plain[0]) and r[1].equals(plain[1]) and r[3] == plain[3]
    print()
    print(json.dumps({"a": same(built["a"]), "b": same(built["b"]),
                      "turns": built["b"][4]["overall"]["start_time"] >= built["a"][4]["overall"]["end_time"]}))
"""


@pytest.mark.parametrize("wait", ["event", "queue"])
@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_builds_of_unrelated_threads_take_turns_whatever_the_first_ones_days_wait_on(tmp_path, market, backend,
                                                                                     wait):
    # The days of both builds wait 3 s on an event (or a queue) of their own before their work: B was let in once
    # A's days had waited for a second, and every day of B then stopped with a private exception as A ended.
    out = run_driver(tmp_path, days_script(market, TWO_THREADS.replace("BACKEND", repr(backend)) + textwrap.dedent(f"""
        def waiting_day(date, *args):
            a_waits.set()
            if {wait!r} == "event":
                threading.Event().wait(3)
            else:
                try:
                    queue.Queue().get(timeout=3)
                except queue.Empty:
                    pass
            return parallel.prepare_daily_full_features_df(date, *args)

        both(waiting_day, waiting_day)
    """)), prelude=False)
    assert last_json(out) == {"a": True, "b": True, "turns": True}


def test_a_build_that_waits_an_ordinary_turn_of_12_s_keeps_its_table_under_a_strict_filter(tmp_path, market):
    # A's days spend 12 s in their own code; B waits for its turn. B warned after 10 s that neither run might ever
    # end, and under a warnings filter set to "error" lost its table to that warning. (Days that wait this long
    # without computing are told of; the notice costs no table.)
    out = run_driver(tmp_path, days_script(market, TWO_THREADS.replace("BACKEND", repr("threading")) + textwrap.dedent("""
        def slow_day(date, *args):
            a_waits.set()
            time.sleep(12)
            return parallel.prepare_daily_full_features_df(date, *args)

        both(slow_day, parallel.prepare_daily_full_features_df, n_jobs=3)
    """)), prelude=False)
    assert last_json(out) == {"a": True, "b": True, "turns": True}


@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_build_that_waits_an_ordinary_turn_of_12_s_whose_days_compute_is_told_nothing(tmp_path, market, backend):
    # A's first day does library work for 12 s; B waits for its turn all that time, and says nothing.
    out = run_driver(tmp_path, days_script(market, TWO_THREADS.replace("BACKEND", repr(backend)) + textwrap.dedent("""
        said = []
        warnings.showwarning = lambda message, *rest: said.append(str(message))

        def computing_day(date, dp, fp, rp, sp, *shared):
            if date == DAYS[0]:
                a_waits.set()
                dated = [dict(p, date=date) for p in (dp, fp, rp, sp)]
                end = time.monotonic() + 12
                while time.monotonic() < end:
                    parallel.prepare_daily_full_features_df_impl(*dated)
            return parallel.prepare_daily_full_features_df(date, dp, fp, rp, sp, *shared)

        both(computing_day, parallel.prepare_daily_full_features_df, n_jobs=3)
        print(json.dumps({"said": said}))
    """)), prelude=False)
    lines = out.strip().splitlines()
    assert [json.loads(line) for line in lines[-2:]] == [{"a": True, "b": True, "turns": True}, {"said": []}]


def test_a_build_that_waits_while_a_day_waits_for_its_helpers_process_pool_days_is_told_nothing(tmp_path, market):
    # A's first day waits (a join) for a helper thread's build of two jobs, whose days run in the process pool for
    # 8 s; B waits for its turn meanwhile. A's day here computes nothing, but the days it waits for do.
    out = run_driver(tmp_path, days_script(market, TWO_THREADS.replace("BACKEND", repr("threading")) + textwrap.dedent("""
        said = []
        warnings.showwarning = lambda message, *rest: said.append(str(message))
        REPORT = os.getcwd()

        def slow_day(date, *args):
            open(os.path.join(REPORT, f"inner-{date}"), "w").close()
            time.sleep(4)
            return tasks.fake_day(date, *args)

        def day_with_a_helper(date, *args):
            if date == DAYS[0]:
                helper = threading.Thread(target=lambda: build(slow_day, n_jobs=2))
                helper.start()
                while not any(n.startswith("inner-") for n in os.listdir(REPORT)):
                    time.sleep(0.05)
                a_waits.set()
                helper.join()
            return parallel.prepare_daily_full_features_df(date, *args)

        both(day_with_a_helper, parallel.prepare_daily_full_features_df, n_jobs=3)
        print(json.dumps({"said": said}))
    """)), prelude=False)
    lines = out.strip().splitlines()
    assert [json.loads(line) for line in lines[-2:]] == [{"a": True, "b": True, "turns": True}, {"said": []}]


@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_build_that_a_days_thread_starts_and_nobody_waits_for_ends_within_the_run_unstopped(tmp_path, market,
                                                                                             backend):
    # The first day starts a thread that builds (days of a second each) and returns once that build's first day
    # runs: that build is part of the run, which waits for it before it returns, and is not stopped by the run's
    # end. A later build of the driver takes its turn.
    out = run_driver(tmp_path, days_script(market, f"""
        import warnings
        warnings.simplefilter("error")
        helped, inner_days = [], threading.Event()

        def slow_day(date, *args):
            inner_days.set()
            time.sleep(1)
            return parallel.prepare_daily_full_features_df(date, *args)

        def helper():
            helped.append(build(slow_day, n_jobs=1))

        def day_that_leaves_a_helper(date, *args):
            if date == DAYS[0]:
                threading.Thread(target=helper).start()
                inner_days.wait(WAIT)
            return parallel.prepare_daily_full_features_df(date, *args)

        plain = build(n_jobs=1)
        with joblib.parallel_config(backend={backend!r}):
            outer = build(day_that_leaves_a_helper)
        returned = pd.Timestamp.now()
        later = build(n_jobs=1)
        helper_ended = pd.Timestamp(helped[0][4]["overall"]["end_time"])  # the helper's run, just before its end
        print()
        print(json.dumps({{"outer": outer[0].equals(plain[0]), "helper": helped[0][0].equals(plain[0]),
                          "later": later[0].equals(plain[0]), "waited": helper_ended <= returned}}))
    """), prelude=False)
    assert last_json(out) == {"outer": True, "helper": True, "later": True, "waited": True}


def test_a_days_helper_build_stops_with_a_public_error_when_another_day_fails(tmp_path, market):
    # The first day's helper thread builds days of library work that would last 30 s; the second day fails. The
    # run ends with that day's error within seconds, and the helper's build stops with a RuntimeError that says
    # why (it raised the private stop exception of the days).
    out = run_driver(tmp_path, days_script(market, """
        def long_day(date, dp, fp, rp, sp, *shared):
            dated = [dict(p, date=date) for p in (dp, fp, rp, sp)]
            end = time.monotonic() + 30
            while time.monotonic() < end:
                parallel.prepare_daily_full_features_df_impl(*dated)
            return parallel.prepare_daily_full_features_df(date, dp, fp, rp, sp, *shared)

        helper_ended = []

        def helper():
            try:
                build(long_day, 1)
            except BaseException as e:
                helper_ended.append(f"{type(e).__name__}: {e}")

        def day(date, *args):
            if date == DAYS[0]:
                helper_thread = threading.Thread(target=helper)
                helper_thread.start()
                helper_thread.join()
            else:
                time.sleep(2)
                raise ValueError("no data")
            return parallel.prepare_daily_full_features_df(date, *args)

        try:
            with joblib.parallel_config(backend="threading"):
                build(day)
        except ValueError as e:
            ended = f"{type(e).__name__}: {e}"
        print()
        print(json.dumps({"ended": ended, "helper": helper_ended}))
    """), prelude=False)
    assert last_json(out) == {
        "ended": "ValueError: no data",
        "helper": ["RuntimeError: the run stopped: it was part of the run of the day that started its thread, and "
                   "that run failed"]}


# A run in a thread other than the main one, which returns (DAEMON) or joins that thread once two days run (one
# under "sequential"). The days do library work for SECONDS (they end at their next step once the run stops) or
# (OWN_CODE) spend that long in the task's own code. A file announces each day.
RUN_IN_A_THREAD = """
REPORT = sys.argv[1]

def long_day(date, dp, fp, rp, sp, *shared):
    open(os.path.join(REPORT, f"day-{date}-{os.getpid()}-{threading.get_ident()}"), "w").close()
    dated = [dict(p, date=date) for p in (dp, fp, rp, sp)]
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        if OWN_CODE:
            time.sleep(0.5)
        else:
            parallel.prepare_daily_full_features_df_impl(*dated)
    return parallel.prepare_daily_full_features_df(date, dp, fp, rp, sp, *shared)

def drive():
    with joblib.parallel_config(backend=BACKEND):
        build(long_day)

if __name__ == "__main__":
    if BACKEND == "dask":
        from distributed import Client, LocalCluster
        cluster = LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None)
        client = Client(cluster)
    runner = threading.Thread(target=drive, daemon=DAEMON)
    runner.start()
    deadline = time.monotonic() + WAIT
    while sum(n.startswith("day-") for n in os.listdir(REPORT)) < (1 if BACKEND == "sequential" else 2):
        if time.monotonic() > deadline:
            print("the days did not start", file=sys.stderr, flush=True)
            os._exit(1)
        time.sleep(0.05)
    print("days run", flush=True)
    if not DAEMON:
        runner.join()
"""


def start_run_in_a_thread(tmp_path, market, backend, daemon, seconds=30, own_code=False):
    """Starts the driver in a process group of its own; returns it once its days run, and when they did."""
    if backend == "dask":
        pytest.importorskip("distributed")
    report = tmp_path / "report"
    report.mkdir()
    code = days_script(market, RUN_IN_A_THREAD)
    for name, value in {"BACKEND": backend, "DAEMON": daemon, "SECONDS": seconds, "OWN_CODE": own_code}.items():
        code = code.replace(name, repr(value))
    cmd, env = driver(tmp_path, code, prelude=False)
    proc = subprocess.Popen(cmd + [str(report)], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    line = proc.stdout.readline()  # the driver ends on its own within its days' length
    if not line.endswith(b"days run\n"):  # after the progress line
        end(proc)
        pytest.fail(f"the days did not start:\n{proc.stderr.read().decode()[-3000:]}")
    return proc, time.monotonic()


def end(proc, within=None):
    """Waits `within` seconds for the driver (None: ends it at once); returns its stderr, or None on a timeout."""
    try:
        if within is not None:
            return proc.communicate(timeout=within)[1].decode()
    except subprocess.TimeoutExpired:
        pass
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return None


def ended_cleanly(err):
    return "Fatal Python error" not in err and "terminate called" not in err and "GIL" not in err


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups")
@pytest.mark.parametrize("backend", ["loky", "threading", "sequential", "dask"])
def test_a_run_in_a_daemon_thread_stops_within_seconds_once_the_main_thread_returns(tmp_path, market, backend):
    # The days would run on for 120 s; under the default backend its pool's own exit hook waited for every day.
    proc, returned = start_run_in_a_thread(tmp_path, market, backend, daemon=True, seconds=120)
    err = end(proc, within=HANG)
    took = time.monotonic() - returned
    assert err is not None, f"the driver did not end within {HANG} s of its main thread's return"
    assert proc.returncode == 0 and ended_cleanly(err), (proc.returncode, err[-3000:])
    # a few seconds alone; far less than the days' length even on a busy machine
    assert took < 60, f"{took:.1f} s from the main thread's return to the driver's end"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups")
@pytest.mark.parametrize("backend,gap", [("loky", 1.0), ("threading", 0.2), ("threading", 1.0)])
def test_a_run_in_another_thread_stops_within_seconds_of_a_second_ctrl_c(tmp_path, market, backend, gap):
    # The first Ctrl-C ends the main thread's join; the second, `gap` seconds later, stops the run: under the
    # default backend it broke the pool's own exit hook instead, and under threading one soon after the first was
    # lost.
    proc, _ = start_run_in_a_thread(tmp_path, market, backend, daemon=False, seconds=120)
    time.sleep(0.5)
    os.killpg(proc.pid, signal.SIGINT)
    time.sleep(gap)
    os.killpg(proc.pid, signal.SIGINT)
    second = time.monotonic()
    err = end(proc, within=HANG)
    took = time.monotonic() - second
    assert err is not None, f"the driver did not end within {HANG} s of the second Ctrl-C"
    assert proc.returncode == -signal.SIGINT and ended_cleanly(err), (proc.returncode, err[-3000:])
    # a few seconds alone; far less than the days' length even on a busy machine
    assert took < 60, f"{took:.1f} s from the second Ctrl-C to the driver's end"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups")
def test_a_stopped_run_that_does_not_end_ends_the_process_once_after_60_s(tmp_path, market):
    # The days spend 150 s in the task's own code, which the run's stop does not reach: the interpreter's end gives
    # up on the run after 60 s (it took 120 s, and the interpreter then aborted as it stopped the thread).
    proc, returned = start_run_in_a_thread(tmp_path, market, "threading", daemon=True, seconds=150, own_code=True)
    err = end(proc, within=HANG)
    took = time.monotonic() - returned
    assert err is not None, f"the driver did not end within {HANG} s of its main thread's return"
    assert proc.returncode == 1 and ended_cleanly(err), (proc.returncode, err[-3000:])
    assert "did not end within 60 s of its stop" in err, err[-3000:]
    # the 60 s, and then not the days' own length
    assert 55 < took < 100, f"{took:.1f} s from the main thread's return to the driver's end"


@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_days_whose_helper_threads_build_in_the_process_pool_give_the_plain_runs_table(tmp_path, market, backend):
    # Each of three days (three jobs) hands a build of the whole run with two jobs to a thread of its own and waits
    # for it. A helper thread has no joblib settings of its own: its build runs in joblib's default process pool,
    # one executor per process that each run replaces by its own, so that under "threading" the second helper's
    # build shut the first one's pool down ("cannot schedule new futures after shutdown").
    out = run_driver(tmp_path, days_script(market, f"""
        from concurrent.futures import ThreadPoolExecutor

        def day_built_by_a_helper(date, dp, fp, rp, sp, task_runs, lock, event):
            parallel.update_task_runs_before_running(date, task_runs, lock)
            with ThreadPoolExecutor(1) as helper:
                built = helper.submit(build, n_jobs=2).result()
            parallel.update_task_runs_after_running(date, task_runs, 0.0, {{}}, lock, event)
            return own_day(date, built)

        plain = build(n_jobs=1)
        with joblib.parallel_config(backend={backend!r}, n_jobs=3):
            helped = build(day_built_by_a_helper, n_jobs=3)
        print()
        print(json.dumps({{"tables": helped[0].equals(plain[0]) and helped[1].equals(plain[1]),
                          "issues": helped[3] == plain[3]}}))
    """), prelude=False)
    assert last_json(out) == {"tables": True, "issues": True}


def test_runs_in_days_threads_that_wait_for_the_process_pool_stop_with_their_run_and_keep_it_once_let_go(tmp_path,
                                                                                                        market):
    # Twelve dates of stand-in days under "threading" (three jobs). The first day starts a helper thread that builds
    # in the process pool (two jobs, days of 3 s) and returns; the second day's helper build waits for that pool
    # and the day waits for it; the third day fails. The waiting build stops with the run; the first helper's build
    # is let go after 5 s and goes on, while a later build of the main thread waits for the pool instead of
    # replacing it (which hung both).
    out = run_driver(tmp_path, days_script(market, """
        REPORT = os.getcwd()
        DAYS = [f"202402{d:02d}" for d in range(1, 13)]
        tools.set_constants({"DATES": DAYS})
        helped = {}

        def slow_day(date, *args):
            open(os.path.join(REPORT, f"inner-{date}"), "w").close()
            time.sleep(3)
            return tasks.fake_day(date, *args)

        def helper(name, task):
            try:
                helped[name] = build(task, n_jobs=2)[0].equals(plain[0])
            except BaseException as e:
                helped[name] = f"{type(e).__name__}: {e}"

        def first_helpers_days_run():
            while not any(n.startswith("inner-") for n in os.listdir(REPORT)):
                time.sleep(0.05)

        def day(date, *args):
            if date == DAYS[0]:
                threading.Thread(target=helper, args=("first", slow_day)).start()
                first_helpers_days_run()
            elif date == DAYS[1]:
                first_helpers_days_run()
                second = threading.Thread(target=helper, args=("second", tasks.fake_day))
                second.start()
                second.join()
            elif date == DAYS[2]:
                first_helpers_days_run()
                time.sleep(1)  # the second helper's build waits for the pool meanwhile
                raise ValueError("no data")
            return tasks.fake_day(date, *args)

        plain = build(tasks.fake_day, n_jobs=1)
        try:
            with joblib.parallel_config(backend="threading"):
                build(day, n_jobs=3)
        except ValueError as e:
            ended = f"{type(e).__name__}: {e}"
        later = build(tasks.fake_day, n_jobs=2)[0].equals(plain[0])
        while "first" not in helped:
            time.sleep(0.1)
        print()
        print(json.dumps({"ended": ended, "later": later, "helpers": helped}))
    """), prelude=False)
    assert last_json(out) == {
        "ended": "ValueError: no data", "later": True,
        "helpers": {"first": True,
                    "second": "RuntimeError: the run stopped: it was part of the run of the day that started its "
                              "thread, and that run failed"}}


def test_a_run_that_waits_10_s_for_a_build_of_its_days_thread_says_so_once_and_returns_its_table(tmp_path, market):
    # The first day starts a helper thread that builds (one job) and returns; the helper's first day goes on in its
    # own code once the run's days have ended, until the run has said what it waits for. The run waits for that build before it returns: after 10 s it
    # says once what it waits for, even under a warnings filter set to "error", which costs no table.
    out = run_driver(tmp_path, days_script(market, """
        import warnings
        warnings.simplefilter("error")
        said = []
        warnings.showwarning = lambda message, *rest: said.append(str(message))
        helped, helpers, started, days_done, count = [], [], threading.Event(), threading.Event(), []

        def late_day(date, *args):
            if date == DAYS[0]:
                started.set()
                days_done.wait(WAIT)
                end = time.monotonic() + WAIT  # on until the run has said what it waits for
                while not said and time.monotonic() < end:
                    time.sleep(0.1)
            return parallel.prepare_daily_full_features_df(date, *args)

        def day_that_leaves_a_helper(date, *args):
            if date == DAYS[0]:
                helpers.append(threading.Thread(target=lambda: helped.append(build(late_day, n_jobs=1)),
                                                name="late-helper"))
                helpers[0].start()
                started.wait(WAIT)
            built = parallel.prepare_daily_full_features_df(date, *args)
            count.append(date)
            if len(count) == len(DAYS):
                days_done.set()
            return built

        plain = build(n_jobs=1)
        with joblib.parallel_config(backend="threading"):
            outer = build(day_that_leaves_a_helper)
        helpers[0].join()  # its run has ended; the thread returns its table
        print()
        print(json.dumps({"outer": outer[0].equals(plain[0]), "helper": helped[0][0].equals(plain[0]),
                          "said": said}))
    """), prelude=False)
    assert last_json(out) == {
        "outer": True, "helper": True,
        "said": ["the run of thread 'MainThread' has waited 10 s for the run in thread 'late-helper' that one of its "
                 "days started: a run returns once the runs started from threads that its days started have ended, "
                 "and it goes on waiting"]}
