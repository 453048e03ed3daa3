"""Writing the full plot set of a run with three symbols, beside saving blank
figures of the same sizes at the same resolution, in the same run.

Each case runs in a fresh process; its peak memory is the growth of the
process's maximum resident size over what it held before the step. The goal
is a peak near one page: the pixel buffer of one 24 x 72 inch page at 300 dpi
is printed below the table as the yardstick.
Run by hand: .venv/bin/python bench/bench_reports.py
"""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import os, resource, sys, time
sys.path.insert(0, sys.argv[1])
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
from velmora._ext import model, tools
from tests.reports.record import make_record

case, out = sys.argv[2], sys.argv[3]
record = make_record(labels=("ret-60",), symbols=("BTCUSDT", "ETHUSDT", "SOLUSDT"), counts=(0,), signal_idxs=(0,),
                     n_in=3000, n_out=1000)
ev = model.ModelEvaluator(out, "run")
ev.make_results_dirs(record)
sizes = [(24, 12), (24, 12)] + [(24, 72)] * 4  # metric, importance, overall and three symbol pages
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if case == "plots":
    ev.save_plots(record)
else:
    for i, size in enumerate(sizes):
        fig = plt.figure(figsize=size)
        try:
            tools.save_data(fig, "", "figure", f"{out}/blank_{i}.png")
        finally:
            plt.close(fig)
elapsed = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(f"{elapsed:.3f} {peak / 1024:.1f}")
"""


def run(case):
    with tempfile.TemporaryDirectory() as out:
        res = subprocess.run([sys.executable, "-c", CHILD, ROOT, case, out], capture_output=True, text=True,
                             check=True)
        return [float(v) for v in res.stdout.split()[-2:]]


def main():
    rows = [("blank pages (same sizes, 300 dpi)", *run("blank")), ("full plot set, 3 symbols", *run("plots"))]
    print(f"{'case':36s} {'time s':>8s} {'peak MiB':>9s}")
    for name, t, m in rows:
        print(f"{name:36s} {t:8.2f} {m:9.1f}")
    print(f"{'ratio plots / blank':36s} {rows[1][1] / rows[0][1]:8.2f} {rows[1][2] / max(rows[0][2], 1e-9):9.2f}")
    page = 24 * 300 * 72 * 300 * 4 / 2**20
    print(f"one page's pixels (24x72 in, 300 dpi): {page:.1f} MiB; plot set peak / page: {rows[1][2] / page:.2f}")


if __name__ == "__main__":
    main()
