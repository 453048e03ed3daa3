import os

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_hex

from velmora._ext import model

from .record import make_record

TAB10 = [to_hex(c) for c in plt.get_cmap("tab10").colors]


@pytest.fixture
def ev(tmp_path):
    os.makedirs(tmp_path / "run" / "results" / "ret-60" / "overall" / "plots")
    return model.ModelEvaluator("unused", "unused")


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def line_colors(ax):
    return [to_hex(l.get_color()) for l in ax.get_lines()]


@pytest.mark.parametrize("metrics,counts", [(["l2"], [3, 0]), (["l2", "l1"], [2]), (["l2", "l1", "huber"], [])])
def test_metric_over_iterations(ev, tmp_path, capsys, figures, metrics, counts):
    train = pd.DataFrame({m: np.arange(5.0) + i for i, m in enumerate(metrics)})
    test = train * 2
    ev.plot_metric_over_iterations(train, test, str(tmp_path), "run", "ret-60", counts)
    assert capsys.readouterr().out == "save ret-60 metric over iterations\n"
    fig = figures[-1]
    assert fig._suptitle.get_text() == "run ret-60: metric over iterations"
    assert tuple(fig.get_size_inches()) == (24, 12)
    axes = fig.axes
    assert len(axes) == (1 if len(metrics) == 1 else 2)
    for i, ax in enumerate(axes):
        lines = ax.get_lines()
        assert [l.get_label() for l in lines[:2]] == [f"train {metrics[i]}", f"test {metrics[i]}"]
        assert line_colors(ax)[:2] == TAB10[2 * i:2 * i + 2]
        assert list(lines[0].get_xdata()) == [1, 2, 3, 4, 5]
        assert ax.get_ylabel() == metrics[i].upper() and ax.get_xlabel() == "iteration"
        assert legend_texts(ax) == [f"train {metrics[i]}", f"test {metrics[i]}"]
        assert ax.get_legend()._loc == (3 if i == 0 else 4)  # lower left, lower right
    markers = axes[-1].get_lines()[2:]
    assert [l.get_xdata()[0] for l in markers] == counts
    assert all(l.get_linestyle() == "--" and to_hex(l.get_color()) == TAB10[4] for l in markers)
    assert os.path.exists(tmp_path / "run/results/ret-60/overall/plots/metric_over_iterations.png")


def test_metric_without_test_rows_or_metrics(ev, tmp_path, figures):
    train = pd.DataFrame({"l2": [1.0, 0.5]})
    ev.plot_metric_over_iterations(train, pd.DataFrame({"l2": []}), str(tmp_path), "run", "ret-60", [1])
    assert [l.get_label() for l in figures[-1].axes[0].get_lines()] == ["train l2", "_child1"]
    ev.plot_metric_over_iterations(pd.DataFrame(), pd.DataFrame(), str(tmp_path), "run", "ret-60", [1, 2])
    assert [ax.get_lines() for ax in figures[-1].axes] == [[]]


def test_failed_plot_is_closed(ev, tmp_path, figures):
    with pytest.raises(KeyError):
        ev.plot_metric_over_iterations(pd.DataFrame({"l2": [1.0]}), pd.DataFrame({"l1": [1.0]}), str(tmp_path),
                                       "run", "ret-60", [])
    with pytest.raises(FileNotFoundError):
        ev.plot_feature_importance(pd.DataFrame({"gain": [1.0], "split": [1]}, index=["f"]), str(tmp_path / "x"),
                                   "run", "ret-60", 0)
    assert len(figures) == 2
    assert "get_renderer" not in vars(figures[1].canvas)  # the failed save left the canvas as it was


def test_feature_importance(ev, tmp_path, capsys, figures):
    df = pd.DataFrame({"gain": [9.0, 4.0, 1.0], "split": [2, 7, 3]}, index=["f_c", "f_a", "f_b"])
    ev.plot_feature_importance(df, str(tmp_path), "run", "ret-60", 0)
    assert capsys.readouterr().out == "save ret-60 ni0 feature importance\n"
    fig = figures[-1]
    assert fig._suptitle.get_text() == "run ret-60 ni0: feature importance"
    for i, (ax, col) in enumerate(zip(fig.axes, ["gain", "split"])):
        bars = ax.patches
        assert [b.get_height() for b in bars] == list(df[col])
        assert [round(b.get_x(), 6) for b in bars] == [round(j - 0.35 + 0.35 * i, 6) for j in range(3)]
        assert {to_hex(b.get_facecolor()) for b in bars} == {TAB10[i]}
        assert [t.get_text() for t in ax.get_xticklabels()] == ["f_c", "f_a", "f_b"]
        assert ax.get_ylabel() == col.upper() and legend_texts(ax) == [col]
    assert os.path.exists(tmp_path / "run/results/ret-60/overall/plots/feature_importance_ni0.png")
