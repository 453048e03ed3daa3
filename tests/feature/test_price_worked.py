"""Worked numbers and edge cases of the price and bar families on hand-made maps."""
import math

import numpy as np
import pandas as pd
import pytest

from . import oracle_price as oracle
from velmora import _ext

SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
DAY = pd.Timestamp("2024-03-01").value  # rows start at DAY + 10 s, the first row of a bar


def calc():
    return _ext.feature.PYFeatureCalculator()


def hand_map(merge_step=1, em=SWAP, price=None, **raw):
    """One symbol; `raw` gives the 10-second values of bar columns, merged to
    `merge_step` the way the feature core does it."""
    n = len(next(iter(raw.values())))
    index = pd.Index(DAY + (np.arange(n, dtype=np.int64) + 1) * 10**10, name="ts")
    columns = pd.Index(["A"], name="symbol")
    fm = {}
    for name, values in raw.items():
        table = pd.DataFrame(np.asarray(values, dtype=float)[:, None], index=index, columns=columns)
        if merge_step == 1:
            fm[f"{em}.{name}_10s"], fm[f"{em}.c{name}_10s"] = table, table.copy()
        else:
            agg = oracle.AGG.get(name, "sum")
            fm[f"{em}.{name}_{10 * merge_step}s"], fm[f"{em}.c{name}_{10 * merge_step}s"] = oracle.merge_bars(
                table, agg, merge_step)
    if price is not None:
        fm[em + ".price"] = pd.DataFrame(np.asarray(price, dtype=float)[:, None], index=index, columns=columns)
    return fm


def col(fm, key):
    return fm[key]["A"].to_numpy()


def test_macd_two_rows():
    fm = calc().add_macd_features(hand_map(price=[100, 104], mclose=[100, 104]), 1, 1, 3, 1, SWAP)
    assert col(fm, "macd|macd0|1-1-3-1-Bi_Sw")[1] == pytest.approx(1 / 104, rel=1e-15)
    assert col(fm, "macd|macd1|1-1-3-1-Bi_Sw")[1] == pytest.approx(0.5 / 104, rel=1e-15)
    assert col(fm, "macd|macd2|1-1-3-1-Bi_Sw")[1] == pytest.approx(0.5 / 104, rel=1e-15)


def test_macd_equal_fast_and_slow_give_zero_and_nan_before_first_close():
    closes = [np.nan, np.nan, 100, 101, 99, 103, 102, 104]
    fm = calc().add_macd_features(hand_map(2, price=[100] * 8, mclose=closes), 2, 3, 3, 2, SWAP)
    for name in ("macd0", "macd1", "macd2"):
        values = col(fm, f"macd|{name}|2-3-3-2-Bi_Sw")
        assert np.isnan(values[:2]).all()
        assert (values[3:] == 0).all()


@pytest.mark.parametrize("returns, rsi0, rsi1", [
    ([0.01, -0.02, 0.03, 0.0], 2 / 3, 0.5),
    ([0.01, 0.02, 0.01, 0.03], 1.0, 1.0),     # no down bar
    ([0.0, 0.0, 0.0, 0.0], np.nan, np.nan),   # the mid never moves
])
def test_rsi_worked_windows(returns, rsi0, rsi1):
    fm = hand_map(mopen=[1.0] * 4, mclose=np.exp(returns))
    calc().add_rsi_features(fm, 1, 4, SWAP)
    np.testing.assert_allclose(col(fm, "rsi|rsi0|1-4-Bi_Sw")[3], rsi0, rtol=1e-7)
    np.testing.assert_allclose(col(fm, "rsi|rsi1|1-4-Bi_Sw")[3], rsi1, rtol=1e-7)


def test_price_move_range_worked_row():
    fm = hand_map(price=[100, 101, 102, 104], mhigh=[15, 11, 12, 13], mlow=[10] * 4)
    calc().add_price_move_range_features(fm, 1, 30, SWAP)
    range0, range1 = col(fm, "price_move_range|range0|1-30-Bi_Sw"), col(fm, "price_move_range|range1|1-30-Bi_Sw")
    assert range0[3] == pytest.approx(2 / 104, rel=1e-15)
    assert range1[3] == pytest.approx(2 / 3, rel=1e-15)
    assert np.isnan(range1[:3]).all() and not np.isnan(range0[2])


def test_price_trend_constant_close():
    fm = calc().add_price_trend_features(hand_map(mclose=[100.0] * 6), 1, 30, SWAP)
    assert (col(fm, "price_trend|slope|1-30-Bi_Sw")[4:] == 0).all()  # mean, then a full window of it
    assert (col(fm, "price_trend|prediction|1-30-Bi_Sw")[4:] == 1).all()
    assert np.isnan(col(fm, "price_trend|r2|1-30-Bi_Sw")).all()


