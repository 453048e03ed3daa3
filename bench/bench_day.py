"""One day of the dataset build with every direct family: where its time and memory go.

Day: 20, 50 or 200 symbols at 10-s bars, one look-back and one look-ahead day (3 days of files), a
LinearSwap trade feed and a Spot reference feed, one source; every direct family at merge steps 1 and 6
(windows of 60 merged bars), time-rule labels at 60, 300 and 1800 s with decayed copies, event
sampling. At 200 symbols a run may take up to about 13 GiB at its peak: run
it on a machine with room for it. The per-date pipeline runs stage by stage
as the per-date task runs it: read_data_to_features_map (data), add_features (feature),
calculate_return (label), sample_data (sampler), transform_features_map_to_full_features_df
(transform). Printed per configuration: wall time, CPU time, cores busy (CPU / wall), peak resident
set of the process, and wall time and cores busy per stage.

Each measurement runs in a fresh process, so its peak memory is its own. Configurations alternate
within every repeat (the order flips from one repeat to the next); medians and ranges are printed
with the load average seen by the runs. Configurations:

- ours: this interpreter's build, once per --threads value (OMP_NUM_THREADS set for the run);
- base: the build of another interpreter (--python, e.g. the build before a change), then the
  ratios ours / base of wall time and peak memory;
- read: pyarrow's multi-threaded CSV reader on the same day's .csv.zst files, --read-files at a time
  (8 by default) on a thread pool, beside our data stage.

    python bench/bench_day.py [--symbols 20 50] [--repeat 3] [--threads 1 2 8]
                              [--python /path/to/other/python] [--data DIR]

Equality mode: --check hashes every key of the day's outputs (the data map, the features map after
add_features, the labels calculate_return adds, the sampled long table column by column, the engine
side, the data issues and the printed lines) in every configuration, prints one hash per key and a
combined hash, and names the keys where a configuration differs from the first.

    python bench/bench_day.py --check --symbols 20 --threads 1 2 8 --python /path/to/other/python

The market data is generated once per symbol count into --data (bench/.day_cache by default).
"""
import argparse
import hashlib
import io
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DAYS = ["20240101", "20240102", "20240103"]
DATE = DAYS[1]
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
STAGES = ["data", "feature", "label", "sampler", "transform"]
NAMED = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "1000PEPEUSDT", "1000SHIBUSDT"]


def symbols(n):
    return (NAMED + [f"C{j:03d}USDT" for j in range(n)])[:n]


def window(m):
    """60 merged bars of m raw rows, in seconds."""
    return 60 * 10 * m


def family_plan():
    """Every direct family, at merge steps 1 and 6."""
    books = [1, 5, 15]
    per_step = {
        "macd": lambda m: [m, 12, 26, 9, SWAP], "rsi": lambda m: [m, 14, SWAP],
        "price_move_range": lambda m: [m, window(m), SWAP], "price_trend": lambda m: [m, window(m), SWAP],
        "price_volume_corr": lambda m: [m, window(m), SWAP], "ohlcv": lambda m: [m, window(m), SWAP, SPOT],
        "high_low_quantile": lambda m: [m, window(m), [0.9, 0.95], SWAP],
        "volatility": lambda m: [m, window(m), SWAP], "high_low_time": lambda m: [m, window(m), SWAP],
        "volume": lambda m: [m, window(m), SWAP, SPOT], "directional_volume": lambda m: [m, window(m), SWAP, SPOT],
        "count_volume": lambda m: [m, window(m), SWAP, SPOT], "price_hl_volume": lambda m: [m, window(m), SWAP, SPOT],
        "volume_spike_ohlcv": lambda m: [m, window(m), SWAP, SPOT], "kline_engulfing": lambda m: [m, 5, 60, SWAP],
        "spread": lambda m: [m, window(m), SWAP], "bbo_idq": lambda m: [m, window(m), SWAP],
        "bbo_count": lambda m: [m, window(m), SWAP], "bbo_move": lambda m: [m, window(m), SWAP],
        "ob_volume": lambda m: [m, window(m), books, SWAP], "ob_center": lambda m: [m, window(m), books, SWAP],
        "basis": lambda m: [m, window(m), SWAP, SPOT], "fixedstart": lambda m: [m, SWAP],
        "funding_rate": lambda m: [m, window(m), SWAP], "index": lambda m: [m, window(m), SWAP],
    }
    features = {"time": [[]], "funding_time": [[SWAP]]}
    for name, args in per_step.items():
        features[name] = [args(m) for m in (1, 6)]
    return features


