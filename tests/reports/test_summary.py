import json
import os
import subprocess
import sys

import matplotlib.image as mpimg
import numpy as np
import pytest

from tests.limits import HANG
from velmora._ext import model

from .record import make_record, stats


def test_whole_tree_files_lines_and_pngs(tmp_path, capsys, figures):
    os.makedirs(tmp_path / "run" / "results" / "meta")
    record = make_record(labels=("ret-60",), symbols=("B", "A"), counts=(2, 0), signal_idxs=(0, 1), n_out=0)
    assert model.summarize_and_save_results(str(tmp_path), "run", record) is None
    out = capsys.readouterr().out.splitlines()
    pages = []
    for k in (2, 0):
        pages.append(f"save ret-60 ni{k} feature importance")
        for s in (0, 1):
            pages += [f"save ret-60 ni{k} s{s} {key} model performance" for key in ("overall", "B", "A")]
    models = [f"save ret-60 {key}{ni} model" for key in ("overall", "B", "A") for ni in ("", " ni2", " ni0")]
    assert out == ["save full features stats", "save X scaler stats", "save metric over iterations",
                   "save init score", "save feature importance", "save ret-60 raw model", "save ret-60 ni2 raw model",
                   "save ret-60 ni0 raw model", *models, "save ret-60 metric over iterations", *pages]
    base = tmp_path / "run" / "results"
    files = sorted(str(p.relative_to(base)) for p in base.rglob("*") if p.is_file())
    expected = ["meta/" + f for f in ("X_scaler_stats.json", "feature_importance.json", "full_features_stats.json",
                                      "init_score.json", "metric_over_iterations.json")]
    for key in ("overall", "B", "A"):
        expected += [f"ret-60/{key}/boosters/model{ni}.txt" for ni in ("", "_ni2", "_ni0")]
        expected += [f"ret-60/{key}/plots/model_performance_ni{k}_s{s}.png" for k in (2, 0) for s in (0, 1)]
    expected += [f"ret-60/overall/boosters/raw_model{ni}.txt" for ni in ("", "_ni2", "_ni0")]
    expected += ["ret-60/overall/plots/metric_over_iterations.png", "ret-60/overall/plots/feature_importance_ni2.png",
                 "ret-60/overall/plots/feature_importance_ni0.png"]
    assert files == sorted(expected)
    for f in files:
        if f.endswith(".png"):
            assert mpimg.imread(base / f).ndim == 3
    assert len(figures) == 1 + 2 * (1 + 2 * 3)


@pytest.mark.parametrize("sides", [("insample",), ("outsample",), ("insample", "outsample")])
def test_signal_missing_on_every_row_still_writes_every_plot(tmp_path, figures, sides):
    """A signal that is 0/0 on every row (mean_std neutralization of a model that never splits)."""
    os.makedirs(tmp_path / "run" / "results" / "meta")
    record = make_record(labels=("ret-60",), symbols=("B",), counts=(0,), signal_idxs=(0, 1))
    d = record["details"]["ret-60"]
    for side in sides:
        y_pred = d[side]["y_pred"]["ni0"]["s0"]
        d[side]["y_pred"]["ni0"]["s0"] = y_pred * np.nan
        for key in ("overall", "B"):
            d[side]["y_pred_stats"]["ni0"]["s0"][key] = {
                **stats(y_pred * np.nan), **{k: None for k in ("loss", "mse", "mae", "corr", "cos")}}
    model.summarize_and_save_results(str(tmp_path), "run", record)
    plots = tmp_path / "run" / "results" / "ret-60"
    pngs = sorted(str(p.relative_to(plots)) for p in plots.rglob("*.png"))
    assert pngs == sorted(["overall/plots/metric_over_iterations.png", "overall/plots/feature_importance_ni0.png"] +
                          [f"{key}/plots/model_performance_ni0_s{s}.png" for key in ("overall", "B") for s in (0, 1)])
    assert all(mpimg.imread(plots / p).ndim == 3 for p in pngs)
    page = figures[2]  # ni0 s0 overall
    assert page._suptitle.get_text() == "run ret-60 ni0 s0 overall: model performance"
    for column, side in enumerate(("insample", "outsample")):
        hist = page.axes[4 + 5 * column]
        labels = [t.get_text() for t in hist.get_legend().get_texts()]
        assert labels == [f"{side} y_true"] + ([] if side in sides else [f"{side} y_pred"])
        n = len(d[side]["y_true"])
        assert sum(p.get_height() for p in hist.patches[:50]) == n - 2 * int(0.01 * n)


THREADS = r'''
import json, os, sys, threading
sys.path.insert(0, sys.argv[1])
import matplotlib
matplotlib.use("Agg")
import matplotlib.figure
import matplotlib.pyplot as plt
from record import make_record
from velmora._ext import model

real_savefig, real_figure = matplotlib.figure.Figure.savefig, plt.figure
open_at_start = []

def savefig(self, path, **kw):
    kw["dpi"] = 8
    real_savefig(self, path, **kw)

def figure(*args, **kw):
    fig = real_figure(*args, **kw)
    open_at_start.append(len(plt.get_fignums()))
    return fig

matplotlib.figure.Figure.savefig = savefig
plt.figure = figure
sys.setswitchinterval(1e-5)
record = make_record(labels=("ret-60",), symbols=("B",), counts=(0,), n_in=60, n_out=20)
errors = []

def write(root):
    try:
        model.summarize_and_save_results(root, "run", record)
    except Exception as e:
        errors.append(repr(e))

roots = [os.path.join(sys.argv[2], str(i)) for i in range(2)]
for root in roots:
    os.makedirs(os.path.join(root, "run", "results", "meta"))
threads = [threading.Thread(target=write, args=(root,)) for root in roots]
for t in threads:
    t.start()
for t in threads:
    t.join()
files = [sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs) for root in roots]
print(json.dumps({"errors": errors, "files": files, "open_at_start": open_at_start}))
'''


def test_two_threads_write_reports_at_once(tmp_path):
    here = os.path.dirname(__file__)
    run = subprocess.run([sys.executable, "-c", THREADS, here, str(tmp_path)], capture_output=True, text=True,
                         timeout=HANG)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout.strip().splitlines()[-1])
    assert got["errors"] == []
    pngs = ["run/results/ret-60/overall/plots/metric_over_iterations.png",
            "run/results/ret-60/overall/plots/feature_importance_ni0.png",
            "run/results/ret-60/overall/plots/model_performance_ni0_s0.png",
            "run/results/ret-60/B/plots/model_performance_ni0_s0.png"]
    for files in got["files"]:
        assert set(pngs) <= set(files) and len(files) == len(got["files"][0])
    assert got["open_at_start"] == [1] * 8  # one figure at a time
