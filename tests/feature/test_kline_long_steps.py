"""kline_engulfing with a kline_step of more than a day's bars: the feature entry computes every step whose
look-back the loaded days hold, as the family's rule gives it; a step reaching before every loaded row is
missing; the engine form builds expressions for at most a leap year's bars."""
import pandas as pd
import pytest

from velmora._ext import data, feature

from tests.fixtures.market_data import generate_market_data

from . import oracle_volume as oracle
from .entry_day import ALL

SWAP = "Binance_LinearSwap"
SYMBOLS = ["BTCUSDT", "ETHUSDT"]
DATE = "20240103"
START = pd.Timestamp(DATE).value + 10 * 10**9
HOURLY = 360


@pytest.fixture(scope="module")
def three_days(tmp_path_factory):
    """A day read with two look-back days and no look-ahead day, one feed."""
    folder = tmp_path_factory.mktemp("kline_days")
    generate_market_data(folder, ["20240101", "20240102", DATE], SYMBOLS, seed=11, markets=("LinearSwap",))
    params = {"data_dir": str(folder), "look_back_days": 2, "look_ahead_days": 0, "static_symbols": SYMBOLS,
              "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
              "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": DATE}
    fm, issues = data.read_data_to_features_map(params)
    assert issues == {} and fm["price"].index[0] == START - 2 * 86400 * 10**9
    return fm


def keys(kline_step, signal_step):
    return [f"kline_engulfing|{name}|{HOURLY}-{kline_step}-{signal_step}-Bi_Sw"
            for name in ("oc_imbalance", "hl_imbalance")]


def run_entry(fm, kline_step, signal_step):
    plan = {"kline_engulfing": [[HOURLY, kline_step, signal_step, SWAP]]}
    params = {"features": plan, "selector": ALL, "is_validating": False, "date": DATE}
    out, _, vorn_plan, issues = feature.add_features(dict(fm), {}, params)
    return out, vorn_plan, issues


@pytest.mark.parametrize("kline_step, signal_step", [(25, 24), (48, 1)])  # each needs exactly two days
def test_a_step_longer_than_a_day_computes_the_rule_on_two_look_back_days(three_days, vorn_engine, kline_step,
                                                                         signal_step):
    out, vorn_plan, issues = run_entry(three_days, kline_step, signal_step)
    assert issues == {} and vorn_plan is not None  # the look-back fits; the engine form is built too
    want = oracle.add_merged(dict(three_days), SWAP, HOURLY)
    oracle.kline_engulfing(want, HOURLY, kline_step, signal_step, SWAP)
    for key in keys(kline_step, signal_step):
        got, expected = out[key], want[key].loc[START:]
        assert got.index.equals(expected.index) and got.columns.equals(expected.columns)
        pd.testing.assert_frame_equal(got, expected, check_exact=True, check_names=False)
        assert got.iloc[0].notna().all()  # the day's first row has its whole look-back


@pytest.mark.parametrize("kline_step", [73, 10**12])  # 72 hourly bars are loaded
def test_a_step_beyond_every_loaded_row_is_missing_and_recorded(three_days, kline_step):
    out, _, issues = run_entry(three_days, kline_step, 1)
    days = -(-3600 * kline_step // 86400)
    assert issues == {"all_symbols": [[(1, 0, i), f"DataInsufficientWarning: Feature {key} requires "
                                                  f"look_back_days >= {days}"]
                                      for i, key in enumerate(keys(kline_step, 1))]}
    for key in keys(kline_step, 1):
        assert len(out[key]) == 8640 and out[key].isna().all().all()


@pytest.mark.parametrize("merge_step, most", [(HOURLY, 8784), (8640, 366), (6, 8784), (1, 8784)])
def test_the_engine_form_builds_at_most_a_leap_years_bars_of_passes(vorn_engine, merge_step, most):
    """At most a leap year's bars, and never more passes than a leap year's hourly bars."""
    engine = feature.VORNFeatureCalculator()
    with pytest.raises(ValueError) as info:
        engine.add_kline_engulfing_exprs({}, merge_step, most + 1, 1, SWAP)
    assert str(info.value) == (f"only support kline_step of at most the merged bars of 366 days and at most 8784 "
                               f"in engine expressions ({most} at merge_step {merge_step}), got {most + 1}")
    exprs = engine.add_kline_engulfing_exprs({}, merge_step, most, 1, SWAP)  # the bound itself is built
    assert list(exprs) == [f"kline_engulfing|{name}|{merge_step}-{most}-1-Bi_Sw"
                           for name in ("oc_imbalance", "hl_imbalance")]
