"""The dataset runner: real builds over generated data with one and two workers, and the run's assembly,
failure and clean-up rules with stand-in tasks."""
import functools
import glob
import io
import multiprocessing
import os
import shutil
import threading
import time
import warnings

import pandas as pd
import pytest
import zstandard
from joblib.externals.loky.process_executor import TerminatedWorkerError

from tests.fixtures.market_data import generate_market_data, write_zst
from tests.label.oracle import default_params
from tests.limits import WAIT
from tests.parallel import oracle, tasks
from tests.parallel.test_pool import cmdline, descendants, running
from velmora._ext import parallel, tools

SWAP = "Binance_LinearSwap"
STAGES = ["data", "feature", "label", "sampler", "transform"]
FEATURE_PARAMS = {"features": {"rsi": [[1, 14, SWAP]], "volatility": [[1, 600, SWAP]]},
                  "selector": {"method": "", "patterns": []}, "is_validating": False}
RETURN_PARAMS = {k: v for k, v in default_params("time", pred_horizons=[60, 300], decay_multipliers=[2]).items()
                 if k != "date"}
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 3, "is_move_shared": False, "trigger_mode": "any",
                  "min_time": 60, "min_move": 30}


def data_params(data_dir, static=("BTCUSDT", "ETHUSDT"), rule=""):
    return {"data_dir": str(data_dir), "look_back_days": 1, "look_ahead_days": 1, "static_symbols": list(static),
            "dynamic_symbols": {"rule": rule, "count": 2}, "symbol_mode": "any",
            "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}],
            "sources": ["primary"], "is_sources_combined": False, "mapping": "default"}


@pytest.fixture(scope="module")
def data_dir(market):
    return market


def run(dates, n_jobs, dparams, task=parallel.prepare_daily_full_features_df):
    tools.Constants.set({"DATES": list(dates)})
    initializer = functools.partial(tasks.set_dates, list(dates))
    return parallel.prepare_full_features_df(initializer, task, dparams, FEATURE_PARAMS, RETURN_PARAMS,
                                             SAMPLER_PARAMS, n_jobs)


def assert_same_results(a, b):
    pd.testing.assert_frame_equal(a[0], b[0], check_exact=True)
    pd.testing.assert_frame_equal(a[1], b[1], check_exact=True)
    assert a[2] == b[2] and a[3] == b[3]
    assert list(a[4]) == list(b[4]) and all(list(a[4][k]) == list(b[4][k]) for k in a[4])


def test_one_and_two_workers_give_the_same_build_also_on_a_second_run(data_dir, capsys):
    dparams = data_params(data_dir)
    kept = {k: dict(v) if isinstance(v, dict) else v for k, v in dparams.items()}
    for dates in (["20240102", "20240103"], ["20240103", "20240104"]):
        one = run(dates, 1, dparams)
        two = run(dates, 2, dparams)
        assert_same_results(one, two)
        full, vorn_full, plan, issues, runs = two
        assert full.index.names == ["ts", "symbol"] and full.index.is_monotonic_increasing
        assert set(full.index.get_level_values("ts").map(lambda t: pd.Timestamp(t).strftime("%Y%m%d"))) >= set(dates)
        assert [c for c in full.columns if c.startswith("ret")] == [
            "ret-60", "ret-300", "ret_decay-60,1", "ret_decay-60,2", "ret_decay-300,1", "ret_decay-300,2"]
        assert full[["ret-60", "ret-300"]].notna().any(axis=1).all()
        assert len(vorn_full) == 0 and plan is None and issues == {}
        assert list(runs) == ["overall"] + dates
        assert list(runs[dates[1]]) == ["pid", "start_time", "end_time", "total"] + STAGES
    assert dparams == kept
    out = capsys.readouterr().out
    assert out.count(oracle.progress_line(2, 2)) == 4 and oracle.progress_line(0, 2) in out