def params(data_dir, n):
    data = {"data_dir": data_dir, "date": DATE, "look_back_days": 1, "look_ahead_days": 1,
            "static_symbols": symbols(n), "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
            "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                      {"exchange": "Binance", "market": "Spot", "is_trade": False}],
            "sources": ["primary"], "is_sources_combined": False, "mapping": "default"}
    features = {"features": family_plan(), "selector": {"method": "", "patterns": []}, "is_validating": False,
                "date": DATE}
    returns = {"pred_horizons": [60, 300, 1800], "decay_multipliers": [2], "return_type": "time",
               "is_inner_move": False, "merge_step": 1, "is_internal_weighted": False, "direction": "forward",
               "horizon_limits": [1, 1], "n_multi": 1, "multi_limits": [1, 1], "half_life": 0,
               "duration_handling_method": "", "duration_vlimits": None, "duration_qlimits": [0, 1],
               "is_duration_qlimits_shared": False, "target_time_selection_method": "", "candidate_significance": 1,
               "candidate_compression_side": "", "deduplication_method": "", "is_funding_adjusting": False,
               "is_horizon_adjusting": False, "is_discrete": False, "neutralization_method": "", "date": DATE}
    sampler = {"recency_method": "linear", "recency_limit": 2, "is_move_shared": False, "trigger_mode": "any",
               "min_time": 120, "min_move": 20, "date": DATE}
    return data, features, returns, sampler


def day_files(data_dir, n):
    """The raw files the day reads: every market, symbol and day of the window."""
    out = []
    for market in ("linearswap", "spot"):
        for day in DAYS:
            folder = os.path.join(data_dir, "primary", "binance", f"{market}_rkvd", "10s", day)
            out += sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".csv.zst"))
    return out


def ensure_data(root, n):
    data_dir = os.path.join(root, f"s{n}")
    if not os.path.exists(os.path.join(data_dir, "meta_info", "overall", "Binance_overall.json")):
        sys.path.insert(0, ROOT)
        from tests.fixtures.market_data import generate_market_data
        t0 = time.perf_counter()
        print(f"generating {n} symbols x {len(DAYS)} days into {data_dir} ...", flush=True)
        generate_market_data(data_dir, DAYS, symbols(n), seed=11)
        print(f"generated in {time.perf_counter() - t0:.0f} s", flush=True)
    return data_dir


# ---------------------------------------------------------------- measured in a fresh process

def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def child_time(data_dir, n):
    import velmora._ext  # noqa: F401  (loaded before the measurement)
    import numpy  # noqa: F401
    import pandas  # noqa: F401
    start_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    stages = {}
    last = [time.perf_counter(), cpu_seconds()]

    def on_stage(name, _result):
        now = [time.perf_counter(), cpu_seconds()]
        stages[name] = [now[0] - last[0], now[1] - last[1]]
        last[:] = now

    t0, c0 = time.perf_counter(), cpu_seconds()
    pipeline(data_dir, n, on_stage)
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"wall": wall, "cpu": cpu, "peak_mb": peak / 1024, "start_mb": start_rss / 1024, "stages": stages,
            "load": os.getloadavg()[0]}


