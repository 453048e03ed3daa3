"""Per-date tasks and initializers for the runner tests; module-level so that worker processes can load them."""
import os
import signal
import time

import pandas as pd

from velmora._ext import parallel, tools

ISSUES = {
    "20240102": {"SOLUSDT": [[(2, 60, 30), "late"], [(0, 1, 0), "early"]], "all_symbols": [[(1, 0, 0), "look-back"]],
                 "BTCUSDT": [[(0, 0, 0), "b"]], "dynamic_symbols": [[(0, 0, 0), "meta"]],
                 "btcusdt": [[(0, 0, 0), "lower"]]},
    "20240103": {},
}


def set_dates(dates):
    tools.set_constants({"DATES": list(dates)})


def table(date):
    ts = pd.Timestamp(date).value + 10**9 * 10
    index = pd.MultiIndex.from_tuples([(ts, "B"), (ts, "A")], names=["ts", "symbol"])
    return pd.DataFrame({"price": [1.0, 2.0]}, index=index)


def fake_day(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
             progress_lock, progress_update_event):
    """Stands for the per-date task: a fixed table, a plan only on later days and the fixed issues."""
    parallel.update_task_runs_before_running(date, task_runs, progress_lock)
    plan = None if date == tools.Constants.DATES[0] else f"plan of {date}"
    parallel.update_task_runs_after_running(date, task_runs, 0.5, {"data": 0.25}, progress_lock,
                                            progress_update_event)
    return table(date), table(date).iloc[:1], plan, {date: ISSUES.get(date, {})}


def failing_day(date, *args):
    raise RuntimeError(f"no data for {date}")


def unfinished_day(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
                   progress_lock, progress_update_event):
    """Returns without announcing its end: the run's completion check fails."""
    return table(date), table(date), None, {date: {}}


def interrupted_day(date, *args):
    raise KeyboardInterrupt


def killed_day(date, *args):
    """Its worker process ends at once, as when the system kills it for memory."""
    os.kill(os.getpid(), signal.SIGKILL)


def failing_initializer():
    raise RuntimeError("no constants")


def counted_start(report_dir, dates):
    """An initializer that leaves one file per run of it, named by its process."""
    with open(os.path.join(report_dir, f"start-{os.getpid()}-{time.monotonic_ns()}"), "w"):
        pass
    set_dates(dates)


def sleeping_day(report_dir, date, *args):
    """Announces its process, then runs far longer than any test waits."""
    with open(os.path.join(report_dir, f"day-{os.getpid()}"), "w"):
        pass
    time.sleep(600)


def waiting_day(report_dir, date, *args):
    """Announces its process, waits until the file "go" appears next to REPORT_DIR, then runs the stand-in day."""
    with open(os.path.join(report_dir, f"day-{os.getpid()}-{date}"), "w"):
        pass
    go = os.path.join(os.path.dirname(report_dir), "go")
    while not os.path.exists(go):
        time.sleep(0.05)
    return fake_day(date, *args)


def lightgbm_day(date, *args):
    """Trains a small LightGBM model on two threads before the stand-in day."""
    import lightgbm as lgb
    import numpy as np
    rng = np.random.default_rng(int(date))
    X = rng.normal(size=(500, 4))
    booster = lgb.train({"objective": "regression", "num_threads": 2, "verbosity": -1}, lgb.Dataset(X, X[:, 0]), 10)
    assert booster.num_trees() == 10
    return fake_day(date, *args)


def killing_day(report_dir, date, *args):
    """The stand-in day, announced by a file per run of it; the first day of the run to end then ends its own
    worker process, after recording its end and before its result leaves the process (once: a file marks it)."""
    with open(os.path.join(report_dir, f"run-{date}-{os.getpid()}"), "w"):
        pass
    result = fake_day(date, *args)
    try:
        marker = os.open(os.path.join(report_dir, "killed"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return result
    os.write(marker, f"{date} {os.getpid()}".encode())
    os.close(marker)
    os.kill(os.getpid(), signal.SIGKILL)


def slow_day(report_dir, seconds, date, *args, fail=False):
    """Announces its process (where `report_dir` is given) and takes `seconds` before the stand-in day (or its
    failure)."""
    if report_dir is not None:
        with open(os.path.join(report_dir, f"day-{os.getpid()}-{date}"), "w"):
            pass
    time.sleep(seconds)
    if fail:
        failing_day(date)
    return fake_day(date, *args)


class _LostInUpdate:
    """A task record whose process ends inside the update that records the day's end, holding the record's lock:
    before that update's write (`written` false) or just after it."""

    def __init__(self, runs, date, written):
        self._runs, self._date, self._written = runs, date, written

    def __getitem__(self, key):
        return self._runs[key]

    def _write(self, changes):
        entry = changes.get(self._date)
        ending = entry is not None and entry.get("end_time") is not None
        if ending and not self._written:
            os.kill(os.getpid(), signal.SIGKILL)
        self._runs.update(changes)
        if ending:
            os.kill(os.getpid(), signal.SIGKILL)

    def __setitem__(self, key, value):
        self._write({key: value})

    def update(self, changes):
        self._write(dict(changes))


def lost_in_update(report_dir, written, date, data_params_dict, feature_params_dict, return_params_dict,
                   sampler_params_dict, task_runs, progress_lock, progress_update_event):
    """The stand-in day, announced by a file per run of it; the first day of the run to get here ends its own
    worker process inside the record's end update (once: a file marks it)."""
    with open(os.path.join(report_dir, f"run-{date}-{os.getpid()}"), "w"):
        pass
    try:
        marker = os.open(os.path.join(report_dir, "killed"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        pass
    else:
        os.write(marker, f"{date} {os.getpid()}".encode())
        os.close(marker)
        task_runs = _LostInUpdate(task_runs, date, written)
    return fake_day(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
                    progress_lock, progress_update_event)


_calling = {}


def calling_after_day(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict,
                      task_runs, progress_lock, progress_update_event):
    """The stand-in day; threads of its process then keep connecting to the manager of the latest run that ran a
    day here, as a process's proxies do when they are let go, also while that manager stops."""
    import threading
    from multiprocessing.connection import Client

    def call():
        while True:
            try:
                Client(_calling["address"]).close()
            except OSError:
                time.sleep(0.001)

    _calling["address"] = task_runs._token.address
    if not _calling.get("started"):
        _calling["started"] = True
        for _ in range(4):
            threading.Thread(target=call, daemon=True).start()
    return fake_day(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
                    progress_lock, progress_update_event)
