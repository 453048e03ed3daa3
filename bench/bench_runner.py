"""The dataset build over several days in worker processes: wall time and speed-up by worker count.

Run: 20 symbols x 8 days (one look-back and one look-ahead day each), LinearSwap trade feed and Spot
reference feed, seven feature families, two labels with decayed copies, event sampling. The build
runs with 1, 2 and 4 workers; the 1-worker run (in-process, no pool) is the reference of the speed-up.
Peak memory per worker is the largest maximum resident set of a process that ran a day (a forked
worker's count includes the pages it shares with the parent); "day s" is the mean time of one day's task
inside its process (it grows when the workers compete for cores). The run's fixed cost shows in two
columns: "start s" from the call to the first task's start (manager, pool and worker start-up) and
"tail s" from the last task's end to the call's return (results back, assembly, shut-down).

    python bench/bench_runner.py [--data DIR] [--jobs 1 2 4]
"""
import argparse
import functools
import os
import resource
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "examples"))

SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "1000PEPEUSDT", "1000SHIBUSDT", "ADAUSDT",
           "AVAXUSDT", "LINKUSDT", "DOTUSDT", "LTCUSDT", "BCHUSDT", "UNIUSDT", "ATOMUSDT", "NEARUSDT", "APTUSDT",
           "ARBUSDT", "OPUSDT", "FILUSDT"]
ALL_DAYS = [f"202401{d:02d}" for d in range(1, 11)]
DATES = ALL_DAYS[1:-1]


def timed_day(*args, report_dir):
    """The per-date task, leaving the worker's peak resident set (kB) in report_dir/<pid> and the task's
    start and end (wall clock) in report_dir/<date>.times."""
    from velmora._ext import parallel
    start = time.time()
    result = parallel.prepare_daily_full_features_df(*args)
    end = time.time()
    with open(os.path.join(report_dir, str(os.getpid())), "w") as f:
        f.write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
    with open(os.path.join(report_dir, f"{args[0]}.times"), "w") as f:
        f.write(f"{start!r} {end!r}")
    return result


def run(data_dir, n_jobs):
    import sample_job
    from velmora._ext import parallel, tools
    constants = {"DATES": DATES}
    tools.set_constants(constants)
    with tempfile.TemporaryDirectory() as report_dir:
        t0, w0 = time.perf_counter(), time.time()
        out = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, constants), functools.partial(timed_day, report_dir=report_dir),
            {**sample_job.DATA_PARAMS, "data_dir": data_dir, "static_symbols": SYMBOLS,
             "dynamic_symbols": {"rule": "", "count": 0}},
            sample_job.FEATURE_PARAMS, sample_job.RETURN_PARAMS, sample_job.SAMPLER_PARAMS, n_jobs)
        wall = time.perf_counter() - t0
        w1 = w0 + wall
        peaks = [int(open(os.path.join(report_dir, p)).read()) for p in os.listdir(report_dir)
                 if not p.endswith(".times")]
        times = [tuple(map(float, open(os.path.join(report_dir, p)).read().split()))
                 for p in os.listdir(report_dir) if p.endswith(".times")]
    start = min(t[0] for t in times) - w0
    tail = w1 - max(t[1] for t in times)
    return wall, max(peaks) / 1024, len(peaks), start, tail, out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", help="market-data tree (generated there when missing)")
    p.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4])
    a = p.parse_args()
    from market_data import generate_market_data
    data_dir = a.data or os.path.join(tempfile.gettempdir(), "velmora_bench_runner")
    if not os.path.isdir(os.path.join(data_dir, "meta_info")):
        t0 = time.perf_counter()
        generate_market_data(data_dir, ALL_DAYS, SYMBOLS, seed=3)
        print(f"generated {data_dir} in {time.perf_counter() - t0:.1f} s")
    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}); "
          f"{len(SYMBOLS)} symbols x {len(DATES)} days")
    rows, first = [], None
    for n_jobs in a.jobs:
        wall, peak, procs, start, tail, out = run(data_dir, n_jobs)
        if first is None:
            first = (wall, out[0])
        else:
            assert out[0].equals(first[1]), "results differ from the first run"
        day = sum(out[4][d]["total"] for d in DATES) / len(DATES)
        rows.append((n_jobs, wall, day, start, tail, peak, procs, first[0] / wall))
    print(f"\n{'workers':>7} {'wall s':>8} {'day s (mean)':>12} {'start s':>8} {'tail s':>7} {'peak MB/worker':>15} "
          f"{'processes':>9} {'speed-up':>8}")
    for n_jobs, wall, day, start, tail, peak, procs, speed in rows:
        print(f"{n_jobs:>7} {wall:>8.2f} {day:>12.2f} {start:>8.2f} {tail:>7.2f} {peak:>15.0f} {procs:>9} {speed:>7.2f}x")
    print(f"load average now: {os.getloadavg()[0]:.1f}")
    print(f"\ntable: {first[1].shape[0]} rows x {first[1].shape[1]} columns")


if __name__ == "__main__":
    main()