def pipeline(data_dir, n, on_stage):
    """The per-date task's stages (as prepare_daily_full_features_df_impl runs them)."""
    from velmora._ext import data, feature, label, sampler, tools
    tools.set_constants({"DATES": [DATE]})
    dp, fp, rp, sp = params(data_dir, n)
    fm, issues = data.read_data_to_features_map(dp)
    on_stage("data", (fm, issues))
    fm, vorn_fm, vorn_plan, issues = feature.add_features(fm, issues, fp)
    on_stage("feature", (fm, vorn_fm, vorn_plan, issues))
    fm, issues = label.calculate_return(fm, issues, rp)
    on_stage("label", (fm, issues))
    vorn_map = dict(vorn_fm.items())
    del vorn_fm
    for key in tools.get_required_cols(list(fm.keys()), "label"):
        vorn_map[key] = fm[key]
    fm = sampler.sample_data(fm, sp)
    vorn_map = sampler.sample_data(vorn_map, sp)
    on_stage("sampler", (fm, vorn_map))
    transform = data.transform_features_map_to_full_features_df
    full = transform(fm)
    del fm
    vorn_full = transform(vorn_map)
    del vorn_map
    on_stage("transform", (full, vorn_full))
    return full, vorn_full, vorn_plan, issues


def child_read(data_dir, n, workers):
    from concurrent.futures import ThreadPoolExecutor

    import pyarrow.csv as pacsv
    files = day_files(data_dir, n)
    t0, c0 = time.perf_counter(), cpu_seconds()
    with ThreadPoolExecutor(max_workers=workers) as ex:
        tables = list(ex.map(lambda f: pacsv.read_csv(f), files))
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    rows = sum(t.num_rows for t in tables)
    del tables
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"wall": wall, "cpu": cpu, "peak_mb": peak / 1024, "files": len(files), "rows": rows,
            "load": os.getloadavg()[0]}


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else repr(p).encode())
    return h.hexdigest()[:16]


def array_digest(values):
    import numpy as np
    a = np.asarray(values)
    if a.dtype == object:
        return digest(a.dtype.str, a.shape, repr(a.tolist()))
    return digest(a.dtype.str, a.shape, np.ascontiguousarray(a).tobytes())


def table_digest(df):
    """Index, columns (names and order), dtypes and values, bit for bit."""
    import pandas as pd
    index = [array_digest(df.index.get_level_values(i)) for i in range(df.index.nlevels)]
    if isinstance(df, pd.Series):
        return digest(df.index.names, index, df.name, array_digest(df.to_numpy()))
    cols = digest(list(df.columns), df.columns.names, [str(t) for t in df.dtypes])
    return digest(df.index.names, index, cols, *[array_digest(df.iloc[:, j].to_numpy()) for j in range(df.shape[1])])


def child_check(data_dir, n):
    out = {}
    seen = {}

    def on_stage(name, result):
        if name == "data":
            fm, issues = result
            out["data|keys"] = digest(list(fm.keys()))
            for k, v in fm.items():
                out[f"data|{k}"] = table_digest(v)
        elif name == "feature":
            fm, vorn_fm, vorn_plan, issues = result
            out["features|keys"] = digest(list(fm.keys()))
            for k, v in fm.items():
                out[f"features|{k}"] = table_digest(v)
            seen.update(fm)
            out["engine|keys"] = digest(list(vorn_fm.keys()))
            out["engine|plan"] = digest(repr(vorn_plan))
        elif name == "label":
            fm, issues = result
            out["labels|keys"] = digest(list(fm.keys()))
            for k, v in fm.items():
                if seen.get(k) is not v:
                    out[f"labels|{k}"] = table_digest(v)
            seen.clear()
        elif name == "sampler":
            fm, vorn_map = result
            out["sampler|keys"] = digest(list(fm.keys()), list(vorn_map.keys()))

    printed = io.StringIO()
    stdout, sys.stdout = sys.stdout, printed
    try:
        full, vorn_full, _, issues = pipeline(data_dir, n, on_stage)
    finally:
        sys.stdout = stdout
    out["table|(index)"] = digest([array_digest(full.index.get_level_values(i)) for i in range(full.index.nlevels)],
                                full.index.names, list(full.columns))
    for c in full.columns:
        out[f"table|{c}"] = array_digest(full[c].to_numpy())
    out["engine|table"] = table_digest(vorn_full)
    out["data_issues"] = digest(json.dumps(issues, default=repr))
    out["printed"] = digest(printed.getvalue())
    return out


