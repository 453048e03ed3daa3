"""Times one boosting round's loss work (objective on the training set plus the
evaluation of the training set) for every custom loss at 1e6 rows, against the
same formulas written with numpy (tests/loss/oracle.py). Inputs are what
LightGBM hands over: float32 labels and weights, float64 raw outputs, for two
outputs an n x 2 view of a column-major buffer.

Ours and numpy alternate round by round; printed are the median and range of
each and of the per-round ratio numpy / ours, with the load average. Ours runs
on the core's thread pool where a loss is worth it (OMP_NUM_THREADS threads,
else the usable cores; --threads sets it).

Run: .venv/bin/python bench/bench_losses.py [--quick] [--repeat 15] [--threads N]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.loss import oracle  # noqa: E402
from tests.loss.conftest import CUSTOM, PARAMS, TWO_OUTPUTS, holder, make_loss  # noqa: E402

N = 1_000_000


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--threads", type=int, help="OMP_NUM_THREADS for our side")
    a = ap.parse_args()
    if a.threads:
        os.environ["OMP_NUM_THREADS"] = str(a.threads)
    n = N // 10 if a.quick else N
    repeat = a.repeat or (5 if a.quick else 15)
    rng = np.random.default_rng(0)
    y = rng.normal(0.0, 0.5, size=n).astype(np.float32)
    w = rng.uniform(0.5, 2.0, size=n).astype(np.float32)
    dataset = holder(y, w)
    print(f"objective + evaluation per round, {n:,} rows, {repeat} rounds alternating, median [range] in ms; "
          f"threads {os.environ.get('OMP_NUM_THREADS', 'all cores')}")
    print(f"{'loss':<16}{'velmora':>22}{'numpy':>24}{'ratio':>8}{'ratio range':>16}{'load':>12}")
    for name in CUSTOM:
        x = rng.normal(size=2 * n).reshape(n, 2, order="F") if name in TWO_OUTPUTS else rng.normal(size=n)
        lo = make_loss(name)

        def ours():
            lo.objective(x, dataset)
            lo.feval(x, dataset)

        def reference():
            oracle.objective(name, PARAMS, x, y)
            oracle.feval(name, PARAMS, x, y, w)

        ours()
        reference()
        loads = [os.getloadavg()[0]]
        a_t, b_t = [], []
        for r in range(repeat):
            pair = (ours, reference) if r % 2 == 0 else (reference, ours)
            t0, t1 = timed(pair[0]), timed(pair[1])
            a_t.append(t0 if r % 2 == 0 else t1)
            b_t.append(t1 if r % 2 == 0 else t0)
        loads.append(os.getloadavg()[0])
        ratios = [b / a for a, b in zip(a_t, b_t)]
        ma, mb = statistics.median(a_t), statistics.median(b_t)
        print(f"{name:<16}{ma * 1e3:>8.2f} [{min(a_t) * 1e3:5.2f}-{max(a_t) * 1e3:5.2f}]"
              f"{mb * 1e3:>9.2f} [{min(b_t) * 1e3:6.2f}-{max(b_t) * 1e3:6.2f}]{mb / ma:>7.1f}x"
              f"{min(ratios):>8.1f}-{max(ratios):.1f}x{min(loads):>7.1f}-{max(loads):.1f}")
    print(f"load average now: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