def test_price_trend_does_not_depend_on_the_first_row():
    full = oracle.random_features_map(days=1, merge_steps=(6,), nan_share=0.0, seed=3)
    later = {k: v.iloc[600:] for k, v in full.items()}
    calc().add_price_trend_features(full, 6, 600, SWAP)
    calc().add_price_trend_features(later, 6, 600, SWAP)
    for name in ("slope", "r2", "prediction"):
        key = f"price_trend|{name}|6-600-Bi_Sw"
        a, b = full[key].iloc[1200:], later[key].iloc[600:]
        np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), rtol=1e-6, atol=1e-9)


def test_price_volume_corr_without_trades_is_nan():
    fm = hand_map(mclose=[100, 101, 103, 102, 104], bpq=[0.0] * 5, spq=[0.0] * 5)
    calc().add_price_volume_corr_features(fm, 1, 30, SWAP)
    assert np.isnan(col(fm, "price_volume_corr|corr0|1-30-Bi_Sw")).all()
    assert np.isnan(col(fm, "price_volume_corr|corr1|1-30-Bi_Sw")).all()


def ohlcv_map(em, bq):
    n = len(bq)
    return hand_map(em=em, price=[100.0] * n, open=[100.0] * n, high=[101.0] * n, low=[99.0] * n, bq=bq,
                    sq=[1.0] * n, bpq=[100.0 * q + 101 for q in bq], spq=[101.0] * n)


def test_ohlcv_without_reference_reads_no_reference_key():
    fm = ohlcv_map(SWAP, [1.0, 2.0, 3.0, 1.0])
    calc().add_ohlcv_features(fm, 1, 20, SWAP)
    assert [k for k in fm if "|" in k] == [f"ohlcv|{n}|1-20-Bi_Sw" for n in ("open", "high", "low", "vwap")]
    assert col(fm, "ohlcv|high|1-20-Bi_Sw")[1] == pytest.approx(math.log(1.01))
    # window (2 + 1, 3 + 1) notional (301 + 101, 401 + 101): vwap 904 / 7
    assert col(fm, "ohlcv|vwap|1-20-Bi_Sw")[2] == pytest.approx(math.log(904 / 7 / 100))


def test_ohlcv_same_market_as_reference_and_empty_windows():
    fm = ohlcv_map(SWAP, [1.0, 2.0, 3.0, 1.0])
    calc().add_ohlcv_features(fm, 1, 20, SWAP, SWAP)
    assert (col(fm, "ohlcv|vwap_diff|1-20-Bi_Sw-Bi_Sw")[1:] == 0).all()
    quiet = hand_map(price=[100.0] * 3, open=[100.0] * 3, high=[100.0] * 3, low=[100.0] * 3, bq=[0.0] * 3,
                     sq=[0.0] * 3, bpq=[0.0] * 3, spq=[0.0] * 3)
    calc().add_ohlcv_features(quiet, 1, 20, SWAP)
    assert np.isnan(col(quiet, "ohlcv|vwap|1-20-Bi_Sw")).all()


def test_high_low_quantile_open_bar_weights():
    # bars of four rows with highs 1, 2, 3, then 10 on the first row of the open bar
    highs = [1.0] * 4 + [2.0] * 4 + [3.0] * 4 + [10.0]
    fm = hand_map(4, price=[1.0] * 13, high=highs, low=highs)
    calc().add_high_low_quantile_features(fm, 4, 120, [0.5], SWAP)
    assert col(fm, "high_low_quantile|high_0.5|4-120-Bi_Sw")[12] == pytest.approx(math.log(2.125), rel=1e-14)
    assert col(fm, "high_low_quantile|low_0.5|4-120-Bi_Sw")[11] == pytest.approx(math.log(2.0), rel=1e-14)


def test_high_low_quantile_level_texts():
    fm = hand_map(price=[1.0] * 3, high=[1.0] * 3, low=[1.0] * 3)
    calc().add_high_low_quantile_features(fm, 1, 20, [0.9, 0.99, 0.975, 0.7, 0.5, 0.1, 0.9], SWAP)
    assert [k.split("|")[1] for k in fm if "|" in k] == [
        "high_0.9", "low_0.1", "high_0.99", "low_0.01", "high_0.975", "low_0.025", "high_0.7", "low_0.3",
        "high_0.5", "low_0.5", "high_0.1", "low_0.9"]


def test_high_low_quantile_empty_levels_still_read_inputs():
    fm = hand_map(price=[1.0] * 3, high=[1.0] * 3, low=[1.0] * 3)
    assert calc().add_high_low_quantile_features(fm, 1, 20, [], SWAP) is fm
    assert not [k for k in fm if "|" in k]
    del fm[SWAP + ".chigh_10s"]
    with pytest.raises(KeyError):
        calc().add_high_low_quantile_features(fm, 1, 20, [], SWAP)