# ---------------------------------------------------------------- the parent

MEMORY_GROUPS = "/sys/fs/cgroup/memory"


def memory_group():
    """A fresh memory control group for one run, where the host lets us make one (cgroup v1, as root)."""
    if not os.access(MEMORY_GROUPS, os.W_OK):
        return None
    path = os.path.join(MEMORY_GROUPS, f"bench_day_{os.getpid()}_{time.monotonic_ns()}")
    try:
        os.mkdir(path)
    except OSError:
        return None
    return path


def measure(python, mode, data_dir, n, threads, read_files=8):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    cmd = [python, os.path.abspath(__file__), "--child", mode, "--data", data_dir, "--symbols", str(n),
           "--read-files", str(read_files)]
    group = memory_group()

    def join_group():
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    try:
        res = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=HERE,
                             preexec_fn=join_group if group else None)
        group_peak = None
        if group:
            with open(os.path.join(group, "memory.max_usage_in_bytes")) as f:
                group_peak = int(f.read()) / 2**20
    finally:
        if group:
            os.rmdir(group)
    if res.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{res.stdout[-3000:]}\n{res.stderr[-3000:]}")
    out = json.loads(res.stdout.strip().splitlines()[-1])
    # The group's peak counts each page once, where the resident set counts a page once per mapping of it
    # (tables that share pages copy-on-write are counted again for every table).
    out["group_mb"] = group_peak
    return out


def configs(a):
    out = [("ours" if t is None else f"ours {t}t", sys.executable, t) for t in (a.threads or [None])]
    if a.python:
        out.append(("base", a.python, None))
    return out


def fmt_range(values, spec=".2f"):
    return f"{statistics.median(values):{spec}} [{min(values):{spec}}-{max(values):{spec}}]"


