"""Times every rolling statistic, plain and interpolated, against its pandas
transcription on 200 symbols x 3 days of merged bars, and checks the results
are equal. The open-bar rows of the interpolated quantile are computed in the
reference by the weighted-quantile rule written with numpy; a second line
times the reference with the engine unit's compiled kernel instead.

    .venv/bin/python bench/bench_rolling_statistics.py [merge_step] [rolling_step]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "feature"))
import oracle as O  # noqa: E402
from velmora._ext import engine, feature  # noqa: E402

SYMBOLS, DAYS = 200, 3
BASIC = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime"]
DERIVED = ["std", "corr", "lr", "maxref", "minref"]


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b))
    return np.array_equal(a.values, b.values, equal_nan=True)


def main():
    m = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    w = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rows = DAYS * 8640
    raw = O.random_table(rows, SYMBOLS, first_row=8640 * 19700 + 1, seed=1)
    ref_raw = O.random_table(rows, SYMBOLS, first_row=8640 * 19700 + 1, seed=2)
    # merged tables as the system holds them: column-major, one block
    df, cdf = feature.MergedIntervalFeatureCalculator("last", m).calculate(raw)
    ref, ref_cdf = feature.MergedIntervalFeatureCalculator("sum", m).calculate(ref_raw)
    print(f"{SYMBOLS} symbols x {rows} rows, merge_step {m}, rolling_step {w}")
    print(f"{'statistic':<10} {'interp':<6} {'ours s':>9} {'pandas s':>9} {'ratio':>7}  equal")
    for stat in BASIC + DERIVED:
        for interp in (False, True):
            q = 0.3 if stat == "quantile" else None
            calc = feature.RollingStatisticsCalculator(stat, m, w, interp, q=q)
            if stat in BASIC:
                ours = lambda: calc.calculate(df, cdf)  # noqa: E731
                theirs = lambda: O.basic(df, cdf, stat, m, w, interp, q,  # noqa: E731
                                         quantile_kernel=O.rolling_weighted_quantile_vectorized)
            else:
                ours = lambda: calc.calculate(df, cdf, ref, ref_cdf)  # noqa: E731
                theirs = lambda: O.derived(df, ref, cdf, ref_cdf, stat, m, w, interp)  # noqa: E731
            t_ours, a = best(ours, 3)
            t_ref, b = best(theirs, 1)
            if t_ref < 1.0:
                t_ref = min(t_ref, best(theirs, 2)[0])
            print(f"{stat:<10} {str(interp):<6} {t_ours:9.4f} {t_ref:9.4f} {t_ref / t_ours:7.1f}  {same(a, b)}",
                  flush=True)
            if stat == "quantile" and interp:
                # the same transcription calling the engine unit's compiled kernel for the open-bar rows
                t_k, c = best(lambda: O.basic(df, cdf, stat, m, w, interp, q,
                                              quantile_kernel=engine.calculate_rolling_weighted_quantile), 1)
                print(f"{'  (pandas + engine kernel)':<17} {t_ours:9.4f} {t_k:9.4f} {t_k / t_ours:7.1f}  {same(a, c)}",
                      flush=True)


if __name__ == "__main__":
    main()
