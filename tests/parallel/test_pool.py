"""The runner's pool in the host processes users run it in: each case is a driver script in a fresh
interpreter with a time limit, so that a hang fails the test instead of blocking the suite."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.conftest import STANDIN
from tests.limits import HANG, WAIT
from tests.parallel import oracle

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A driver over stand-in days: four dates, the driver's constants handed to the workers.
PRELUDE = """
import functools, json, os, sys
from velmora._ext import parallel, tools
from tests.parallel import tasks
DATES = ["20240102", "20240103", "20240104", "20240105"]
tools.set_constants({"DATES": DATES})

def build(n_jobs, task=tasks.fake_day, initializer=None):
    return parallel.prepare_full_features_df(initializer or functools.partial(tasks.set_dates, DATES), task,
                                             {}, {}, {}, {}, n_jobs)

def pids(runs):
    return sorted({runs[d]["pid"] for d in DATES})
"""


def driver(tmp_path, code, prelude=True, path=()):
    """The command and environment of a driver script; `path` goes before the package path (PYTHONPATH)."""
    script = tmp_path / "driver.py"
    script.write_text((PRELUDE if prelude else "") + textwrap.dedent(code))
    env = {**os.environ,
           "PYTHONPATH": os.pathsep.join(p for p in (*path, ROOT, os.environ.get("PYTHONPATH")) if p)}
    return [sys.executable, str(script)], env


def run_driver(tmp_path, code, timeout=HANG, prelude=True, path=(), **kw):
    """Runs a driver script to its end; returns its standard output."""
    cmd, env = driver(tmp_path, code, prelude, path)
    try:
        proc = subprocess.run(cmd, env=env, cwd=tmp_path, timeout=timeout, stdout=subprocess.PIPE,
                              stderr=kw.pop("stderr", subprocess.PIPE), **kw)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the driver did not finish within {timeout} s")
    out, err = proc.stdout.decode(), (proc.stderr or b"").decode()  # "\r" kept: the progress line ends in it
    assert proc.returncode == 0, f"driver failed:\n{out[-3000:]}\n{err[-3000:]}"
    return out


def last_json(out):
    return json.loads(out.strip().splitlines()[-1])


def progress(N):
    return "".join(oracle.progress_line(n, N) for n in range(N + 1))


def test_a_thread_writing_to_stderr_does_not_stall_the_workers(tmp_path):
    out = run_driver(tmp_path, """
        import threading
        stop = threading.Event()

        def chatter():
            line = "x" * 20000 + "\\n"
            while not stop.is_set():
                sys.stderr.write(line)

        threading.Thread(target=chatter, daemon=True).start()
        for _ in range(3):
            runs = build(2)[4]
            assert list(runs) == ["overall"] + DATES and os.getpid() not in pids(runs)
        stop.set()
        print(json.dumps("done"))
    """, stderr=subprocess.DEVNULL)
    assert last_json(out) == "done"


def test_redirected_streams_keep_the_workers_and_receive_the_progress(tmp_path):
    out = run_driver(tmp_path, """
        import contextlib, io
        with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()) as captured:
            runs = build(2)[4]
        print(json.dumps({"progress": captured.getvalue(), "workers": os.getpid() not in pids(runs)}))
    """)
    result = last_json(out)
    assert result == {"progress": progress(4), "workers": True}
    assert out.strip().count("\n") == 0  # nothing else reached the real output


def test_no_fork_hook_needed_for_the_progress_bar(tmp_path):
    out = run_driver(tmp_path, """
        del os.register_at_fork
        runs = build(2)[4]
        print()
        print(json.dumps(os.getpid() not in pids(runs)))
    """)
    assert out.startswith(progress(4)) and last_json(out) is True


def test_the_threading_backend_runs_every_day_in_the_driver_without_rerunning_the_initializer(tmp_path):
    out = run_driver(tmp_path, """
        import joblib
        starts = os.path.join(os.getcwd(), "starts")
        os.mkdir(starts)
        with joblib.parallel_config(backend="threading"):
            full, _, plan, issues, runs = build(2, initializer=functools.partial(tasks.counted_start, starts, DATES))
        reference = build(1)
        assert full.equals(reference[0]) and plan == reference[2] and issues == reference[3]
        print(json.dumps({"pids": pids(runs), "me": os.getpid(), "starts": os.listdir(starts)}))
    """)
    result = last_json(out)
    assert result["pids"] == [result["me"]] and result["starts"] == []


def test_the_initializer_runs_once_in_each_worker(tmp_path):
    out = run_driver(tmp_path, """
        starts = os.path.join(os.getcwd(), "starts")
        os.mkdir(starts)
        runs = build(2, initializer=functools.partial(tasks.counted_start, starts, DATES))[4]
        print(json.dumps({"pids": pids(runs), "starts": sorted(int(f.split("-")[1]) for f in os.listdir(starts))}))
    """)
    result = last_json(out)
    assert set(result["pids"]) <= set(result["starts"])
    assert len(result["starts"]) == len(set(result["starts"])) <= 2


def test_a_driver_that_trained_lightgbm_builds_with_lightgbm_tasks(tmp_path):
    # LightGBM's OpenMP threads are up in the driver as the run starts its workers, whose days train on threads
    # of their own: the fits are small, the case needs their threads, not their work.
    out = run_driver(tmp_path, """
        import lightgbm as lgb
        import numpy as np
        X = np.random.default_rng(0).normal(size=(500, 4))
        lgb.train({"objective": "regression", "num_threads": 2, "verbosity": -1}, lgb.Dataset(X, X[:, 0]), 10)
        runs = build(2, task=tasks.lightgbm_day)[4]
        print(json.dumps(runs["overall"]["total"] > 0))
    """)
    assert last_json(out) is True


def test_a_task_and_initializer_defined_in_the_driver_script_reach_the_workers(tmp_path):
    # Both name submodules at module level, the way a driver script is usually written.
    out = run_driver(tmp_path, """
        import functools, json, os
        import pandas as pd
        from velmora._ext import parallel, tools

        DATES = ["20240102", "20240103", "20240104"]

        def initializer():
            tools.set_constants({"DATES": DATES})

        def task(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
                 progress_lock, progress_update_event):
            parallel.update_task_runs_before_running(date, task_runs, progress_lock)
            parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, progress_lock, progress_update_event)
            index = pd.MultiIndex.from_tuples([(int(date), "BTCUSDT")], names=["ts", "symbol"])
            table = pd.DataFrame({"price": [float(len(tools.Constants.DATES))]}, index=index)
            return table, table, None, {date: {}}

        tools.set_constants({"DATES": DATES})
        full, _, _, _, runs = parallel.prepare_full_features_df(initializer, task, {}, {}, {}, {}, 2)
        print(json.dumps({"prices": full["price"].tolist(), "driver": os.getpid() in {runs[d]["pid"] for d in DATES}}))
    """, prelude=False)
    assert last_json(out) == {"prices": [3.0, 3.0, 3.0], "driver": False}


@pytest.mark.parametrize("cluster", ["local", "separate"])
def test_days_on_a_dask_cluster_match_the_local_build(tmp_path, cluster):
    # "local": a LocalCluster the driver starts (its workers are its children); "separate": a scheduler and a
    # worker started apart from the driver, as on a cluster (other processes, their own keys).
    pytest.importorskip("distributed")
    out = run_driver(tmp_path, """
        import functools, json, os, subprocess, sys, time
        import joblib
        import pandas as pd
        from distributed import Client, LocalCluster
        from tests.fixtures.market_data import generate_market_data
        from tests.limits import WAIT
        from tests.parallel import tasks
        from tests.parallel.test_runner import FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, data_params
        from velmora._ext import parallel, tools

        DATES = ["20240102", "20240103"]

        def task(*args):  # defined in the driver, naming a submodule
            return parallel.prepare_daily_full_features_df(*args)

        def build(n_jobs, starts):
            return parallel.prepare_full_features_df(functools.partial(tasks.counted_start, starts, DATES), task,
                                                     dparams, FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, n_jobs)

        def separate_cluster():
            cli = [sys.executable, "-m"]
            scheduler = subprocess.Popen([*cli, "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                          "--no-dashboard", "--scheduler-file", "scheduler.json"])
            worker = subprocess.Popen([*cli, "distributed.cli.dask_worker", "--scheduler-file", "scheduler.json",
                                       "--nworkers", "1", "--nthreads", "2", "--no-dashboard",
                                       "--local-directory", "scratch"])
            return [scheduler, worker]

        if __name__ == "__main__":
            generate_market_data("data", ["20240101", "20240102", "20240103", "20240104"], ["BTCUSDT", "ETHUSDT"],
                                 seed=5, missing_daily_meta=["20240102"])
            dparams = data_params(os.path.abspath("data"), static=("BTCUSDT",), rule="top_turnover")
            for d in ("local", "cluster"):
                os.mkdir(d)
            tools.set_constants({"DATES": DATES})
            local = build(1, "local")
            if "CLUSTER" == "local":
                cluster, processes = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                                  dashboard_address=None, local_directory="scratch"), []
                client = Client(cluster)
            else:
                processes = separate_cluster()
                client = Client(scheduler_file="scheduler.json", timeout=WAIT)
                client.wait_for_workers(1, timeout=WAIT)
            try:
                with joblib.parallel_config(backend="dask"):
                    remote = build(2, "cluster")
            finally:
                client.close()
                for p in processes:
                    p.terminate()
                    p.wait(WAIT)
            for i in (0, 1):
                pd.testing.assert_frame_equal(local[i], remote[i], check_exact=True)
            runs = remote[4]
            print(json.dumps({
                "plan": [local[2] is not None, local[2] == remote[2]], "issues": [local[3], remote[3]],
                "keys": [[list(r[4]), [list(r[4][d]) for d in DATES]] for r in (local, remote)],
                "driver": os.getpid() in {runs[d]["pid"] for d in DATES},
                "starts": [sorted(int(f.split("-")[1]) for f in os.listdir(d)) for d in ("local", "cluster")],
                "workers": sorted({runs[d]["pid"] for d in DATES}),
            }))
    """.replace("CLUSTER", cluster), prelude=False, path=[STANDIN])
    result = last_json(out)
    assert result["plan"] == [True, True] and result["issues"][0] == result["issues"][1] != {}
    assert result["keys"][0] == result["keys"][1]
    assert result["driver"] is False
    # the initializer ran once in each worker process that ran a day, never in the driver
    assert result["starts"][0] == [] and set(result["workers"]) <= set(result["starts"][1])
    assert len(result["starts"][1]) == len(set(result["starts"][1]))


def descendants(pid, depth=None):
    """Process ids below `pid` (Linux), children first; `depth` 1: its children only. A process's children are
    listed by the thread that started each of them."""
    found, todo = [], [(pid, 1)]
    while todo:
        parent, level = todo.pop()
        kids = []
        try:
            threads = os.listdir(f"/proc/{parent}/task")
        except OSError:
            threads = []
        for thread in threads:
            try:
                with open(f"/proc/{parent}/task/{thread}/children") as f:
                    kids += [int(k) for k in f.read().split()]
            except OSError:
                pass
        found += kids
        if depth is None or level < depth:
            todo += [(k, level + 1) for k in kids]
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            return f.read().replace("\0", " ")
    except OSError:
        return ""


def still_running(run, within=WAIT):
    """Waits up to `within` seconds for the processes `run` to end; returns those left with their command lines."""
    deadline = time.monotonic() + within
    while any(running(p) for p in run) and time.monotonic() < deadline:
        time.sleep(0.2)
    return [(p, cmdline(p)[:200]) for p in run if running(p)]


def left_below(pid, within=WAIT):
    """Waits up to `within` seconds for the processes below `pid` to end, the host's resource trackers left out
    (they belong to the process, not to a run); returns the command lines of those left."""
    deadline = time.monotonic() + within
    while True:
        left = [c[:200] for p in descendants(pid) if "resource_tracker" not in (c := cmdline(p)) and running(p)]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.2)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process tree from /proc")
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_a_killed_driver_leaves_no_process_of_the_run(tmp_path, sig):
    report = tmp_path / "report"
    report.mkdir()
    cmd, env = driver(tmp_path, f"""
        build(2, task=functools.partial(tasks.sleeping_day, {str(report)!r}))
    """)
    proc = subprocess.Popen(cmd, env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + WAIT
        while len(os.listdir(report)) < 2 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        assert len(os.listdir(report)) == 2, "the days did not start"
        run = descendants(proc.pid)
        workers = {int(f.split("-")[1]) for f in os.listdir(report)}
        assert workers <= set(run) and len(run) >= 3  # the manager besides the workers
        proc.send_signal(sig)
        proc.wait(WAIT)
        assert still_running(run) == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process tree from /proc")
def test_an_interrupted_driver_stops_the_run_and_its_processes(tmp_path):
    report = tmp_path / "report"
    report.mkdir()
    cmd, env = driver(tmp_path, f"""
        from tests.parallel.test_pool import left_below
        try:
            build(2, task=functools.partial(tasks.sleeping_day, {str(report)!r}))
        except KeyboardInterrupt:
            print(json.dumps(left_below(os.getpid())))
    """)
    proc = subprocess.Popen(cmd, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + WAIT
        while len(os.listdir(report)) < 2 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        assert len(os.listdir(report)) == 2, "the days did not start"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err.decode()[-3000:]
    assert last_json(out.decode()) == []


def test_the_heavy_libraries_load_on_first_use(tmp_path):
    out = run_driver(tmp_path, """
        import json, sys
        import velmora._ext as ext
        heavy = ["lightgbm", "matplotlib", "scipy"]
        before = [m for m in heavy if m in sys.modules]
        saved = ext.loss._loss_imported_items
        Dataset = saved["lgb"].Dataset  # the binding stands for the library
        print(json.dumps({"before": before, "same": [saved["lgb"] is sys.modules["lightgbm"],
                                                     ext.model._model_imported_items["lgb"] is sys.modules["lightgbm"],
                                                     Dataset is sys.modules["lightgbm"].Dataset]}))
    """, prelude=False)
    assert last_json(out) == {"before": [], "same": [True, True, True]}


def test_two_runs_at_once_in_one_process_both_finish(tmp_path):
    # Each run has its own pool initializer, so a second run would replace joblib's process pool under the first.
    out = run_driver(tmp_path, """
        import threading
        reference = build(2)
        ends = []

        def one_run():
            try:
                full, vorn_full, plan, issues, runs = build(2)
                ends.append(full.equals(reference[0]) and vorn_full.equals(reference[1]) and
                            (plan, issues, list(runs)) == (reference[2], reference[3], list(reference[4])))
            except BaseException as e:
                ends.append(repr(e))

        for _ in range(10):
            both = [threading.Thread(target=one_run) for _ in range(2)]
            for t in both:
                t.start()
            for t in both:
                t.join()
        print(json.dumps(ends))
    """)
    assert last_json(out) == [True] * 20


@pytest.mark.parametrize("stdout", ["closed pipe", "closed"])
def test_a_progress_bar_that_cannot_be_drawn_leaves_the_run_alone(tmp_path, stdout):
    cmd, env = driver(tmp_path, """
        full, _, _, _, runs = build(2)
        with open("result.json", "w") as f:
            json.dump({"rows": len(full), "days": list(runs)[1:], "stdout": sys.stdout is None}, f)
    """)
    if stdout == "closed pipe":  # a reader that is gone, as `| head -c 300` once it has its bytes
        read_end, write_end = os.pipe()
        os.close(read_end)
        kw = {"stdout": write_end}
    else:  # started with the descriptor closed, as `1>&-`
        kw = {"preexec_fn": lambda: os.close(1)}
    try:
        proc = subprocess.run(cmd, env=env, cwd=tmp_path, timeout=HANG, stderr=subprocess.PIPE, **kw)
    finally:
        if stdout == "closed pipe":
            os.close(write_end)
    err = proc.stderr.decode()
    assert proc.returncode == 0 and "Traceback" not in err and "Exception in thread" not in err, err[-3000:]
    result = json.loads((tmp_path / "result.json").read_text())
    assert result == {"rows": 8, "days": ["20240102", "20240103", "20240104", "20240105"],
                      "stdout": stdout == "closed"}
