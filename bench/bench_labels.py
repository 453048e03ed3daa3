"""Labels of one day of 100 symbols (with its look-ahead day) under each return rule: the compiled label
step against the numpy/pandas transcription of the same rules (tests/label/oracle.py), which searches
hitting times and as-of targets itself. Results must be equal; wall time and ratio are printed.

    .venv/bin/python bench/bench_labels.py [--symbols 100] [--repeat 3] [--rules time barrier range duration]
"""
import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from tests.label import oracle  # noqa: E402
from velmora._ext import label  # noqa: E402

RULES = [
    ("time", [60, 300, 1800], {}),
    ("barrier", [10, 30, 100], {}),
    ("range", [10, 30, 100], {"horizon_limits": [1, 3]}),
    ("duration", [10, 30, 100], {"horizon_limits": [1, 3]}),
]


def best_of(repeat, fn):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rules", nargs="+", default=[r[0] for r in RULES])
    a = ap.parse_args()
    symbols = [f"S{j:03d}USDT" for j in range(a.symbols)]
    day = oracle.generated_day(symbols, look_back_rows=0)
    print(f"{a.symbols} symbols, {len(day['price'])} rows (the day and its look-ahead day)")
    print(f"{'rule':<10}{'horizons':<18}{'ours s':>10}{'reference s':>14}{'ratio':>9}  equal")
    for rule, horizons, kw in RULES:
        if rule not in a.rules:
            continue
        params = oracle.default_params(rule, pred_horizons=horizons, **kw)
        ours, (fmap, issues) = best_of(a.repeat, lambda: label.calculate_return(dict(day), {}, params))
        ref, (exp, exp_issues) = best_of(1, lambda: oracle.label_day(dict(day), params))
        equal = issues == exp_issues and all(
            fmap[k].shape == v.shape and np.array_equal(fmap[k].to_numpy(), v.to_numpy(), equal_nan=True)
            for k, v in exp.items())
        print(f"{rule:<10}{str(horizons):<18}{ours:>10.3f}{ref:>14.3f}{ref / ours:>8.1f}x  {equal}")


if __name__ == "__main__":
    pd.set_option("mode.chained_assignment", None)
    main()
