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


def lightgbm_day(date, *args):
    """Trains a small LightGBM model on two threads before the stand-in day."""
    import lightgbm as lgb
    import numpy as np
    rng = np.random.default_rng(int(date))
    X = rng.normal(size=(3000, 4))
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
