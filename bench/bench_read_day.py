"""Reading a day: the data stage against pyarrow's multi-threaded CSV reader on the same files.

Day: N trade symbols, 10-s bars, one look-back day and one look-ahead day (3 days), the LinearSwap trade
feed and the Spot reference feed, one source: 6 zstd CSV files per symbol.
Ours: `read_data_to_features_map` (reads every file, rescales, builds the 150 per-key tables) with
OMP_NUM_THREADS threads.
Baseline: the day's files read with `pyarrow.csv.read_csv` on zstd input streams, 8 files at a time on
a thread pool (pyarrow releases the GIL; each read also uses pyarrow's own threads), all tables kept.
With --base PYTHON the data stage of another build (the interpreter of its environment) is timed too.
With --flatten, `transform_features_map_to_full_features_df` against stacking every table with pandas.

Every run is a fresh process: its wall time, CPU time (user + system), peak memory (the rise of its
maximum resident set over the run) and the memory it holds at the end with the result alive (its
anonymous memory plus the in-memory files our tables are mapped from, each counted once). Runs
alternate between the kinds; printed: median and range over the repeats, and the load average.

    python bench/bench_read_day.py [--symbols 20 50] [--threads 1 2 8] [--repeat 3] [--base PY] [--data DIR]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

SYMBOLS = ["BTCUSDT", "ETHUSDT", "1000PEPEUSDT"] + [f"C{i:02d}USDT" for i in range(47)]
DAYS = ["20240101", "20240102", "20240103"]
FEEDS = [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "Binance", "market": "Spot", "is_trade": False}]


def params(data_dir, n):
    return {"data_dir": data_dir, "look_back_days": 1, "look_ahead_days": 1, "static_symbols": SYMBOLS[:n],
            "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any", "feeds": FEEDS,
            "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": DAYS[1]}


def day_files(data_dir, n):
    from tests.fixtures.market_data import raw_file_path
    with open(f"{data_dir}/meta_info/overall/Binance_overall.json") as f:
        symbol_map = json.load(f)["default_symbol_map"]
    files = []
    for feed in FEEDS:
        for s in SYMBOLS[:n]:
            symbol = s if feed["is_trade"] else symbol_map[s]
            files += [raw_file_path(data_dir, "primary", "Binance", feed["market"], symbol, d) for d in DAYS]
    return files


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memfd_bytes():
    """Bytes of the in-memory files our tables are mapped from, each block of a file once (the blocks
    of a day share one file, each at its own offset; a block's views map the same range)."""
    sizes = {}
    with open("/proc/self/maps") as f:
        for line in f:
            if "memfd:velmora" in line:
                parts = line.split()
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                block = (parts[4], parts[2])  # inode, offset in the file
                sizes[block] = max(sizes.get(block, 0), hi - lo)
    return sum(sizes.values())


def labelled_map(fm):
    """The day's map with 40 feature tables, 3 labels and 2 decay labels on the day window."""
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(0)
    day = fm["price"].index[-8640:]
    cols = fm["price"].columns
    out = dict(fm)
    for i in range(40):
        out[f"fam{i % 5}|feat{i}|{i}-Bi_Sw"] = pd.DataFrame(rng.normal(size=(len(day), len(cols))), index=day,
                                                             columns=cols)
    for key in ("ret-30", "ret-300", "ret-3600", "ret_decay-30,0.5", "ret_decay-300,0.5"):
        v = rng.normal(size=(len(day), len(cols)))
        v[rng.random(v.shape) < 0.7] = np.nan  # sampled rows only
        out[key] = pd.DataFrame(v, index=day, columns=cols)
    return out


def child(kind, data_dir, n):
    prepared = None
    if kind == "pyarrow":
        from concurrent.futures import ThreadPoolExecutor
        import pyarrow as pa
        import pyarrow.csv as pacsv
        files = day_files(data_dir, n)

        def run():
            def read(path):
                return pacsv.read_csv(pa.input_stream(path, compression="zstd"))
            with ThreadPoolExecutor(8) as ex:
                return list(ex.map(read, files))
    else:
        from velmora._ext import data
        p = params(data_dir, n)
        if kind.startswith("flat"):
            prepared = labelled_map(data.read_data_to_features_map(p)[0])
            from tests.data import oracle

            def run():
                return (data.transform_features_map_to_full_features_df(prepared) if kind == "flat"
                        else oracle.long_table(prepared))
        else:
            def run():
                return data.read_data_to_features_map(p)
    base_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    base_anon = status_kb("RssAnon")
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    out = run()
    wall = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    peak = (r1.ru_maxrss - base_peak) / 1024
    held = (status_kb("RssAnon") - base_anon) / 1024 + memfd_bytes() / 2**20
    del out
    print(json.dumps({"wall": wall, "cpu": cpu, "peak_mb": peak, "held_mb": held}))


def run_child(python, kind, data_dir, n, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    res = subprocess.run([python, __file__, "--child", kind, "--data", data_dir, "--symbols", str(n)],
                         capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise RuntimeError(f"{kind} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def summary(values, fmt):
    med = statistics.median(values)
    return f"{fmt.format(med)} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(ROOT, "bench", ".data_read_day"))
    ap.add_argument("--symbols", type=int, nargs="+", default=[20, 50])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--base", help="interpreter of another build whose data stage is timed too")
    ap.add_argument("--flatten", action="store_true")
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.data, a.symbols[0])
    if not os.path.exists(os.path.join(a.data, "meta_info", "overall", "Binance_overall.json")):
        from tests.fixtures.market_data import generate_market_data
        t0 = time.perf_counter()
        generate_market_data(a.data, DAYS, SYMBOLS[:max(a.symbols)], seed=5)
        print(f"generated {a.data} in {time.perf_counter() - t0:.1f} s")
    for n in a.symbols:
        runs = [("pyarrow", sys.executable, t) for t in a.threads[-1:]]  # its own threads and 8 files at a time
        runs += [("ours", sys.executable, t) for t in a.threads]
        if a.base:
            runs += [("base", a.base, t) for t in a.threads]
        results = {r: [] for r in runs}
        load = [os.getloadavg()[0]]
        for _ in range(a.repeat):
            for r in runs:  # alternating
                results[r].append(run_child(r[1], "read" if r[0] != "pyarrow" else "pyarrow", a.data, n, r[2]))
            load.append(os.getloadavg()[0])
        print(f"\none day of {n} symbols: {6 * n} files, 3 days of 8640 rows; load average "
              f"{min(load):.1f}-{max(load):.1f}; median [range] of {a.repeat} runs")
        print(f"{'':28s} {'wall s':>20s} {'cpu s':>20s} {'peak MB':>22s} {'held MB':>22s}")
        for (kind, _, t), rs in results.items():
            what = {"pyarrow": "pyarrow read_csv, 8 files", "ours": "ours, data stage",
                    "base": "base build, data stage"}[kind]
            print(f"{what + f' ({t} thr)':28s} {summary([r['wall'] for r in rs], '{:.3f}'):>20s} "
                  f"{summary([r['cpu'] for r in rs], '{:.2f}'):>20s} {summary([r['peak_mb'] for r in rs], '{:.0f}'):>22s}"
                  f" {summary([r['held_mb'] for r in rs], '{:.0f}'):>22s}")
        ours = statistics.median(r["wall"] for r in results[("ours", sys.executable, a.threads[-1])])
        arrow = statistics.median(r["wall"] for r in results[("pyarrow", sys.executable, a.threads[-1])])
        print(f"ours ({a.threads[-1]} threads) / pyarrow: {ours / arrow:.2f}x the time")
    if a.flatten:
        n = a.symbols[0]
        o = [run_child(sys.executable, "flat", a.data, n, a.threads[-1]) for _ in range(a.repeat)]
        r = [run_child(sys.executable, "flat_ref", a.data, n, a.threads[-1]) for _ in range(a.repeat)]
        print(f"\nflatten to the long table ({n} symbols): ours {summary([x['wall'] for x in o], '{:.3f}')} s, "
              f"pandas {summary([x['wall'] for x in r], '{:.3f}')} s")


if __name__ == "__main__":
    main()
