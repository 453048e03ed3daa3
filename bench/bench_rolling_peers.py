"""Side by side: the plain rolling statistics (mean, std, max, min, quantile,
ewm, and the pair statistics corr and lr) of RollingStatisticsCalculator
against pandas (the oracle's transcription; for corr and lr pandas' own rolling
corr, cov, var and mean of the pair-masked sequences)
and the single-threaded peers a user would pick instead, bottleneck and polars
(`pip install .[bench]`; a missing peer is left out), on 200 symbols x 3 days
of merged bars, window 20 bars. A peer computes over the closing-row sequence
and the result is carried over the open bar's rows as the calculator does;
the table holds missing values but no infinities (which the calculator counts
as missing and the peers would not).

Every result is compared with pandas: "=" bit-identical, "~x" the same
missing cells and values within a relative difference x (another order of
operations: bottleneck's and polars' running sums; our std, corr and lr take
the window's moments as deviations from a value of the window, pandas' rolling
variance its own online update and its cov and corr a mean of products less a
product of means; lr compares slope, intercept and r2 together), "!" other
missing cells. polars' ewm leaves a missing input missing: it is forward
filled, as pandas' and ours carry the average. "copy" is DataFrame.copy() of
the table.

    .venv/bin/python bench/bench_rolling_peers.py [merge_step ...]
"""
import os
import sys

os.environ.setdefault("POLARS_MAX_THREADS", "1")  # single-threaded, as the others

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "feature"))
import oracle as O  # noqa: E402
from velmora._ext import feature  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from bench_rolling_statistics import best as best_of  # noqa: E402

try:
    import bottleneck as bn
except ImportError:  # optional bench extra
    bn = None
try:
    import polars as pl
except ImportError:
    pl = None

SYMBOLS, DAYS, WINDOW, Q = 200, 3, 20, 0.3


def best(fn, repeat=5):
    return best_of(fn, repeat)
STATS = ["mean", "std", "max", "min", "quantile", "ewm"]
PAIR_STATS = ["corr", "lr"]


def spread(r, n, s0, m):
    """Per-bar rows r (bars x symbols) onto the n table rows: closing row and
    the open bar's rows after it; NaN before the first closing row."""
    if m == 1:
        return r
    out = np.full((n, r.shape[1]), np.nan)
    rows = np.repeat(r, m, axis=0)[: n - s0]
    out[s0:s0 + len(rows)] = rows
    return out


def pandas_ref(df, stat, m, minp):
    if stat == "std":  # the population std, pandas' own rolling variance
        s0 = O.start_idx(df.index, m)
        r = df.iloc[s0::m].rolling(WINDOW, min_periods=minp).std(ddof=0).to_numpy()
        return spread(r, len(df), s0, m)
    return O.plain(df, stat, m, WINDOW, q=Q).to_numpy()


def pandas_pair(df, rf, stat, m, minp):
    """corr, or lr's (slope, intercept, r2) stacked, from pandas' rolling pair statistics."""
    s0 = O.start_idx(df.index, m)
    a, b = df.iloc[s0::m], rf.iloc[s0::m]
    a, b = a.where(b.notna()), b.where(a.notna())  # pairs present together, as ours
    roll = lambda t: t.rolling(WINDOW, min_periods=minp)  # noqa: E731
    corr = roll(a).corr(b)
    if stat == "corr":
        return spread(corr.to_numpy(), len(df), s0, m)
    slope = roll(a).cov(b, ddof=0) / roll(a).var(ddof=0)
    parts = (slope, roll(b).mean() - slope * roll(a).mean(), corr * corr)
    return np.concatenate([spread(t.to_numpy(), len(df), s0, m) for t in parts])


def bottleneck_fn(stat, minp):
    f = {"mean": bn.move_mean, "max": bn.move_max, "min": bn.move_min}.get(stat)
    if stat == "std":
        return lambda s: bn.move_std(s, WINDOW, min_count=minp, axis=0, ddof=0)
    if f is None:
        return None  # no rolling quantile at a level or ewm

    return lambda s: f(s, WINDOW, min_count=minp, axis=0)


