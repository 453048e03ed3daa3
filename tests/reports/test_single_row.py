"""A real model run where one evaluated symbol keeps a single out-of-sample
row: its page is drawn, with a one-point scatter and no group means."""

import pandas as pd
import pytest

from tests.model.run_table import DATES, SPLIT, make_params, make_table
from velmora._ext import model, tools

# the run's correlation score of a one-row sample is NaN, with numpy's warning
pytestmark = pytest.mark.filterwarnings("ignore:Degrees of freedom:RuntimeWarning")


@pytest.fixture(scope="module")
def record():
    df = make_table(rows_per_day=40)
    ts, symbol = df.index.get_level_values("ts"), df.index.get_level_values("symbol")
    late = (ts > pd.Timestamp(SPLIT).value) & (symbol == "SOLUSDT")
    labelled = df["ret-30"].notna().to_numpy()
    keep = (late & labelled).nonzero()[0][0]
    late[keep] = False
    saved = tools.Constants.DATES  # the run needs the table's dates; later tests get the registry back
    tools.set_constants({"DATES": DATES})
    try:
        return model.run_model("/unused", "m", False, df[~late].copy(), make_params(num_iterations=[0]))
    finally:
        tools.set_constants({"DATES": saved})


def test_symbol_with_one_outsample_row(record, tmp_path, figures, capsys):
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    outsample = record["details"]["ret-30"]["outsample"]
    assert (outsample["y_true"].index.get_level_values("symbol") == "SOLUSDT").sum() == 1
    assert record["basic"]["evaluated_symbols"] == ["BTCUSDT", "ETHUSDT", "SOLUSDT"]
    model.summarize_and_save_results(str(tmp_path), "m", record)
    assert "save ret-30 ni0 s0 SOLUSDT model performance" in capsys.readouterr().out.splitlines()
    assert (tmp_path / "m" / "results" / "ret-30" / "SOLUSDT" / "plots" / "model_performance_ni0_s0.png").is_file()
    page = next(f for f in figures if f._suptitle.get_text() == "m ret-30 ni0 s0 SOLUSDT: model performance")
    scatter, hist, groups, cumsum, decay = [ax for ax in page.axes if ax.get_subplotspec().colspan.start == 1][1:]
    assert [len(c.get_offsets()) for c in scatter.collections] == [1]
    assert len(hist.patches) == 100  # two histograms of the one value
    assert [len(line.get_xdata()) for line in groups.get_lines()] == [0]  # one value cuts into no group
    assert [len(line.get_xdata()) for line in cumsum.get_lines()] == [0] * 6  # no row beyond a threshold
    assert len(decay.get_lines()) == 6
