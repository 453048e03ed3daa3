"""The run's manager and its task record: a dask worker lost inside a record update, long-lived dask workers over
many runs, clients that connect as the manager stops, and many runs of the template's shape. Each case is a driver
script in a fresh interpreter with a time limit, so that a hang fails the test instead of blocking the suite."""
import os
import subprocess

import pytest

from tests.limits import HANG
from tests.parallel.test_pool import driver, last_json, run_driver

DATES = ["20240102", "20240103", "20240104", "20240105"]


def test_a_dask_worker_lost_inside_a_record_update_leaves_the_record_whole(tmp_path):
    # The worker ends while it holds the record's lock, before its update's write or just after it: the lock is
    # free again for the day's rerun and the other days, and every date is recorded and counted once.
    pytest.importorskip("distributed")
    out = run_driver(tmp_path, f"""
        import functools, json, os
        import joblib
        import pandas as pd
        from distributed import Client, LocalCluster
        from tests.parallel import tasks
        from velmora._ext import parallel, tools

        DATES = {DATES!r}

        if __name__ == "__main__":
            tools.set_constants({{"DATES": DATES}})
            expected = pd.concat([tasks.table(d) for d in DATES]).sort_index()
            results = {{}}
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                              local_directory="scratch") as cluster, Client(cluster) as client:
                for written in (False, True):
                    client.wait_for_workers(2)  # with fewer, joblib would run the days in this process
                    report = os.path.abspath(f"report-{{written}}")
                    os.mkdir(report)
                    with joblib.parallel_config(backend="dask"):
                        full, _, _, _, runs = parallel.prepare_full_features_df(
                            functools.partial(tasks.set_dates, DATES),
                            functools.partial(tasks.lost_in_update, report, written), {{}}, {{}}, {{}}, {{}}, 2)
                    killed_date, killed_pid = open(os.path.join(report, "killed")).read().split()
                    runs_of = sorted(int(f.split("-")[2]) for f in os.listdir(report)
                                     if f.startswith(f"run-{{killed_date}}-"))
                    results[str(written)] = {{
                        "tables": full.equals(expected), "keys": list(runs),
                        "entries": [list(runs[d]) for d in DATES],
                        "killed_ran": int(killed_pid) in runs_of, "runs_of_killed": len(runs_of),
                        "recorded_pid": runs[killed_date]["pid"] in runs_of,
                        "recorded_not_killed": runs[killed_date]["pid"] != int(killed_pid)}}
            print(json.dumps(results))
    """, prelude=False)
    for written, result in last_json(out).items():
        assert result == {"tables": True, "keys": ["overall", *DATES],
                          "entries": [["pid", "start_time", "end_time", "total", "data"]] * len(DATES),
                          "killed_ran": True, "runs_of_killed": 2, "recorded_pid": True,
                          "recorded_not_killed": True}, written


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts a process's descriptors in /proc")
def test_a_long_lived_dask_worker_keeps_no_descriptor_of_past_runs(tmp_path):
    pytest.importorskip("distributed")
    out = run_driver(tmp_path, f"""
        import functools, json, os
        import joblib
        from distributed import Client, LocalCluster
        from tests.parallel import tasks
        from velmora._ext import parallel, tools

        DATES = {DATES!r}

        def descriptors():
            return len(os.listdir("/proc/self/fd"))

        if __name__ == "__main__":
            tools.set_constants({{"DATES": DATES}})
            counts = {{}}
            with LocalCluster(n_workers=1, threads_per_worker=4, processes=True, dashboard_address=None,
                              local_directory="scratch") as cluster, Client(cluster) as client:
                for run in range(1, 31):
                    with joblib.parallel_config(backend="dask"):
                        parallel.prepare_full_features_df(functools.partial(tasks.set_dates, DATES), tasks.fake_day,
                                                          {{}}, {{}}, {{}}, {{}}, -1)
                    if run in (5, 30):
                        counts[run] = list(client.run(descriptors).values())[0]
                    print()
            print(json.dumps(counts))
    """, prelude=False)
    counts = last_json(out)
    # before the mend: about one more per run and thread that ran a day (25 runs later, 50 to 100 more)
    assert counts["30"] - counts["5"] <= 3, counts


def run_quiet_driver(tmp_path, code, timeout=HANG):
    """Runs a driver script that must end well and print nothing on its standard error, where the run's manager
    prints too; returns its standard output."""
    cmd, env = driver(tmp_path, code)
    try:
        proc = subprocess.run(cmd, env=env, cwd=tmp_path, timeout=timeout, capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the driver did not finish within {timeout} s")
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-3000:]
    return proc.stdout


def test_clients_connecting_as_the_manager_stops_print_nothing(tmp_path):
    # Threads keep connecting to the latest run's manager, as a process's proxies do when they are let go after a
    # day, also while the manager stops at the run's end. The days run in the driver (one job), so that many runs
    # fit in a short test: before the mend a few of 30 stops printed the listener thread's traceback.
    out = run_quiet_driver(tmp_path, """
        for _ in range(30):
            build(1, task=tasks.calling_after_day)
        print()
        print(json.dumps("done"))
    """)
    assert last_json(out) == "done"


def test_thirty_runs_of_the_template_shape_print_no_thread_traceback(tmp_path):
    # Two workers, three dates, real days on a small data set; the runner only (the model run starts no manager).
    out = run_quiet_driver(tmp_path, """
        from tests.fixtures.market_data import generate_market_data
        from tests.parallel.test_runner import FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, data_params

        DAYS = ["20240101", "20240102", "20240103", "20240104", "20240105"]
        generate_market_data("data", DAYS, ["BTCUSDT", "ETHUSDT"], seed=11)
        constants = {"DATES": DAYS[1:4]}
        tools.set_constants(constants)
        tables = set()
        for _ in range(30):
            full = parallel.prepare_full_features_df(
                functools.partial(tools.set_constants, constants), parallel.prepare_daily_full_features_df,
                data_params(os.path.abspath("data")), FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, 2)[0]
            tables.add(len(full))
        print()
        print(json.dumps(len(tables) == 1 and min(tables) > 0))
    """)
    assert last_json(out) is True