def bench(a, n, data_dir):
    cfgs = configs(a)
    read_threads = a.threads[-1] if a.threads else None
    runs = {name: [] for name, _, _ in cfgs}
    runs["read"] = []
    order = [(name, py, t, "time") for name, py, t in cfgs] + [("read", sys.executable, read_threads, "read")]
    for rep in range(a.repeat):
        for name, py, t, mode in (order if rep % 2 == 0 else order[::-1]):
            r = measure(py, mode, data_dir, n, t, a.read_files)
            runs[name].append(r)
            group = f"  group peak {r['group_mb']:7.0f} MiB" if r.get("group_mb") is not None else ""
            print(f"  repeat {rep + 1} {name:10s} wall {r['wall']:7.2f} s  peak {r['peak_mb']:7.0f} MiB{group}  "
                  f"load {r['load']:.1f}", flush=True)

    files = runs["read"][0]["files"]
    print(f"\n{n} symbols: {files} files, {a.repeat} repeats, median [range]")
    head = f"{'build':10s} {'wall s':>20s} {'CPU s':>20s} {'busy':>5s} {'peak MiB':>18s}"
    print(head + "".join(f" {s + ' s (busy)':>19s}" for s in STAGES) + f" {'load':>11s}")
    for name, _, _ in cfgs:
        rs = runs[name]
        line = (f"{name:10s} {fmt_range([r['wall'] for r in rs]):>20s} {fmt_range([r['cpu'] for r in rs]):>20s} "
                f"{statistics.median(r['cpu'] / r['wall'] for r in rs):5.1f} "
                f"{fmt_range([r['peak_mb'] for r in rs], '.0f'):>18s}")
        for s in STAGES:
            w = statistics.median(r["stages"][s][0] for r in rs)
            busy = statistics.median(r["stages"][s][1] / max(r["stages"][s][0], 1e-9) for r in rs)
            line += f" {w:12.2f} ({busy:3.1f})"
        loads = [r["load"] for r in rs]
        print(line + f" {min(loads):5.1f}-{max(loads):<5.1f}")
    rd = runs["read"]
    start = statistics.median(r["start_mb"] for r in runs[cfgs[0][0]])
    print(f"(peak: the process's maximum resident set; {start:.0f} MiB of it before the day starts)")
    if all(r.get("group_mb") is not None for rs in runs.values() for r in rs):
        print("peak memory of each run's control group (every page once), median [range] MiB:")
        for name, _, _ in cfgs:
            print(f"  {name:10s} {fmt_range([r['group_mb'] for r in runs[name]], '.0f')}")

    print(f"\nreading the day's files: pyarrow.csv.read_csv, {a.read_files} files at a time"
          + (f", OMP_NUM_THREADS={read_threads}" if read_threads else "")
          + f": {fmt_range([r['wall'] for r in rd], '.3f')} s, peak {statistics.median(r['peak_mb'] for r in rd):.0f} MiB")
    for name, _, _ in cfgs:
        ours = [r["stages"]["data"][0] for r in runs[name]]
        print(f"  {name:10s} data stage {fmt_range(ours, '.3f')} s = "
              f"{statistics.median(ours) / statistics.median(r['wall'] for r in rd):.2f}x pyarrow's reading")
    if a.python:
        base = runs["base"]
        bw, bp = statistics.median(r["wall"] for r in base), statistics.median(r["peak_mb"] for r in base)
        print("\nours / base (median; goal at 200 symbols: wall <= 0.40, peak memory <= 0.70)")
        for name, _, _ in cfgs[:-1]:
            ow = statistics.median(r["wall"] for r in runs[name])
            op = statistics.median(r["peak_mb"] for r in runs[name])
            line = f"  {name:10s} wall {ow / bw:5.2f}x   peak memory {op / bp:5.2f}x"
            if all(r.get("group_mb") is not None for r in runs[name] + base):
                og = statistics.median(r["group_mb"] for r in runs[name])
                line += f" (control group {og / statistics.median(r['group_mb'] for r in base):5.2f}x)"
            print(line)
    print(f"load average now: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def check(a, n, data_dir):
    cfgs = configs(a)
    results = []
    for name, py, t in cfgs:
        t0 = time.perf_counter()
        hashes = measure(py, "check", data_dir, n, t)
        hashes.pop("group_mb", None)  # the run's memory, not an output
        results.append((name, hashes))
        print(f"  {name}: hashed in {time.perf_counter() - t0:.1f} s", flush=True)
    first_name, first = results[0]
    print(f"\n{n} symbols: hashes of {first_name} ({len(first)} keys)")
    for k, v in first.items():
        print(f"{v}  {k}")
    print()
    for name, r in results:
        combined = digest(list(r.items()))
        diff = [k for k in sorted(set(first) | set(r)) if first.get(k) != r.get(k)]
        verdict = "equal to " + first_name if not diff else f"DIFFERS from {first_name} in {len(diff)} keys"
        print(f"combined {combined}  {name}: {verdict}")
        for k in diff[:40]:
            print(f"    {k}: {first.get(k)} vs {r.get(k)}")
    return all(r == first for _, r in results)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--symbols", type=int, nargs="+", default=[20, 50])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, nargs="+", help="OMP_NUM_THREADS of our runs (one configuration each)")
    ap.add_argument("--python", help="interpreter of the build to compare with (the base)")
    ap.add_argument("--read-files", type=int, default=8, help="files pyarrow reads at a time")
    ap.add_argument("--data", default=os.path.join(HERE, ".day_cache"))
    ap.add_argument("--check", action="store_true", help="hash the day's outputs in every configuration")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        n = a.symbols[0]
        if a.child == "time":
            res = child_time(a.data, n)
        elif a.child == "read":
            res = child_read(a.data, n, a.read_files)
        else:
            res = child_check(a.data, n)
        print(json.dumps(res))
        return 0
    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}); "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    ok = True
    for n in a.symbols:
        data_dir = ensure_data(a.data, n)
        if a.check:
            ok = check(a, n, data_dir) and ok
        else:
            bench(a, n, data_dir)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