def test_a_day_without_symbols_gives_empty_tables_and_keeps_its_issues(tmp_path):
    generate_market_data(tmp_path, ["20240101", "20240102", "20240103", "20240104"], ["BTCUSDT", "ETHUSDT"], seed=2,
                         missing_daily_meta=["20240101"])
    dparams = data_params(tmp_path, static=(), rule="top_turnover")
    with multiprocessing.get_context("spawn").Manager() as m:
        runs = parallel.initialize_task_runs(m, ["20240102"])
        day = parallel.prepare_daily_full_features_df("20240102", dparams, FEATURE_PARAMS, RETURN_PARAMS,
                                                      SAMPLER_PARAMS, runs, m.Lock(), m.Event())
        assert list(runs["20240102"]) == ["pid", "start_time", "end_time", "total"] + STAGES
        assert runs["20240102"]["label"] == 0 and runs["overall"]["n_completed"] == 1
    for t in day[:2]:
        assert len(t) == 0 and t.index.names == ["ts", "symbol"]
    assert day[2] is None and list(day[3]["20240102"]) == ["dynamic_symbols"]
    full, _, plan, issues, runs = run(["20240102", "20240103"], 1, dparams)
    assert len(full) > 0 and set(full.index.get_level_values("symbol")) == {"BTCUSDT", "ETHUSDT"}
    assert list(issues) == ["20240102"] and list(runs["20240102"])[-5:] == STAGES


def test_merged_issues_order_and_the_first_plan():
    dates = ["20240102", "20240103", "20240104"]
    full, vorn_full, plan, issues, runs = run(dates, 1, {}, task=tasks.fake_day)
    results = [tasks.fake_day(d, {}, {}, {}, {}, *fake_record(d)) for d in dates]
    assert issues == oracle.merge_data_issues(results)
    assert list(issues) == ["20240102"]
    assert list(issues["20240102"]) == ["all_symbols", "dynamic_symbols", "BTCUSDT", "SOLUSDT", "btcusdt"]
    assert issues["20240102"]["SOLUSDT"] == ["early", "late"] and issues["20240102"]["all_symbols"] == ["look-back"]
    # the first day has no plan: the run keeps the next one
    assert plan == "plan of 20240103"
    pd.testing.assert_frame_equal(full, pd.concat([tasks.table(d) for d in dates]).sort_index())
    assert len(vorn_full) == 3


def fake_record(date):
    lock = threading.Lock()

    class Event:
        def set(self):
            pass

    return {"overall": {"n_completed": 0}, date: {}}, lock, Event()


def alive():
    """This process's threads, its children of the multiprocessing module, and its running child processes (Linux;
    the host's resource trackers left out: they serve the process, not a run)."""
    children = [p for p in descendants(os.getpid(), depth=1) if "resource_tracker" not in cmdline(p) and running(p)]
    return set(threading.enumerate()), set(multiprocessing.active_children()), set(children)


def started_since(before, within=WAIT):
    """What was started since `before` (an earlier `alive()`) and still runs, given `within` seconds to end. Threads
    and pool workers that earlier tests left may end meanwhile: only what the case itself started counts."""
    deadline = time.monotonic() + within
    while True:
        now = alive()
        new = {kind: now[i] - before[i] for i, kind in enumerate(["threads", "multiprocessing children", "processes"])}
        if not any(new.values()) or time.monotonic() > deadline:
            return new
        time.sleep(0.1)


NOTHING = {"threads": set(), "multiprocessing children": set(), "processes": set()}


@pytest.mark.parametrize("task,error", [(tasks.failing_day, RuntimeError), (tasks.interrupted_day, KeyboardInterrupt),
                                        (tasks.unfinished_day, AssertionError)])
def test_failed_run_stops_the_thread_and_the_manager(task, error):
    before = alive()
    with pytest.raises(error) as info:
        run(["20240102", "20240103"], 1, {}, task=task)
    if error is RuntimeError:
        assert str(info.value) == "no data for 20240102"
    assert started_since(before) == NOTHING  # none of this run is left


@pytest.mark.parametrize("task,initializer,error,message", [
    (tasks.failing_day, None, RuntimeError, "^no data for 2024010[234]$"),
    (tasks.killed_day, None, TerminatedWorkerError, "unexpectedly terminated"),
    # the initializer's own exception, not a crash of its worker
    (tasks.fake_day, tasks.failing_initializer, RuntimeError, "^no constants$")])
def test_a_failure_in_a_worker_process_fails_the_run_and_leaves_nothing_running(task, initializer, error, message):
    before = alive()
    dates = ["20240102", "20240103", "20240104"]
    tools.Constants.set({"DATES": dates})
    with pytest.raises(error, match=message):
        parallel.prepare_full_features_df(initializer or functools.partial(tasks.set_dates, dates), task, {}, {}, {},
                                          {}, 2)
    assert started_since(before) == NOTHING  # none of this run is left