def polars_fn(stat, minp):
    def expr():
        c = pl.all()
        if stat == "mean":
            return c.rolling_mean(WINDOW, min_samples=minp)
        if stat == "std":
            return c.rolling_std(WINDOW, min_samples=minp, ddof=0)
        if stat == "max":
            return c.rolling_max(WINDOW, min_samples=minp)
        if stat == "min":
            return c.rolling_min(WINDOW, min_samples=minp)
        if stat == "quantile":
            return c.rolling_quantile(Q, "linear", WINDOW, min_samples=minp)
        return c.ewm_mean(alpha=1 / (1 + WINDOW), adjust=False, min_samples=0).forward_fill()
    e = expr()

    def run(s):
        frame = pl.DataFrame(s, nan_to_null=True)
        return frame.select(e).to_numpy().astype(np.float64)
    return run


def verdict(a, b):
    if np.array_equal(a, b, equal_nan=True):
        return "="
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        return "!"
    ok = ~np.isnan(a)
    rel = np.abs(a[ok] - b[ok]) / np.maximum(np.abs(b[ok]), np.finfo(float).tiny)
    return f"~{rel.max():.0e}"


def peer(df, fn, m):
    """A peer over the closing-row sequence, carried over the open bar's rows."""
    s0 = O.start_idx(df.index, m)
    arr = df.to_numpy()
    n = len(arr)

    def run():
        seq = arr[s0::m]
        return spread(np.asarray(fn(seq), dtype=np.float64), n, s0, m)
    return run


def main():
    steps = [int(a) for a in sys.argv[1:]] or [1, 6]
    rows = DAYS * 8640
    raw = O.random_table(rows, SYMBOLS, first_row=8640 * 19700 + 1, seed=1)
    raw_ref = O.random_table(rows, SYMBOLS, first_row=8640 * 19700 + 1, seed=2)
    minp = O.min_periods(WINDOW)
    print(f"{SYMBOLS} symbols x {rows} rows, window {WINDOW} bars, min_periods {minp}, q {Q}; "
          f"times in ms (best of 5); ours/x: our time over x's")
    peers = [("bottleneck", bn is not None), ("polars", pl is not None)]
    print(f"{'m':>2} {'stat':<9}{'ours':>8}{'copy':>7}{'pandas':>8}" +
          "".join(f"{n:>11}" for n, ok in peers if ok) + f"{'ours/copy':>10}{'ours/best peer':>15}  equal to pandas")
    for m in steps:
        df, _ = feature.MergedIntervalFeatureCalculator("last", m).calculate(raw)
        t_copy, _ = best(lambda: df.copy())
        for stat in STATS:
            calc = feature.RollingStatisticsCalculator(stat, m, WINDOW, False, q=Q if stat == "quantile" else None)
            t_ours, ours = best(lambda: calc.calculate(df))
            t_pd, ref = best(lambda: pandas_ref(df, stat, m, minp), 2)
            ours = ours.to_numpy()
            cells, marks, peer_times = [], [f"ours{verdict(ours, ref)}"], []
            for name, ok in peers:
                if not ok:
                    continue
                fn = (bottleneck_fn if name == "bottleneck" else polars_fn)(stat, minp)
                if fn is None:
                    cells.append(f"{'-':>11}")
                    continue
                t, r = best(peer(df, fn, m))
                peer_times.append(t)
                cells.append(f"{t * 1e3:11.1f}")
                marks.append(f"{name}{verdict(r, ref)}")
            vs = f"{t_ours / min(peer_times):15.2f}" if peer_times else f"{'-':>15}"
            print(f"{m:>2} {stat:<9}{t_ours * 1e3:8.1f}{t_copy * 1e3:7.1f}{t_pd * 1e3:8.1f}" + "".join(cells) +
                  f"{t_ours / t_copy:10.1f}{vs}  {' '.join(marks)}", flush=True)
        rf, _ = feature.MergedIntervalFeatureCalculator("last", m).calculate(raw_ref)
        for stat in PAIR_STATS:
            calc = feature.RollingStatisticsCalculator(stat, m, WINDOW, False)
            t_ours, ours = best(lambda: calc.calculate(df, ref_df=rf))
            t_pd, ref = best(lambda: pandas_pair(df, rf, stat, m, minp), 2)
            ours = np.concatenate([t.to_numpy() for t in ours]) if stat == "lr" else ours.to_numpy()
            cells = "".join(f"{'-':>11}" for n, ok in peers if ok)
            print(f"{m:>2} {stat:<9}{t_ours * 1e3:8.1f}{t_copy * 1e3:7.1f}{t_pd * 1e3:8.1f}" + cells +
                  f"{t_ours / t_copy:10.1f}{'-':>15}  ours{verdict(ours, ref)}", flush=True)


if __name__ == "__main__":
    main()
