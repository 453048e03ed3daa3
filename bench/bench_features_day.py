"""One day's direct features for a plan with every direct family of the price,
bar and trade-volume set and of the quote, order-book, premium, fixed-start
and funding set, at two merge steps, 50 symbols and two look-back days: the
compiled plan's wall time and peak memory on one thread and on all threads
(OMP_NUM_THREADS), alternating, then every family call compiled and in its
pandas transcription one after the other (both meet the same load of the
machine): seconds and ratio overall, per set and per family.

    .venv/bin/python bench/bench_features_day.py [--symbols 50] [--days 3] [--repeats 3]

With --day, the feature stage of a day instead: the module-level
add_features on a day read from generated files (one look-back day, one
look-ahead day, a trade and a reference feed) with every family of FAMILIES
at both merge steps and the time family, each run in a fresh process:
this build on one thread and on all threads, and the build given by
--base-python (the build before, on its one thread), alternating, with wall
time, CPU time, peak resident memory of the process and its rise during
the stage, and the load average; the outputs' digest must agree.

    .venv/bin/python bench/bench_features_day.py --day --symbols 20 50 \
        [--base-python /work/base/.venv/bin/python] [--repeats 3] [--data-dir DIR]

Families are listed in FAMILIES: (family, its plan arguments at a merge step
or None to skip that step, its pandas transcription). Raw columns the families
read are RAW_NAMES (SWAP_NAMES for the swap feed alone).
"""
import argparse
import ctypes
import gc
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from tests.feature import oracle_price, oracle_quotes, oracle_volume  # noqa: E402
from velmora import _ext  # noqa: E402

SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
MERGE_STEPS = (1, 6)
DTI = 10


def window(m):
    """signal_time of 60 bars at merge step m."""
    return 60 * DTI * m


