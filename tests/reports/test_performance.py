import os

import numpy as np
import pandas as pd
import pytest

from velmora._ext import model

from .record import make_record


def page_inputs(n_out):
    rec = make_record(labels=("ret-60",), symbols=("BTCUSDT",), counts=(3,), n_in=200, n_out=n_out)
    d = rec["details"]["ret-60"]

    def table(side):
        s = d[side]
        return pd.concat([s["y_true"], s["y_true_decay"], s["y_pred"]["ni3"]["s0"]], axis=1)

    def stats(side):
        s = d[side]
        t, p = s["y_true_stats"]["overall"], s["y_pred_stats"]["ni3"]["s0"]["overall"]
        cols = list(t) + [k for k in p if k not in t]
        return pd.DataFrame([t, p], index=["y_true", "y_pred"], columns=cols, dtype=float)

    return table("insample"), table("outsample"), stats("insample"), stats("outsample")


@pytest.fixture
def page(tmp_path, figures, capsys):
    def draw(n_out, symbol="overall", thresholds=None):
        os.makedirs(tmp_path / "run" / "results" / "ret-60" / symbol / "plots", exist_ok=True)
        ins, outs, ins_st, outs_st = page_inputs(n_out)
        for col, value in (thresholds or {}).items():
            ins_st.loc["y_pred", col] = value
        model.ModelEvaluator("x", "y").plot_model_performance(ins, outs, ins_st, outs_st, str(tmp_path), "run",
                                                             "ret-60", 3, 0, symbol)
        assert capsys.readouterr().out == f"save ret-60 ni3 s0 {symbol} model performance\n"
        assert os.path.exists(tmp_path / f"run/results/ret-60/{symbol}/plots/model_performance_ni3_s0.png")
        assert list(ins_st["median"]) == list(ins_st["50%"])
        return figures[-1], ins, ins_st
    return draw


def table_cells(ax):
    cells = ax.tables[0].get_celld()
    rows = 1 + max(r for r, _ in cells)
    cols = 1 + max(c for _, c in cells)
    return [[cells[r, c].get_text().get_text() for c in range(cols)] for r in range(rows)]


def test_full_page(page):
    fig, ins, st = page(60)
    assert fig._suptitle.get_text() == "run ret-60 ni3 s0 overall: model performance"
    assert tuple(fig.get_size_inches()) == (24, 72) and len(fig.axes) == 13
    summary = fig.axes[0]
    cells = table_cells(summary)
    assert cells[0] == ["dataset", "size", "min", "max", "mean", "median", "std", "skew", "kurt", "loss", "mse",
                        "mae", "corr", "cos"]
    assert cells[1][:3] == ["insample", "200", str(round(st.loc["y_pred", "min"], 4))]
    assert cells[2][0] == "outsample" and cells[2][1] == "60"
    titles = [ax.get_title() for ax in fig.axes[1:]]
    assert titles[:2] == ["label quantiles: insample vs outsample", "signal quantiles: insample vs outsample"]
    per_sample = ["scatter plot: y_true vs y_pred", "distribution: remove double sides 1% outliers",
                  "group mean: qcut by y_pred", "signal performance: tail cumsum over time",
                  "signal decay: tail mean over pred horizon"]
    assert titles[2:7] == per_sample and titles[7:12] == per_sample
    q = fig.axes[1]
    assert [t.get_text() for t in q.get_legend().get_texts()] == ["quantiles", "identity line"]
    assert [a.get_text() for a in q.texts] == ["min", "1%", "5%", "10%", "90%", "95%", "99%", "max"]
    hist = fig.axes[4]
    assert [t.get_text() for t in hist.get_legend().get_texts()] == ["insample y_true", "insample y_pred"]
    assert sum(p.get_height() for p in hist.patches[:50]) == 200 - 2 * 2
    tails = fig.axes[6]
    legends = [a for a in tails.artists if hasattr(a, "get_texts")]
    top = [t.get_text() for t in legends[0].get_texts()]
    assert [t.split(" (")[0] for t in top] == ["insample top 1%", "insample top 5%", "insample top 10%"]
    assert top[0] == "insample top 1%% (%r)" % round(float(st.loc["y_pred", "99%"]), 4)
    assert [t.get_text().split(" (")[0] for t in tails.get_legend().get_texts()] == \
        ["insample bottom 1%", "insample bottom 5%", "insample bottom 10%"]
    decay = fig.axes[7]
    assert list(decay.get_lines()[0].get_xdata()) == [0.5, 1.0, 2.0]
    top_rows = ins["y_pred"] > st.loc["y_pred", "99%"]
    np.testing.assert_allclose(decay.get_lines()[0].get_ydata(),
                               ins.loc[top_rows, ["y_true_decay-0.5", "y_true_decay-1.0", "y_true_decay-2.0"]].mean())


def test_page_without_outsample_rows(page):
    fig, _, _ = page(0, "BTCUSDT")
    assert fig._suptitle.get_text() == "run ret-60 ni3 s0 BTCUSDT: model performance"
    cells = table_cells(fig.axes[0])
    assert cells[2] == ["outsample", "0"] + [""] * 12
    for ax in fig.axes[1:3]:  # no out-of-sample quantiles: no points, no identity line
        assert [len(l.get_xdata()) for l in ax.get_lines()] == [0]
    out_panels = fig.axes[8:13]
    assert len(out_panels) == 5
    assert all(not ax.get_lines() and not ax.collections and list(ax.get_xticks()) == [] for ax in out_panels)


def tail_legends(ax):
    top = next(a for a in ax.artists if hasattr(a, "get_texts"))
    return [t.get_text() for t in top.get_texts()], [t.get_text() for t in ax.get_legend().get_texts()]


@pytest.mark.parametrize("thresholds,top,bottom", [
    ({"99%": 1.92494, "95%": 0.5, "90%": 2.0, "1%": -2.00004, "5%": -0.55556, "10%": -0.1},
     ["insample top 1% (1.9249)", "insample top 5% (0.5)", "insample top 10% (2.0)"],
     ["insample bottom 1% (-2.0)", "insample bottom 5% (-0.5556)", "insample bottom 10% (-0.1)"]),
    ({"99%": 123456.78916, "95%": 3e-05, "90%": np.nan, "1%": -1e-07, "5%": 1e-20, "10%": 7.0},
     ["insample top 1% (123456.7892)", "insample top 5% (0.0)", "insample top 10% (nan)"],
     ["insample bottom 1% (-0.0)", "insample bottom 5% (0.0)", "insample bottom 10% (7.0)"]),
])
def test_tail_labels_print_the_rounded_threshold(page, thresholds, top, bottom):
    fig, _, _ = page(60, thresholds=thresholds)
    for ax in fig.axes[6:8]:  # cumulative sums and decay carry the same labels
        assert tail_legends(ax) == (top, bottom)
