"""What a build says about the rows it did not give: a repeated date refused before any day runs, the step that
left a build without rows (data, features, labels or the sampler), and the static symbols that gave no row with
the step that dropped them. The tables stay as the days give them."""
import functools
import glob
import io
import shutil
import warnings

import pandas as pd
import pytest
import zstandard

from examples.market_data import TRADE
from tests.fixtures.market_data import write_zst
from tests.label.oracle import default_params
from velmora._ext import parallel, tools

SWAP = "Binance_LinearSwap"
FEATURE_PARAMS = {"features": {"rsi": [[1, 14, SWAP]], "volatility": [[1, 600, SWAP]]},
                  "selector": {"method": "", "patterns": []}, "is_validating": False}
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 3, "is_move_shared": False, "trigger_mode": "any",
                  "min_time": 60, "min_move": 30}


def return_params(kind="time", **changes):
    params = default_params(kind, pred_horizons=[60, 300], decay_multipliers=[2], **changes)
    return {k: v for k, v in params.items() if k != "date"}


def data_params(data_dir, static=("BTCUSDT", "ETHUSDT")):
    return {"data_dir": str(data_dir), "look_back_days": 1, "look_ahead_days": 1, "static_symbols": list(static),
            "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
            "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}],
            "sources": ["primary"], "is_sources_combined": False, "mapping": "default"}


@pytest.fixture(scope="module")
def tree(market):
    return market


def trading_in_half_its_rows(tree, symbol):
    """The symbol's trade columns blank on every other row: the bar in progress has had no trade there."""
    for path in glob.glob(f"{tree}/primary/**/*_{symbol}_*.csv.zst", recursive=True):
        with open(path, "rb") as f:
            table = pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().decompressobj().decompress(f.read())))
        trade = [c for c in table.columns if c.split(".")[-1].rsplit("_", 1)[0] in TRADE]
        table.loc[table.index % 2 == 1, trade] = None
        write_zst(path, table.to_csv(index=False).encode())


def build(dates, dparams, rparams=None, sparams=SAMPLER_PARAMS, features=None):
    tools.Constants.set({"DATES": list(dates)})
    fparams = dict(FEATURE_PARAMS, features=features) if features else FEATURE_PARAMS
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, {"DATES": list(dates)}), parallel.prepare_daily_full_features_df,
            dparams, fparams, rparams or return_params(), sparams, 1)
    return result, [w for w in caught if w.category is RuntimeWarning]


def test_a_repeated_date_is_refused_before_any_day_runs(tree):
    tools.Constants.set({"DATES": ["20240102", "20240103", "20240102"]})
    with pytest.raises(ValueError) as info:
        parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, data_params(tree),
                                          FEATURE_PARAMS, return_params(), SAMPLER_PARAMS, 1)
    assert str(info.value) == ("only support DATES with each date once, got '20240102' twice (at positions 0 and 2):"
                               " each date is one day of the build and one step of the recency weights")


LABELS = "ret-60 and ret-300 missing on every row with every feature"


LONG = "volatility|{}|1-10000000-Bi_Sw"


@pytest.mark.parametrize("case, dates, changes, said", [
    # the labels emptied the run: the look-ahead day's missing files are not blamed
    ("range labels with horizon_limits [1, 1]", ["20240104", "20240105"],
     {"rparams": return_params("range", horizon_limits=[1, 1])},
     f"no label on 20240104 and 20240105 ({LABELS}; return_type 'range', horizon_limits [1, 1])"),
    ("no event", ["20240102"], {"sparams": dict(SAMPLER_PARAMS, min_time=10**9, min_move=10**9)},
     "the sampler kept none on 20240102 (trigger_mode 'any', min_time 1000000000, min_move 1000000000)"),
    ("a window longer than the loaded days", ["20240102"], {"features": {"volatility": [[1, 10**7, SWAP]]}},
     f"no feature row on 20240102 ({LONG.format('ret_std')}, {LONG.format('std_norm_high')} and "
     f"{LONG.format('std_norm_low')} missing on every row); the first data issues recorded (3 of 3):\n"
     f"  20240102 all_symbols: DataInsufficientWarning: Feature {LONG.format('ret_std')} requires look_back_days "
     f">= 116"),
    ("days without data", ["20240110"], {},
     "no data read on 20240110 (no price in the day); the first data issues recorded (3 of "),
], ids=lambda v: v if isinstance(v, str) and len(v) < 40 else "")
def test_a_build_without_rows_says_which_step_left_none(tree, case, dates, changes, said):
    (full, *_), caught = build(dates, data_params(tree, ("BTCUSDT",)), **changes)
    assert len(full) == 0 and list(full.index.names) == ["ts", "symbol"]
    [warning] = caught
    message = str(warning.message)
    assert warning.filename == __file__
    head = f"no date of the run gave a row ({len(dates)} date{'s' * (len(dates) > 1)}): "
    assert message.startswith(head + said), message
    if case != "days without data":
        assert "FileNotFoundError" not in message


def test_a_static_symbol_without_rows_is_named_with_its_step_and_the_table_is_unchanged(tree, tmp_path):
    dates = ["20240102", "20240103"]
    (full, *_), caught = build(dates, data_params(tree))
    assert caught == [] and set(full.index.get_level_values("symbol")) == {"BTCUSDT", "ETHUSDT"}

    damaged = tmp_path / "data"
    shutil.copytree(tree, damaged)
    trading_in_half_its_rows(damaged, "ETHUSDT")
    (thin, *_), caught = build(dates, data_params(damaged))
    [warning] = caught
    assert warning.filename == __file__
    assert str(warning.message) == (
        "a static symbol gave no row on any date of the run (2 dates); the table holds the other symbols:\n"
        "  'ETHUSDT': no feature row on 20240102 and 20240103 (volatility|ret_std|1-600-Bi_Sw, "
        "volatility|std_norm_high|1-600-Bi_Sw and volatility|std_norm_low|1-600-Bi_Sw missing on every row)")
    # BTCUSDT's rows are the ones of the build without the thin symbol
    pd.testing.assert_frame_equal(thin, full.xs("BTCUSDT", level="symbol", drop_level=False), check_exact=True)
