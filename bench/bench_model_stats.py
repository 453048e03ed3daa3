"""Descriptive statistics of the model run (count, mean, std, min, percentiles, max, skew, kurt) over
100 features x ("overall" + 100 symbols) x 2 sides, about 1e6 rows (about 3 GB at the peak).

Ours: the statistics core (src/core/model/describe.cpp, the same source the extension builds, with the
core's thread pool) compiled here with the extension's flags and called through ctypes on the whole
column-major table, on one thread and on the pool's count (OMP_NUM_THREADS, else the usable cores).
Baselines: pandas' own calls on the same groups, all features at once: describe, skew and kurt of the
table ("overall") and of groupby(symbol) (pandas 2 has no grouped kurt: the grouped apply of
DataFrame.kurt stands in); and, when polars is installed, its group_by/agg and select with the same
statistics (missing values as nulls), which runs on all cores.

Every run of every side is checked against pandas: count, min and max bit for bit, the rest within
1e-12 (pandas' grouped mean and variance sum in another order than its describe of one series); polars
within 1e-9. The runs alternate; printed are median and range of each over --repeat rounds, with the
load average.

Run: .venv/bin/python bench/bench_model_stats.py [--quick] [--repeat 3]
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

PERCENTILES = [0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99]
LABELS = [f"{round(p * 100)}%" for p in PERCENTILES]
KEYS = ["count", "mean", "std", "min"] + LABELS + ["max", "skew", "kurt"]
EXACT = {"count", "min", "max"}


def build_core():
    cxx = shutil.which("c++") or shutil.which("g++")
    lib = os.path.join(tempfile.mkdtemp(), "model_stats.so")
    srcs = [os.path.join(ROOT, p) for p in ("src/core/model/describe.cpp", "src/core/threads/pool.cpp",
                                             "bench/model_stats_capi.cpp")]
    subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-shared", "-fPIC", "-pthread",
                    "-I", os.path.join(ROOT, "src"), *srcs, "-o", lib], check=True)
    fn = ctypes.CDLL(lib).describe_columns_c
    fn.restype = None
    return fn


def groups(symbol_codes, n_symbols):
    """Rows of "overall" then of each symbol, in row order."""
    order = np.argsort(symbol_codes, kind="stable")
    counts = np.bincount(symbol_codes, minlength=n_symbols)
    rows = np.concatenate([np.arange(len(symbol_codes)), order]).astype(np.int64)
    offsets = np.concatenate([[0, len(symbol_codes)], len(symbol_codes) + np.cumsum(counts)]).astype(np.int64)
    return rows, offsets


def core_stats(fn, part, symbols, threads):
    """(features, 1 + symbols, KEYS) array: "overall", then the symbols in the given order."""
    data = part.to_numpy()
    assert data.flags.f_contiguous or data.strides[0] == 8
    codes = pd.Index(symbols).get_indexer(part.index.get_level_values(1)).astype(np.int64)
    rows, offsets = groups(codes, len(symbols))
    qs = np.array(PERCENTILES)
    out = np.empty((data.shape[1], len(symbols) + 1, len(KEYS)))
    p = lambda a, t: a.ctypes.data_as(ctypes.POINTER(t))
    fn(p(data, ctypes.c_double), ctypes.c_long(data.strides[1] // 8), ctypes.c_long(data.shape[1]),
       p(rows, ctypes.c_longlong), p(offsets, ctypes.c_longlong), ctypes.c_long(len(symbols) + 1),
       p(qs, ctypes.c_double), ctypes.c_long(len(qs)), p(out, ctypes.c_double), ctypes.c_int(threads))
    return out


def pandas_stats(part, symbols):
    """The same array from pandas' own table and grouped calls."""
    with np.errstate(all="ignore"):
        overall = part.describe(percentiles=PERCENTILES)
        overall.loc["skew"], overall.loc["kurt"] = part.skew(), part.kurt()
        g = part.groupby(level="symbol", sort=False)
        grouped = g.describe(percentiles=PERCENTILES)
        skew = g.skew()
        kurt = g.kurt() if hasattr(g, "kurt") else g.apply(pd.DataFrame.kurt)
    cols = list(part.columns)
    out = np.empty((len(cols), len(symbols) + 1, len(KEYS)))
    out[:, 0, :] = overall.loc[KEYS, cols].to_numpy().T
    grouped = grouped.reindex(symbols)
    for k, key in enumerate(KEYS[:-2]):
        out[:, 1:, k] = grouped.xs(key, axis=1, level=1)[cols].to_numpy().T
    out[:, 1:, -2] = skew.reindex(symbols)[cols].to_numpy().T
    out[:, 1:, -1] = kurt.reindex(symbols)[cols].to_numpy().T
    return out