def test_volatility_unchanged_closes():
    fm = hand_map(price=[100.0] * 5, high=[101.0] * 5, low=[98.0] * 5, close=[100.0] * 5)
    calc().add_volatility_features(fm, 1, 30, SWAP)
    assert np.isnan(col(fm, "volatility|ret_std|1-30-Bi_Sw")[:3]).all()  # first row has no return
    assert (col(fm, "volatility|ret_std|1-30-Bi_Sw")[3:] == 0).all()
    np.testing.assert_allclose(col(fm, "volatility|std_norm_high|1-30-Bi_Sw")[2:], 0.1, rtol=1e-14)
    np.testing.assert_allclose(col(fm, "volatility|std_norm_low|1-30-Bi_Sw")[2:], -0.2, rtol=1e-14)


def test_high_low_time_ages():
    fm = hand_map(high=[1, 2, 3, 2.5, 3, 1], low=[1, 0.5, 0.4, 0.6, 0.7, 0.8])
    calc().add_high_low_time_features(fm, 1, 30, SWAP)
    high0 = col(fm, "high_low_time|high_time0|1-30-Bi_Sw")
    low0 = col(fm, "high_low_time|low_time0|1-30-Bi_Sw")
    diff = col(fm, "high_low_time|high_low_time_diff|1-30-Bi_Sw")
    assert np.isnan(high0[:2]).all()
    # new high and new low on row 2; an equal high on row 4 is not new
    assert high0[2] == 0 and low0[2] == 0 and diff[2] == 0
    assert high0[3] == pytest.approx(1 / 3) and high0[4] == pytest.approx(2 / 3)
    assert diff[3] == pytest.approx(math.exp(-1 / 3) - math.exp(-1 / 3))
    assert low0[4] == pytest.approx(2 / 3) and low0[5] == pytest.approx(2 / 3)  # low of row 3
    high1 = col(fm, "high_low_time|high_time1|1-30-Bi_Sw")
    assert high1[4] == pytest.approx((2 / 3) / np.mean([0, 1 / 3, 2 / 3]))


def test_high_low_time_after_a_missing_bar_keeps_the_closing_row_time():
    # bars of two rows: bar 0 holds the window's high 30, bars 1..9 rise from 11
    # to 19 and bar 10 is missing, so at its close the high drops to bar 9's 19;
    # in the next bar a lower high changes nothing and the age keeps counting
    bar_highs = [30] + list(range(11, 20)) + [np.nan]
    highs = [h for h in bar_highs for _ in range(2)] + [5.0]
    fm = hand_map(2, high=highs, low=[1.0] * len(highs))
    calc().add_high_low_time_features(fm, 2, 200, SWAP)
    high0 = col(fm, "high_low_time|high_time0|2-200-Bi_Sw")
    assert high0[19] == pytest.approx(180 / 200)  # bar 9 closes, the 30 of row 1 still inside
    assert high0[21] == pytest.approx(20 / 200)  # bar 10 closes: 19 of bar 9, two rows back
    assert high0[22] == pytest.approx(30 / 200)


@pytest.mark.parametrize("q", [0.0, 0.1, 0.5, 0.95, 1.0])
def test_oracle_quantile_kernel_forms_agree(q):
    rng = np.random.default_rng(5)
    dfv = rng.normal(size=(200, 3))
    dfv[rng.random(dfv.shape) < 0.2] = np.nan
    cdfv = rng.normal(size=(200, 3))
    cdfv[rng.random(cdfv.shape) < 0.1] = np.nan
    for m, w, sidx in ((4, 5, 1), (6, 3, 0), (3, 1, 2)):
        want = oracle.rolling_weighted_quantile(dfv, cdfv, m, w, q, oracle.min_periods(w), sidx)
        got = oracle.rolling_weighted_quantile_np(dfv, cdfv, m, w, q, oracle.min_periods(w), sidx)
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("merge_step, signal_time", [(4, 200), (6, 120), (1, 50)])
def test_high_low_quantile_levels_equal_the_rolling_quantile_with_ties(merge_step, signal_time):
    # few distinct values, so windows hold equal values and the open bar ties them
    rng = np.random.default_rng(merge_step)
    n = 600
    highs = rng.integers(0, 5, n).astype(float) + 10
    highs[rng.random(n) < 0.15] = np.nan
    lows = highs - rng.integers(0, 3, n)
    fm = hand_map(merge_step, price=[1.0] * n, high=highs, low=lows)
    levels = [0.3, 0.5, 0.9, 0.95]
    calc().add_high_low_quantile_features(fm, merge_step, signal_time, levels, SWAP)
    window = signal_time // (10 * merge_step)
    n_key = f"{10 * merge_step}s"
    for q in levels:
        q_low = round(1 - q, len(str(q)) - 2)
        for side, level in (("high", q), ("low", q_low)):
            rs = _ext.feature.RollingStatisticsCalculator("quantile", merge_step, window, True, q=level)
            want = np.log(rs.calculate(fm[f"{SWAP}.{side}_{n_key}"], fm[f"{SWAP}.c{side}_{n_key}"])["A"].to_numpy())
            got = col(fm, f"high_low_quantile|{side}_{q if side == 'high' else q_low}|{merge_step}-{signal_time}-Bi_Sw")
            np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)