FAMILIES = [
    ("macd", lambda m: (m, 12, 26, 9, SWAP), oracle_price.macd),
    ("rsi", lambda m: (m, 14, SWAP), oracle_price.rsi),
    ("price_move_range", lambda m: (m, window(m), SWAP), oracle_price.price_move_range),
    ("price_trend", lambda m: (m, window(m), SWAP), oracle_price.price_trend),
    ("price_volume_corr", lambda m: (m, window(m), SWAP), oracle_price.price_volume_corr),
    ("ohlcv", lambda m: (m, window(m), SWAP, SPOT), oracle_price.ohlcv),
    ("high_low_quantile", lambda m: (m, window(m), [0.9, 0.95], SWAP), oracle_price.high_low_quantile),
    ("volatility", lambda m: (m, window(m), SWAP), oracle_price.volatility),
    ("high_low_time", lambda m: (m, window(m), SWAP), oracle_price.high_low_time),
    ("volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.volume),
    ("directional_volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.directional_volume),
    ("count_volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.count_volume),
    ("price_hl_volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.price_hl_volume),
    ("volume_spike_ohlcv", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.volume_spike_ohlcv),
    ("kline_engulfing", lambda m: (m, 5, 60, SWAP), oracle_volume.kline_engulfing),
]
SUBSYSTEM_5 = len(FAMILIES)
BOOK_LEVELS = [1, 5, 15]
FAMILIES += [
    ("spread", lambda m: (m, window(m), SWAP), oracle_quotes.spread),
    ("bbo_idq", lambda m: (m, window(m), SWAP), oracle_quotes.bbo_idq),
    ("bbo_count", lambda m: (m, window(m), SWAP), oracle_quotes.bbo_count),
    ("bbo_move", lambda m: (m, window(m), SWAP), oracle_quotes.bbo_move),
    ("ob_volume", lambda m: (m, window(m), BOOK_LEVELS, SWAP), oracle_quotes.ob_volume),
    ("ob_center", lambda m: (m, window(m), BOOK_LEVELS, SWAP), oracle_quotes.ob_center),
    ("basis", lambda m: (m, window(m), SWAP, SPOT), oracle_quotes.basis),
    ("fixedstart", lambda m: (m, SWAP), oracle_quotes.fixedstart),
    ("funding_rate", lambda m: (m, window(m), SWAP), oracle_quotes.funding_rate),
    ("funding_time", lambda m: (SWAP,) if m == MERGE_STEPS[0] else None, oracle_quotes.funding_time),
    ("index", lambda m: (m, window(m), SWAP), oracle_quotes.index),
]

# the raw columns the families read
RAW_NAMES = list(oracle_price.TRADE_BARS) + ["bc", "sc", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq",
                                             "mc", "bbo_mid_move"]
RAW_NAMES += [f"{side}_l{level}_{kind}" for level in BOOK_LEVELS[1:] for side in ("bid", "ask") for kind in ("q", "pq")]
SWAP_NAMES = ["funding_rate", "funding_time_sec", "index_price"]


def simulated_columns(symbols, grid, seed):
    """{(feed, raw name): rows x symbols array} from the fixture generator's feeds."""
    from tests.fixtures.market_data import simulate_feed

    out = {}
    for em in (SWAP, SPOT):
        market = em.split("_")[1]
        feeds = [simulate_feed(s, market, grid, seed) for s in symbols]
        for name in set(RAW_NAMES + (SWAP_NAMES if em == SWAP else [])):
            out[em, name] = np.column_stack([f[name] for f in feeds])
    return out


def build_map(n_symbols, days, seed=0):
    """Base-step tables of two feeds (the open-bar copy of a base-step table
    is the same table), their level tables, and the merged bars of every merge
    step, merged by the feature core."""
    rows = days * 86400 // DTI
    t0 = pd.Timestamp("2024-03-01").value + DTI * 10**9
    grid = t0 + np.arange(rows, dtype=np.int64) * DTI * 10**9
    index = pd.Index(grid, name="ts")
    symbols = [f"S{j:03d}USDT" for j in range(n_symbols)]
    columns = pd.Index(symbols, name="symbol")
    raw = simulated_columns(symbols, grid, seed)
    fm = {}
    for em in (SWAP, SPOT):
        for name in RAW_NAMES + (SWAP_NAMES if em == SWAP else []):
            table = pd.DataFrame(np.asfortranarray(raw.pop((em, name))), index=index, columns=columns)
            fm[f"{em}.{name}_{DTI}s"] = fm[f"{em}.c{name}_{DTI}s"] = table
            for m in MERGE_STEPS:
                if m > 1:
                    agg = _ext.tools.Constants.get_agg_type(name)
                    df, cdf = _ext.feature.MergedIntervalFeatureCalculator(agg, m).calculate(table)
                    fm[f"{em}.{name}_{DTI * m}s"], fm[f"{em}.c{name}_{DTI * m}s"] = df, cdf
        fm[em + ".price"] = column_major(fm[f"{em}.mclose_{DTI}s"].ffill())
    level = {k: fm[f"{SWAP}.{k}_{DTI}s"] for k in SWAP_NAMES}
    fm[SWAP + ".funding_rate"] = column_major(level["funding_rate"].ffill())
    fm[SWAP + ".index_price"] = column_major(level["index_price"].ffill())
    hours = (level["funding_time_sec"].ffill() - (grid // 10**9)[:, None]) / 3600
    fm[SWAP + ".funding_time"] = column_major(hours.mask(hours < 0))
    return fm


def column_major(table):
    """The level tables column by column, as market-data access stores them."""
    return pd.DataFrame(np.asfortranarray(table.to_numpy()), index=table.index, columns=table.columns)


def table_bytes(tables):
    seen, total = set(), 0
    for t in tables:
        if id(t) not in seen:
            seen.add(id(t))
            total += t.to_numpy().nbytes
    return total


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(fn):
    """Wall time and peak resident memory above the start of fn()."""
    gc.collect()
    try:  # hand freed heap back, so the high-water mark counts fresh pages only
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/clear_refs", "w") as f:  # resets the high-water mark
        f.write("5")
    base = rss_kb("VmRSS")
    t = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t
    return result, elapsed, (rss_kb("VmHWM") - base) * 1024


def run_plan(fm):
    """The compiled plan alone: its outputs."""
    calc = _ext.feature.PYFeatureCalculator()
    out = dict(fm)
    for m in MERGE_STEPS:
        for family, args_of, _ in FAMILIES:
            args = args_of(m)
            if args is not None:
                getattr(calc, f"add_{family}_features")(out, *args)
    return {k: v for k, v in out.items() if "|" in k}


def run_side_by_side(fm):
    """Each family call of the plan, compiled then pandas, one after the other
    (so both meet the same load of the machine), each into its own map: keys
    of both and seconds per family."""
    calc = _ext.feature.PYFeatureCalculator()
    ours, ref = dict(fm), dict(fm)
    our_s, ref_s = {}, {}
    for m in MERGE_STEPS:
        for family, args_of, reference in FAMILIES:
            args = args_of(m)
            if args is None:
                continue
            t = time.perf_counter()
            getattr(calc, f"add_{family}_features")(ours, *args)
            our_s[family] = our_s.get(family, 0.0) + time.perf_counter() - t
            t = time.perf_counter()
            reference(ref, *args)
            ref_s[family] = ref_s.get(family, 0.0) + time.perf_counter() - t
    return [k for k in ours if "|" in k], [k for k in ref if "|" in k], our_s, ref_s


def threads_all():
    """The thread count of an unset OMP_NUM_THREADS: the cores this process may use."""
    return len(os.sched_getaffinity(0))


def with_threads(threads, fn):
    saved = os.environ.get("OMP_NUM_THREADS")
    os.environ["OMP_NUM_THREADS"] = str(threads)
    try:
        return fn()
    finally:
        if saved is None:
            del os.environ["OMP_NUM_THREADS"]
        else:
            os.environ["OMP_NUM_THREADS"] = saved


def spread(values):
    return f"{statistics.median(values):7.2f} [{min(values):.2f}-{max(values):.2f}]"


def compiled_plan(fm, in_bytes, repeats):
    """The compiled plan on one thread and on all threads, alternating."""
    runs = {1: [], threads_all(): []}
    for _ in range(repeats):
        for threads in runs:
            load = os.getloadavg()[0]
            ours, our_t, our_mem = measure(lambda: with_threads(threads, lambda: run_plan(fm)))
            runs[threads].append((our_t, our_mem, load))
            out_bytes = table_bytes(ours.values())
            del ours
    print(f"compiled plan (outputs {out_bytes / 2**20:.0f} MiB), {repeats} runs each, median [range]:")
    for threads, rs in runs.items():
        print(f"  {threads} thread(s): {spread([r[0] for r in rs])} s  peak +{statistics.median(r[1] for r in rs) / 2**20:6.0f} MiB"
              f" ({statistics.median(r[1] for r in rs) / in_bytes:.2f}x input)  load average {spread([r[2] for r in rs])}")
    one, many = (statistics.median(r[0] for r in rs) for rs in runs.values())
    print(f"  speed-up on {threads_all()} threads: {one / many:.2f}x")


# ------------------------------------------------------------ the day's stage

DATE, DAYS = "20240102", ["20240101", "20240102", "20240103"]


def day_plan():
    plan = {"time": [[]]}
    for family, args_of, _ in FAMILIES:
        plan[family] = [list(a) for a in (args_of(m) for m in MERGE_STEPS) if a is not None]
    return plan


def day_tree(data_dir, n_symbols):
    """A generated data tree of n_symbols over the day and its neighbours, made once per folder."""
    folder = os.path.join(data_dir, f"day_{n_symbols}")
    symbols = [f"S{j:03d}USDT" for j in range(n_symbols)]
    if not os.path.exists(os.path.join(folder, "done")):
        from tests.fixtures.market_data import generate_market_data

        generate_market_data(folder, DAYS, symbols, seed=5)
        open(os.path.join(folder, "done"), "w").close()
    return folder, symbols


def day_child(folder, n_symbols):
    """Runs in a fresh process: reads the day, then times the feature stage alone."""
    symbols = [f"S{j:03d}USDT" for j in range(n_symbols)]
    params = {"data_dir": folder, "look_back_days": 1, "look_ahead_days": 1, "static_symbols": symbols,
              "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
              "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                        {"exchange": "Binance", "market": "Spot", "is_trade": False}],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": DATE}
    fm, issues = _ext.data.read_data_to_features_map(params)
    feature_params = {"features": day_plan(), "selector": {"method": "", "patterns": []}, "is_validating": False,
                      "date": DATE}
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start_rss = rss_kb("VmRSS")
    load = os.getloadavg()[0]
    wall, cpu = time.perf_counter(), time.process_time()
    direct = _ext.feature.add_features(fm, issues, feature_params)[0]
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = rss_kb("VmHWM")
    h = hashlib.sha256()
    for key, table in direct.items():
        h.update(key.encode() + b"\0" + np.asarray(table.index, dtype=np.int64).tobytes())
        h.update(np.ascontiguousarray(table.to_numpy()).tobytes())
    print(json.dumps({"wall": wall, "cpu": cpu, "peak_mib": peak / 1024, "rise_mib": (peak - start_rss) / 1024,
                      "load": load, "digest": h.hexdigest(), "keys": len(direct)}))


def day_stage(a):
    here = os.path.abspath(__file__)
    variants = [("after, 1 thread", sys.executable, "1"), (f"after, {threads_all()} threads", sys.executable, None)]
    if a.base_python:
        variants.insert(0, ("before", a.base_python, None))
    for n in a.symbols:
        folder, _ = day_tree(a.data_dir, n)
        runs = {label: [] for label, _, _ in variants}
        for _ in range(a.repeats):
            for label, python, threads in variants:
                env = dict(os.environ)
                env.pop("OMP_NUM_THREADS", None)
                if threads:
                    env["OMP_NUM_THREADS"] = threads
                out = subprocess.run([python, here, "--day-child", folder, str(n)], env=env, capture_output=True,
                                     text=True, check=True)
                runs[label].append(json.loads(out.stdout.strip().splitlines()[-1]))
        digests = {r["digest"] for rs in runs.values() for r in rs}
        keys = {r["keys"] for rs in runs.values() for r in rs}
        print(f"\n{n} symbols, feature stage of a day ({keys.pop()} keys), {a.repeats} runs each, median [range]; "
              f"outputs {'identical' if len(digests) == 1 else 'DIFFER'}")
        print(f"{'':22s} {'wall s':>20s} {'CPU s':>20s} {'peak RSS MiB':>22s} {'rise MiB':>20s} {'load avg':>20s}")
        for label, rs in runs.items():
            print(f"{label:22s} {spread([r['wall'] for r in rs]):>20s} {spread([r['cpu'] for r in rs]):>20s} "
                  f"{spread([r['peak_mib'] for r in rs]):>22s} {spread([r['rise_mib'] for r in rs]):>20s} "
                  f"{spread([r['load'] for r in rs]):>20s}")
        if a.base_python:
            before = runs["before"]
            for label, rs in list(runs.items())[1:]:
                ratio = lambda f: statistics.median(r[f] for r in rs) / statistics.median(r[f] for r in before)
                print(f"  {label} / before: wall {ratio('wall'):.2f}x, CPU {ratio('cpu'):.2f}x, "
                      f"peak RSS {ratio('peak_mib'):.2f}x, rise {ratio('rise_mib'):.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, nargs="+", default=[50])
    ap.add_argument("--days", type=int, default=3, help="look-back days plus the day")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--skip-reference", action="store_true")
    ap.add_argument("--day", action="store_true", help="the feature stage of a day, in fresh processes")
    ap.add_argument("--base-python", default="", help="the interpreter of the build to compare with (--day)")
    ap.add_argument("--data-dir", default=os.path.join("/tmp", "velmora_bench_features_day"))
    ap.add_argument("--day-child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.day_child:
        return day_child(a.day_child[0], int(a.day_child[1]))
    if a.day:
        print(f"load average at start: {os.getloadavg()[0]:.1f}")
        return day_stage(a)
    # the reference's open-bar quantile is the numpy-vectorised kernel
    n_symbols = a.symbols[0]
    fm = build_map(n_symbols, a.days)
    in_bytes = table_bytes(fm.values())
    rows = next(iter(fm.values())).shape[0]
    print(f"{n_symbols} symbols, {rows} rows, merge steps {MERGE_STEPS}, {len(FAMILIES)} families; "
          f"input map {len(fm)} keys, {in_bytes / 2**20:.0f} MiB; load average {os.getloadavg()[0]:.1f}")
    compiled_plan(fm, in_bytes, a.repeats)
    if a.skip_reference:
        return
    our_keys, ref_keys, our_fam, ref_fam = run_side_by_side(fm)
    assert our_keys == ref_keys
    our_t, ref_t = sum(our_fam.values()), sum(ref_fam.values())
    print(f"side by side: compiled {our_t:.2f} s, pandas {ref_t:.2f} s, speed-up {ref_t / our_t:.1f}x "
          "(goal >= 10x, no family below 2x; extra peak memory goal < 1.5x input)")
    print(f"{'family':20s} {'compiled s':>10s} {'pandas s':>10s} {'ratio':>7s}")
    sets = [("price, bar, trade volume", FAMILIES[:SUBSYSTEM_5]), ("quotes, book, premiums, funding",
                                                                   FAMILIES[SUBSYSTEM_5:])]
    for title, families in sets:
        ours_s = sum(our_fam[f] for f, _, _ in families)
        ref_s = sum(ref_fam[f] for f, _, _ in families)
        print(f"-- {title}: {ours_s:.3f} s against {ref_s:.3f} s, {ref_s / ours_s:.1f}x")
        for family, _, _ in families:
            print(f"{family:20s} {our_fam[family]:10.3f} {ref_fam[family]:10.3f} "
                  f"{ref_fam[family] / our_fam[family]:7.1f}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
