"""Times one boosting round's loss work (objective on the training set plus the
evaluation of the training set) for every custom loss at 1e6 rows, against the
same formulas written with numpy (tests/loss/oracle.py). Inputs are what
LightGBM hands over: float32 labels and weights, float64 raw outputs, for two
outputs an n x 2 view of a column-major buffer.

Run: .venv/bin/python bench/bench_losses.py [--quick]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.loss import oracle  # noqa: E402
from tests.loss.conftest import CUSTOM, PARAMS, TWO_OUTPUTS, holder, make_loss  # noqa: E402

N = 1_000_000


def best_of(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    quick = "--quick" in sys.argv
    n = N // 10 if quick else N
    repeat = 3 if quick else 7
    rng = np.random.default_rng(0)
    y = rng.normal(0.0, 0.5, size=n).astype(np.float32)
    w = rng.uniform(0.5, 2.0, size=n).astype(np.float32)
    dataset = holder(y, w)
    print(f"objective + evaluation per round, {n:,} rows, best of {repeat} (ms)")
    print(f"{'loss':<16}{'velmora':>10}{'numpy':>10}{'ratio':>8}")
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
        a, b = best_of(ours, repeat), best_of(reference, repeat)
        print(f"{name:<16}{a * 1e3:>10.2f}{b * 1e3:>10.2f}{b / a:>7.1f}x")


if __name__ == "__main__":
    main()