def polars_stats(pl, frame, cols, symbols):
    def exprs():
        out = []
        for i, c in enumerate(cols):
            x = pl.col(c)
            out += [x.count().cast(pl.Float64).alias(f"{i}|count"), x.mean().alias(f"{i}|mean"),
                    x.std().alias(f"{i}|std"), x.min().alias(f"{i}|min")]
            out += [x.quantile(q, interpolation="linear").alias(f"{i}|{lab}") for q, lab in zip(PERCENTILES, LABELS)]
            out += [x.max().alias(f"{i}|max"), x.skew(bias=False).alias(f"{i}|skew"),
                    x.kurtosis(bias=False).alias(f"{i}|kurt")]
        return out

    overall = frame.select(exprs())
    grouped = frame.group_by("symbol").agg(exprs())
    order = {s: i for i, s in enumerate(grouped["symbol"].to_list())}
    rows = [order[s] for s in symbols]
    out = np.empty((len(cols), len(symbols) + 1, len(KEYS)))
    for i in range(len(cols)):
        for k, key in enumerate(KEYS):
            out[i, 0, k] = overall[f"{i}|{key}"][0]
            out[i, 1:, k] = grouped[f"{i}|{key}"].to_numpy()[rows]
    return out


def polars_frame(pl, part):
    cols = list(part.columns)
    frame = pl.from_numpy(part.to_numpy(), schema=cols)
    frame = frame.with_columns([pl.col(c).fill_nan(None) for c in cols])
    return frame.with_columns(pl.Series("symbol", part.index.get_level_values(1).to_numpy()))


def check(got, want, tol, what):
    for k, key in enumerate(KEYS):
        g, w = got[..., k], want[..., k]
        both = np.isnan(g) & np.isnan(w)
        if key in EXACT:
            ok = (g == w) | both
        else:
            ok = (np.abs(g - w) <= tol * np.maximum(1.0, np.abs(w))) | both
        if not ok.all():
            j = np.argwhere(~ok)[0]
            raise AssertionError(f"{what}: {key} differs at {tuple(j)}: {g[tuple(j)]!r} vs {w[tuple(j)]!r}")


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    try:
        import polars as pl
    except ImportError:
        pl = None
    n_features, n_symbols, n_ts = (40, 20, 1000) if a.quick else (100, 100, 10000)
    rng = np.random.default_rng(0)
    symbols = [f"S{i:03d}" for i in range(n_symbols)]
    ts = np.arange(n_ts, dtype=np.int64) * 10 ** 10
    index = pd.MultiIndex.from_product([ts, symbols], names=["ts", "symbol"])
    n = len(index)
    # column-major from the start: each feature's values are contiguous
    values = rng.standard_t(4, size=(n_features, n)).T
    values[rng.random((n, n_features)) < 0.02] = np.nan
    cols = [f"fam|f{i:03d}|5-Bi_Sw" for i in range(n_features)]
    table = pd.DataFrame(values, index=index, columns=cols, copy=False)
    split = n_ts * 3 // 4
    sides = {"insample": table.iloc[: split * n_symbols], "outsample": table.iloc[split * n_symbols:]}
    fn = build_core()
    threads = len(os.sched_getaffinity(0))
    print(f"{n_features} features x (overall + {n_symbols} symbols) x 2 sides, {n:,} rows; "
          f"polars {pl.__version__ if pl else 'not installed'}")

    runs = {f"core, 1 thread": [], f"core, {threads} threads": [], "pandas describe/skew/kurt": []}
    if pl:
        runs[f"polars group_by ({threads} threads)"] = []
    loads = [os.getloadavg()[0]]

    def one_round():
        for name, part in sides.items():
            for label in runs:
                if label.startswith("core"):
                    t, got = timed(lambda: core_stats(fn, part, symbols, 1 if "1 thread" in label else threads))
                elif label.startswith("pandas"):
                    t, got = timed(lambda: pandas_stats(part, symbols))
                else:
                    frame = polars_frame(pl, part)  # the table as polars holds it, outside the timing
                    t, got = timed(lambda: polars_stats(pl, frame, cols, symbols))
                    del frame
                yield label, name, t, got

    for r in range(a.repeat):
        per = {}
        results = {}
        for label, side, t, got in one_round():
            per[label] = per.get(label, 0.0) + t
            results[label, side] = got
        for side in sides:
            want = results[next(l for l in runs if l.startswith("pandas")), side]
            for label in runs:
                if not label.startswith("pandas"):
                    check(results[label, side], want, 1e-9 if label.startswith("polars") else 1e-12, f"{label} {side}")
        for label, t in per.items():
            runs[label].append(t)
        loads.append(os.getloadavg()[0])
        # next round in the other order
        runs = dict(reversed(list(runs.items())))
    base = statistics.median(next(v for k, v in runs.items() if k.startswith("pandas")))
    print(f"{'':30s}{'seconds, median [range]':>28s}{'pandas / this':>15s}")
    for label in sorted(runs, key=lambda k: (not k.startswith("pandas"), k)):
        v = runs[label]
        print(f"{label:30s}{statistics.median(v):12.3f} [{min(v):6.3f}-{max(v):6.3f}]{base / statistics.median(v):14.1f}x")
    print(f"checked every feature x {n_symbols + 1} groups x 2 sides against pandas, every round: equal "
          f"(count, min, max bit for bit; the rest within 1e-12, polars 1e-9)")
    print(f"load average over the runs: {min(loads):.1f}-{max(loads):.1f}; now "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
