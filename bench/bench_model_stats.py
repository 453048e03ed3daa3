"""Descriptive statistics of the model run (count, mean, std, min, percentiles, max, skew, kurt) over
200 features x ("overall" + 100 symbols) x 2 sides, about 1e6 rows, against pandas' describe/skew/kurt
of the same groups (tests/model/oracle_run.py). The statistics core (src/core/model/describe.cpp, the
same source the extension builds) is compiled here with the extension's flags and called through
ctypes on the whole column-major table; pandas runs on a subset of the features and its time is
scaled to all of them. Every compared group must agree: count, min, max and percentiles bit for bit,
mean, std, skew and kurt within 1e-12.

Run: .venv/bin/python bench/bench_model_stats.py [--quick]
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from tests.model import oracle_run  # noqa: E402

PERCENTILES = [0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99]
KEYS = ["count", "mean", "std", "min"] + [f"{round(p * 100)}%" for p in PERCENTILES] + ["max", "skew", "kurt"]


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


def core_stats(fn, table, codes, n_symbols, threads):
    rows, offsets = groups(codes, n_symbols)
    qs = np.array(PERCENTILES)
    out = np.empty((table.shape[1], n_symbols + 1, len(KEYS)))
    p = lambda a, t: a.ctypes.data_as(ctypes.POINTER(t))
    fn(p(table, ctypes.c_double), ctypes.c_long(table.shape[0]), ctypes.c_long(table.shape[1]),
       p(rows, ctypes.c_longlong), p(offsets, ctypes.c_longlong), ctypes.c_long(n_symbols + 1),
       p(qs, ctypes.c_double), ctypes.c_long(len(qs)), p(out, ctypes.c_double), ctypes.c_uint(threads))
    return out


def pandas_stats(frame, symbols, cols):
    sym = frame.index.get_level_values(1)
    masks = [sym == s for s in symbols]
    out = []
    for c in cols:
        col = frame[c]
        out.append([oracle_run.describe(col, PERCENTILES)] + [oracle_run.describe(col[m], PERCENTILES)
                                                                for m in masks])
    return out


def main():
    quick = "--quick" in sys.argv
    n_features, n_symbols, n_ts = (40, 20, 1000) if quick else (200, 100, 10000)
    n_pandas = 4 if quick else 5
    rng = np.random.default_rng(0)
    symbols = [f"S{i:03d}" for i in range(n_symbols)]
    ts = np.arange(n_ts, dtype=np.int64) * 10 ** 10
    index = pd.MultiIndex.from_product([ts, symbols], names=["ts", "symbol"])
    n = len(index)
    values = rng.standard_t(4, size=(n, n_features))
    values[rng.random((n, n_features)) < 0.02] = np.nan
    cols = [f"fam|f{i:03d}|5-Bi_Sw" for i in range(n_features)]
    table = pd.DataFrame(values, index=index, columns=cols)
    split = n_ts * 3 // 4
    sides = {"insample": table.iloc[: split * n_symbols], "outsample": table.iloc[split * n_symbols:]}
    fn = build_core()
    threads = os.cpu_count() or 1
    print(f"{n_features} features x (overall + {n_symbols} symbols) x 2 sides, {n:,} rows")

    t_core = {1: 0.0, threads: 0.0}
    results = {}
    for name, part in sides.items():
        data = np.asfortranarray(part.to_numpy())
        codes = pd.Index(symbols).get_indexer(part.index.get_level_values(1)).astype(np.int64)
        for th in t_core:
            t = time.perf_counter()
            results[name] = core_stats(fn, data, codes, n_symbols, th)
            t_core[th] += time.perf_counter() - t

    t_pd = 0.0
    for name, part in sides.items():
        t = time.perf_counter()
        want = pandas_stats(part, symbols, cols[:n_pandas])
        t_pd += time.perf_counter() - t
        for j in range(n_pandas):
            for g in range(n_symbols + 1):
                got = {k: (None if np.isnan(v) else float(v)) for k, v in zip(KEYS, results[name][j, g])}
                got["count"] = float(results[name][j, g, 0])
                oracle_run.assert_stats_equal(got, want[j][g])
    t_pd_all = t_pd * n_features / n_pandas
    print(f"{'':28s}{'seconds':>10s}{'ratio':>10s}")
    print(f"{'pandas (scaled from %d feat.)' % n_pandas:28s}{t_pd_all:10.2f}{1.0:10.1f}")
    for th, t in t_core.items():
        print(f"{'core, %d thread(s)' % th:28s}{t:10.2f}{t_pd_all / t:10.1f}")
    print(f"checked {n_pandas} features x {n_symbols + 1} groups x 2 sides: equal")


if __name__ == "__main__":
    main()
