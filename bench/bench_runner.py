"""The dataset build over several days in worker processes: wall time, start cost, memory and speed-up by
worker count.

Run: N symbols x D days (each with one look-back and one look-ahead day), LinearSwap trade feed and Spot
reference feed, the sample job's seven feature families (or every family with --families all), two labels
with decayed copies, event sampling. The build runs with each worker count of --jobs, the counts taking
turns within each of --repeats rounds; 1 worker (no pool: the days run in the driver) is the reference of
the speed-up, which is the ratio of median wall times.

Columns: "wall s" median and range over the rounds; "first s" from the call to the first day's start
(manager and first worker up); "start s" from the call to the moment the last worker began its first day,
the run's whole start cost (each worker starts a fresh interpreter and imports the module, all in
parallel); "tail s" from the last day's end to the call's return (results back, assembly, shut-down);
"day s" the mean time of one day inside its process (it grows when the workers compete for cores);
"peak MB" the largest peak resident set of a process that ran days (the driver itself for 1 worker);
"procs" how many processes ran days. Each column but the speed-up is the median over the rounds.

    python bench/bench_runner.py [--symbols 20] [--days 8] [--jobs 1 2 4] [--repeats 3]
                                 [--families sample|all] [--data DIR]

The machine's load average is printed before and after: timings on a busy machine are not comparable.
"""
import argparse
import functools
import os
import resource
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "examples"))

SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "1000PEPEUSDT", "1000SHIBUSDT", "ADAUSDT",
           "AVAXUSDT", "LINKUSDT", "DOTUSDT", "LTCUSDT", "BCHUSDT", "UNIUSDT", "ATOMUSDT", "NEARUSDT", "APTUSDT",
           "ARBUSDT", "OPUSDT", "FILUSDT"]


def symbols(n):
    return (SYMBOLS + [f"SYM{i:03d}USDT" for i in range(len(SYMBOLS), n)])[:n]


def all_days(n_days):
    import datetime
    start = datetime.date(2024, 1, 1)
    return [(start + datetime.timedelta(days=i)).strftime("%Y%m%d") for i in range(n_days + 2)]


def peak_kb():
    """The process's peak resident set in kB: VmHWM where the system has it (a worker started by fork and
    exec would otherwise count its parent's peak, which getrusage carries across exec)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def timed_day(*args, report_dir):
    """The per-date task, leaving its process, its start and end (wall clock) and the process's peak
    resident set (kB) in report_dir/<date>."""
    from velmora._ext import parallel
    start = time.time()
    result = parallel.prepare_daily_full_features_df(*args)
    end = time.time()
    with open(os.path.join(report_dir, str(args[0])), "w") as f:
        f.write(f"{os.getpid()} {start!r} {end!r} {peak_kb()}")
    return result


def run(data_dir, syms, dates, feature_params, n_jobs):
    import sample_job
    from velmora._ext import parallel, tools
    constants = {"DATES": dates}
    tools.set_constants(constants)
    with tempfile.TemporaryDirectory() as report_dir:
        w0, t0 = time.time(), time.perf_counter()
        out = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, constants), functools.partial(timed_day, report_dir=report_dir),
            {**sample_job.DATA_PARAMS, "data_dir": data_dir, "static_symbols": syms,
             "dynamic_symbols": {"rule": "", "count": 0}},
            feature_params, sample_job.RETURN_PARAMS, sample_job.SAMPLER_PARAMS, n_jobs)
        wall = time.perf_counter() - t0
        days = []
        for d in dates:
            pid, start, end, peak = open(os.path.join(report_dir, d)).read().split()
            days.append((int(pid), float(start), float(end), int(peak)))
    first_start = {}
    for pid, start, _, _ in days:
        first_start[pid] = min(start, first_start.get(pid, start))
    peaks = {}
    for pid, _, _, peak in days:
        peaks[pid] = max(peak, peaks.get(pid, 0))
    return {"wall": wall, "first": min(first_start.values()) - w0, "start": max(first_start.values()) - w0,
            "tail": w0 + wall - max(d[2] for d in days), "day": statistics.mean(d[2] - d[1] for d in days),
            "peak": max(peaks.values()) / 1024, "procs": len(peaks), "table": out[0]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--symbols", type=int, default=20)
    p.add_argument("--days", type=int, default=8, help="days built (the data tree holds one more at each end)")
    p.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4])
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--families", choices=["sample", "all"], default="sample",
                   help="the sample job's feature plan, or one with every feature family")
    p.add_argument("--data", help="market-data tree (generated there when missing)")
    a = p.parse_args()
    import sample_job
    from market_data import generate_market_data
    syms, days = symbols(a.symbols), all_days(a.days)
    dates = days[1:-1]
    feature_params = sample_job.FEATURE_PARAMS
    if a.families == "all":
        from tests.feature.exprs_plan import NO_FUNDING_TIME, PLAN
        feature_params = {"features": PLAN, "selector": NO_FUNDING_TIME, "is_validating": False}
    data_dir = a.data or os.path.join(tempfile.gettempdir(), f"velmora_bench_runner_{a.symbols}x{len(days)}")
    if not os.path.isdir(os.path.join(data_dir, "meta_info")):
        t0 = time.perf_counter()
        generate_market_data(data_dir, days, syms, seed=3)
        print(f"generated {data_dir} in {time.perf_counter() - t0:.1f} s")
    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}); {len(syms)} symbols x {len(dates)} days, "
          f"{len(feature_params['features'])} families; load average {os.getloadavg()[0]:.1f} before")

    runs = {n: [] for n in a.jobs}
    reference = None
    for _ in range(a.repeats):
        for n_jobs in a.jobs:
            r = run(data_dir, syms, dates, feature_params, n_jobs)
            if reference is None:
                reference = r["table"]
            else:
                assert r["table"].equals(reference), "results differ between runs"
            del r["table"]
            runs[n_jobs].append(r)

    def med(n, key):
        return statistics.median(r[key] for r in runs[n])

    base = med(a.jobs[0], "wall")
    print(f"\n{'workers':>7} {'wall s':>8} {'range':>13} {'first s':>8} {'start s':>8} {'tail s':>7} {'day s':>6} "
          f"{'peak MB':>8} {'procs':>5} {'speed-up':>8}")
    for n in a.jobs:
        walls = [r["wall"] for r in runs[n]]
        print(f"{n:>7} {med(n, 'wall'):>8.2f} {min(walls):>6.2f}-{max(walls):<6.2f} {med(n, 'first'):>8.2f} "
              f"{med(n, 'start'):>8.2f} {med(n, 'tail'):>7.2f} {med(n, 'day'):>6.2f} {med(n, 'peak'):>8.0f} "
              f"{round(med(n, 'procs')):>5} {base / med(n, 'wall'):>7.2f}x")
    print(f"\nload average now: {' '.join(f'{x:.1f}' for x in os.getloadavg())} (1, 5, 15 min)")
    print(f"table: {reference.shape[0]} rows x {reference.shape[1]} columns; speed-up against {a.jobs[0]} worker(s)")


if __name__ == "__main__":
    main()