def test_no_dates_fails_before_anything_starts():
    before = alive()
    with pytest.raises(ValueError, match="^No objects to concatenate$"):
        run([], 1, {})
    assert started_since(before) == NOTHING


def test_parameters_that_are_no_mappings_fail_the_task():
    with pytest.raises(TypeError, match="'list' object is not a mapping"):
        run(["20240102"], 1, [])


@pytest.fixture(scope="module")
def one_symbol(tmp_path_factory):
    """One symbol's trade files around 20240102."""
    path = tmp_path_factory.mktemp("one_symbol")
    generate_market_data(path, ["20240101", "20240102", "20240103"], ["BTCUSDT"], seed=3, markets=("LinearSwap",))
    return path


def millisecond_stamps(tree):
    for path in glob.glob(f"{tree}/primary/**/*.csv.zst", recursive=True):
        with open(path, "rb") as f:
            table = pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().decompressobj().decompress(f.read())))
        write_zst(path, table.assign(ts=table["ts"] // 10**6).to_csv(index=False).encode())
    return {}


def ten_second_files_read_as_minutes(tree):
    folder = f"{tree}/primary/binance/linearswap_rkvd"
    os.rename(f"{folder}/10s", f"{folder}/60s")
    return {"DUMP_TIME_INTERVAL": 60}


@pytest.mark.parametrize("damage,dates,cause", [
    (millisecond_stamps, ["20240102"], "20240102 BTCUSDT: ValueError: only support rows on the day's grid in "),
    (ten_second_files_read_as_minutes, ["20240102"],
     "20240102 BTCUSDT: ValueError: only support rows on the day's grid in "),
    (None, ["20240110", "20240111"], "20240110 BTCUSDT: FileNotFoundError: "),
    (None, ["20240102"], None),
], ids=["millisecond-stamps", "dump-interval-60-on-10-second-files", "days-without-data", "rows"])
def test_a_build_where_no_date_gives_a_row_warns_with_the_first_data_issues(one_symbol, tmp_path, damage, dates,
                                                                             cause):
    tree = tmp_path / "data"
    shutil.copytree(one_symbol, tree)
    constants = {"DATES": dates, **(damage(tree) if damage else {})}
    tools.Constants.set(constants)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        full, _, _, issues, _ = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, constants), parallel.prepare_daily_full_features_df,
            data_params(tree, static=("BTCUSDT",)), FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, 1)
    if cause is None:
        assert len(full) > 0 and caught == []
        return
    # the table as it is, and the cause where the user looks
    assert len(full) == 0 and list(full.index.names) == ["ts", "symbol"] and list(issues) == dates
    [warning] = caught
    message = str(warning.message)
    assert warning.category is RuntimeWarning and warning.filename == __file__
    assert message.startswith(f"no date of the run gave a row ({len(dates)} date{'s' * (len(dates) > 1)}): "
                              f"no data read on {' and '.join(dates)} (no price in the day); "
                              "the first data issues recorded (3 of ")
    assert f"\n  {cause}" in message and issues[dates[0]]["BTCUSDT"][0] in message


@pytest.mark.parametrize("case", ["DATES as a text", "no initializer"])
def test_a_run_whose_dates_cannot_work_says_what_to_set(one_symbol, case):
    before = alive()
    if case == "DATES as a text":
        tools.Constants.set({"DATES": "20240102"})
        with pytest.raises(TypeError) as info:
            parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, {}, {}, {}, {}, 2)
        # refused before any process starts
        assert started_since(before) == NOTHING
        assert str(info.value) == ("only support a list of date texts for DATES, got the text '20240102' "
                                   "(a text would make one day of each character)")
        return
    tools.Constants.set({"DATES": ["20240102"]})
    with pytest.raises(KeyError) as info:  # the workers start from the constants at load
        parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df,
                                          data_params(one_symbol, static=("BTCUSDT",)), FEATURE_PARAMS,
                                          RETURN_PARAMS, SAMPLER_PARAMS, 2)
    assert info.value.args == ("20240102",)
    assert info.value.__notes__ == [
        "the run's constants lack the date '20240102' in the process that ran the day: the initializer passed to "
        "prepare_full_features_df runs in every worker process before its first day and must call set_constants "
        "with the run's DATES"]
