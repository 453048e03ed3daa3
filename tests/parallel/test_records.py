"""Task-run records, the stopwatch and the progress bar."""
import multiprocessing
import os
import threading
import time

import pytest

from tests.limits import WAIT
from tests.parallel import oracle
from velmora._ext import parallel

STAGES = ["data", "feature", "label", "sampler", "transform"]


@pytest.fixture(scope="module")
def manager():
    with multiprocessing.get_context("spawn").Manager() as m:
        yield m


def test_duration_recorder_keeps_first_positions_and_replaces_values():
    r = parallel.DurationRecorder()
    time.sleep(0.02)
    r.record("a")
    r.record("b")
    time.sleep(0.02)
    r.record("a")
    assert list(r.durations) == ["a", "b"]
    assert r.durations["a"] >= 0.02 and 0 <= r.durations["b"] < 0.02


@pytest.mark.parametrize("n,N", [(0, 3), (1, 3), (2, 3), (3, 3), (999, 1000), (0, 1), (1, 1)])
def test_progress_line_text(capsys, n, N):
    parallel.ProgressBar(N).update(n)
    assert capsys.readouterr().out == oracle.progress_line(n, N)


def test_progress_line_examples(capsys):
    parallel.ProgressBar(3).update(1)
    assert capsys.readouterr().out == "33% |" + "\u2588" * 33 + " " * 67 + "| 1/3\r"
    parallel.ProgressBar(2).update(2)
    assert capsys.readouterr().out == "100% |" + "\u2588" * 100 + "| 2/2\n"


def test_record_lifecycle(manager):
    dates = ["20240102", "20240103"]
    runs = parallel.initialize_task_runs(manager, dates)
    assert list(runs.keys()) == ["overall"] + dates
    assert runs["overall"]["N"] == 2 and runs["overall"]["n_completed"] == 0
    assert runs["20240103"] == {"pid": None, "start_time": None, "end_time": None, "total": None}
    lock, event = manager.Lock(), manager.Event()
    for d in dates:
        parallel.update_task_runs_before_running(d, runs, lock)
        assert runs[d]["pid"] == os.getpid() and runs[d]["end_time"] is None
        durations = dict(zip(STAGES, [0.1, 0.2, 0.3, 0.4, 0.5]))
        if d == dates[1]:
            durations["total"] = 99.0
        parallel.update_task_runs_after_running(d, runs, 1.5, durations, lock, event)
        assert event.is_set()
        event.clear()
    assert runs[dates[1]]["total"] == 1.5 and runs["overall"]["n_completed"] == 2
    with pytest.raises(KeyError):
        parallel.update_task_runs_before_running("20240104", runs, lock)
    assert lock.acquire(timeout=WAIT)  # released after the failure
    lock.release()
    final = parallel.finalize_task_runs(runs, 3.0)
    assert type(final) is dict and list(final["overall"]) == ["start_time", "end_time", "total"]
    assert final["overall"]["total"] == 3.0 and final["overall"]["start_time"] == runs["overall"]["start_time"]
    assert list(final[dates[0]]) == ["pid", "start_time", "end_time", "total"] + STAGES
    assert list(final[dates[1]]) == list(final[dates[0]])
    assert "N" in runs["overall"]  # the shared record itself is unchanged


def test_progress_thread_draws_every_count_once(manager, capsys):
    runs = parallel.initialize_task_runs(manager, ["a", "b", "c"])
    lock, event = manager.Lock(), manager.Event()
    for d in ["a", "b", "c"]:
        parallel.update_task_runs_after_running(d, runs, 0.0, {}, lock, event)
    parallel.update_progress_bar(runs, event)
    assert capsys.readouterr().out == "".join(oracle.progress_line(n, 3) for n in range(4))


def test_progress_thread_follows_the_count(manager, capsys):
    runs = parallel.initialize_task_runs(manager, ["a", "b"])
    lock, event = manager.Lock(), manager.Event()
    t = threading.Thread(target=parallel.update_progress_bar, args=(runs, event), daemon=True)
    t.start()
    time.sleep(0.25)
    parallel.update_task_runs_after_running("a", runs, 0.0, {}, lock, event)
    time.sleep(0.25)
    parallel.update_task_runs_after_running("b", runs, 0.0, {}, lock, event)
    t.join(WAIT)
    assert not t.is_alive()
    assert capsys.readouterr().out == "".join(oracle.progress_line(n, 2) for n in range(3))


def test_a_day_that_runs_again_is_counted_once_with_its_latest_run(manager):
    # dask runs a day again when its worker is lost before the result reached the driver, also after the day
    # recorded its end; two runs of a day may also overlap
    runs = parallel.initialize_task_runs(manager, ["a", "b"])
    lock, event = manager.Lock(), manager.Event()
    parallel.update_task_runs_before_running("a", runs, lock)
    parallel.update_task_runs_after_running("a", runs, 1.0, {"data": 0.1, "label": 0.2}, lock, event)
    assert runs["overall"]["n_completed"] == 1
    parallel.update_task_runs_before_running("a", runs, lock)
    # started again: no longer finished, nor counted
    assert runs["overall"]["n_completed"] == 0 and list(runs["a"]) == ["pid", "start_time", "end_time", "total"]
    assert runs["a"]["pid"] == os.getpid() and runs["a"]["start_time"] is not None and runs["a"]["end_time"] is None
    parallel.update_task_runs_after_running("a", runs, 2.0, {"data": 0.3}, lock, event)
    assert runs["overall"]["n_completed"] == 1
    assert runs["a"]["total"] == 2.0 and runs["a"]["data"] == 0.3 and "label" not in runs["a"]
    for _ in range(2):
        parallel.update_task_runs_before_running("b", runs, lock)
    for total in (3.0, 4.0):
        parallel.update_task_runs_after_running("b", runs, total, {}, lock, event)
    assert runs["overall"]["n_completed"] == 2 and runs["b"]["total"] == 4.0
