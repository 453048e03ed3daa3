"""Times engine.calculate_rolling_weighted_quantile on a day of 10-second rows
(8640) and 200 symbols with 60-second bars, for windows of 10 to 100 bars,
against the straightforward form (every window gathered and sorted from
scratch, vectorised over the symbols with numpy), against the same
straightforward form compiled (straightforward_rwq.cpp, built here with the
module's flags when a C++ compiler is at hand) and against numpy's weighted
nanquantile over the same windows and weights (numpy's is slow, so it runs on
NP_COLS of the columns and its time is scaled to all of them).

Run: .venv/bin/python bench/bench_rolling_weighted_quantile.py [--quick]
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.engine import oracle  # noqa: E402
from velmora._ext import engine  # noqa: E402

N_ROWS, N_COLS, MERGE_STEP, Q = 8640, 200, 6, 0.3
NP_COLS = 20


def make_inputs(seed=0):
    rng = np.random.default_rng(seed)
    price = np.cumsum(rng.normal(scale=1e-3, size=(N_ROWS, N_COLS)), axis=0)
    df = np.full((N_ROWS, N_COLS), np.nan)
    df[MERGE_STEP - 1::MERGE_STEP] = price[MERGE_STEP - 1::MERGE_STEP]
    df = np.asfortranarray(np.where(np.isnan(df), price, df))
    cdf = np.asfortranarray(price + rng.normal(scale=1e-4, size=price.shape))
    df[rng.random(df.shape) < 0.02] = np.nan
    return df, cdf


def numpy_weighted(df, cdf, merge_step, rolling_step, q, min_periods, start_idx):
    """numpy's weighted nanquantile (inverted CDF, the only weighted method it has)
    over the same windows and weights, one call per bar for all its rows."""
    n_rows, n_cols = df.shape
    out = np.full((n_rows, n_cols), np.nan)
    closes = df[start_idx::merge_step]
    n_bars = closes.shape[0]
    for b in range(min_periods - 1, n_bars):
        win = closes[max(0, b - rolling_step + 1):b + 1]
        e = win.shape[0]
        rb = start_idx + merge_step * b
        rows = np.arange(rb + 1, min(rb + merge_step, n_rows))
        if rows.size == 0:
            continue
        i = rows - rb
        vals = np.concatenate([np.broadcast_to(win[:, None, :], (e, rows.size, n_cols)), cdf[rows][None]], axis=0)
        w = np.ones((e + 1, rows.size, 1))
        w[0, :, 0] = 1 - i / merge_step
        w[e, :, 0] = i / merge_step
        out[rows] = np.nanquantile(vals, q, axis=0, weights=np.broadcast_to(w, vals.shape), method="inverted_cdf")
    return out


def build_compiled():
    """The compiled straightforward form, or None without a compiler."""
    cxx = shutil.which("c++") or shutil.which("g++")
    if not cxx:
        return None
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "straightforward_rwq.cpp")
    lib = os.path.join(tempfile.mkdtemp(), "straightforward_rwq.so")
    subprocess.run([cxx, "-O2", "-ffp-contract=off", "-shared", "-fPIC", src, "-o", lib], check=True)
    fn = ctypes.CDLL(lib).rolling_wq
    dp = ctypes.POINTER(ctypes.c_double)
    fn.argtypes = [dp, dp, ctypes.c_int64, ctypes.c_int64, ctypes.c_int, ctypes.c_int, ctypes.c_double,
                   ctypes.c_int, ctypes.c_int, dp]

    def run(df, cdf, m, r, q, min_periods, start):
        df, cdf = np.asfortranarray(df), np.asfortranarray(cdf)
        out = np.empty(df.shape, order="F")
        p = lambda a: a.ctypes.data_as(dp)  # noqa: E731
        fn(p(df), p(cdf), df.shape[0], df.shape[1], m, r, q, min_periods, start, p(out))
        return out

    return run


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        res = fn()
        times.append(time.perf_counter() - t0)
    return min(times), res


def main(argv):
    quick = "--quick" in argv
    df, cdf = make_inputs()
    windows = [10, 60, 100] if quick else list(range(10, 101, 10))
    print(f"rows {N_ROWS}, columns {N_COLS}, merge_step {MERGE_STEP}, q {Q}, min_periods ceil(0.9 * bars)")
    print("straight: every window sorted from scratch (numpy, vectorised over columns); "
          "compiled: the same in C++ with an insertion sort per window; "
          f"np.wq: numpy weighted nanquantile, timed on {NP_COLS} columns and scaled")
    compiled = build_compiled()
    print(f"{'bars':>5} {'kernel s':>9} {'straight s':>11} {'ratio':>7} {'compiled s':>11} {'ratio':>7}"
          f" {'np.wq s':>8} {'ratio':>7}  equal")
    for r in windows:
        args = (df, cdf, MERGE_STEP, r, Q, int(np.ceil(r * 0.9)), MERGE_STEP - 1)
        t_ours, ours = best(lambda: engine.calculate_rolling_weighted_quantile(*args), 3)
        t_ref, ref = best(lambda: oracle.rolling_weighted_quantile_numpy(*args), 1)
        t_np, _ = best(lambda: numpy_weighted(df[:, :NP_COLS], cdf[:, :NP_COLS], *args[2:]), 1)
        t_np *= N_COLS / NP_COLS
        same = np.array_equal(ours, ref, equal_nan=True)
        t_c = float("nan")
        if compiled is not None:
            t_c, comp = best(lambda: compiled(*args), 3)
            same = same and np.array_equal(ours, comp, equal_nan=True)
        print(f"{r:>5} {t_ours:>9.4f} {t_ref:>11.3f} {t_ref / t_ours:>6.1f}x {t_c:>11.4f} {t_c / t_ours:>6.1f}x"
              f" {t_np:>8.3f} {t_np / t_ours:>6.1f}x  {same}")


if __name__ == "__main__":
    main(sys.argv[1:])
