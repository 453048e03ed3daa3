"""Worked numbers of the quote, order-book, premium, fixed-start and funding
families on small hand-made tables."""
import math

import numpy as np
import pandas as pd
import pytest

from . import oracle as core
from velmora._ext import feature

EM = "Binance_LinearSwap"
NAN = np.nan
# row number 170000002 opens a 3-row bar (it is 1 modulo 3)
FIRST = 1_700_000_020


def table(values, first=FIRST):
    values = np.asarray(values, dtype=float)
    if values.ndim == 1:
        values = values[:, None]
    index = pd.Index(np.int64(first) * 10**9 + np.arange(len(values), dtype=np.int64) * 10**10, name="ts")
    return pd.DataFrame(values, index=index, columns=pd.Index(["AAA", "BBB"][:values.shape[1]], name="symbol"))


def bars(raw, merge_step=1, current=None, em=EM, agg="last"):
    """Keys of raw columns: {name: values}; with merge_step > 1 the merged
    bars (the open-bar table given by `current` when set)."""
    fm = {}
    for name, values in raw.items():
        t = table(values)
        if merge_step == 1:
            fm[f"{em}.{name}_10s"] = fm[f"{em}.c{name}_10s"] = t
        else:
            df, cdf = core.merge(t, agg, merge_step)
            fm[f"{em}.{name}_{10 * merge_step}s"] = df
            fm[f"{em}.c{name}_{10 * merge_step}s"] = table(current[name]) if current and name in current else cdf
    return fm


def calc():
    return feature.PYFeatureCalculator()


def col(fm, key):
    return fm[key]["AAA"].to_numpy()


# ---------------------------------------------------------------- quotes
def test_spread_forward_fills_open_bar_quotes():
    fm = bars({"bid_p": [NAN, 100, NAN, 99, 5], "ask_p": [NAN, 102, NAN, 99, -5]})
    calc().add_spread_features(fm, 1, 10, EM)
    s0 = col(fm, "spread|spread0|Bi_Sw")
    s1 = col(fm, "spread|spread1|1-10-Bi_Sw")
    # before the first quote nothing; a row without quote keeps the latest ones
    np.testing.assert_array_equal(s0[:4], [NAN, 2 / 101, 2 / 101, 0.0])
    assert math.isinf(s0[4])  # bid and ask summing to 0
    np.testing.assert_array_equal(s1[:4], [NAN, 2 / 101, NAN, 0.0])  # the bar spread is not filled
    np.testing.assert_array_equal(col(fm, "spread|spread2|1-10-Bi_Sw")[:4], [NAN, 0.0, NAN, 0.0])


def test_bbo_idq_rescales_open_bar_sums():
    # complete bars of 18 bid and 6 ask; the open bar's running sums 6, 12, 18
    # and 2, 4, 6 count as whole bars of 18 and 6 at every row
    n = 12
    fm = bars({"bid_idq": [6.0] * n, "ask_idq": [2.0] * n}, merge_step=3, agg="sum")
    calc().add_bbo_idq_features(fm, 3, 60, EM)
    imb = col(fm, "bbo_idq|imbalance|3-60-Bi_Sw")
    np.testing.assert_allclose(imb[5:], 0.5, rtol=1e-12)
    zero = bars({"bid_idq": [0.0] * 6, "ask_idq": [0.0] * 6})
    calc().add_bbo_idq_features(zero, 1, 20, EM)
    assert np.isnan(col(zero, "bbo_idq|imbalance|1-20-Bi_Sw")).all()


def test_bbo_count_directions():
    fm = bars({"mclose": [1, 2, 2, 1, NAN, 3], "mc": [1, 1, 1, 1, 1, 1]})
    calc().add_bbo_count_features(fm, 1, 10, EM)
    # first row: no earlier close; equal and missing closes count in neither side
    np.testing.assert_array_equal(col(fm, "bbo_count|imbalance|1-10-Bi_Sw"), [NAN, 1, NAN, -1, NAN, NAN])


def test_bbo_count_open_bar_against_last_close():
    # merge step 3: the open bar's running close against the last complete close
    close = [1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1]
    cur = {"mclose": [1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1]}
    fm = bars({"mclose": close}, merge_step=3, current=cur)
    fm.update(bars({"mc": [1.0] * 12}, merge_step=3, agg="sum"))
    calc().add_bbo_count_features(fm, 3, 30, EM)
    imb = col(fm, "bbo_count|imbalance|3-30-Bi_Sw")
    # rows 6, 7: the open bar rises over a flat last bar; rows 9, 10 it falls
    # below the risen bar, moving the one-bar mean from up towards down
    np.testing.assert_allclose(imb[6:], [1, 1, 1, 1 / 3, -1 / 3, -1], rtol=1e-12)
    assert np.isnan(imb[3:6]).all()  # flat bars and a flat open bar: 0 / 0


def test_bbo_move_ratios():
    fm = bars({"mclose": [1, 2, 2, 1, 1], "bbo_mid_move": [0.5, 0.5, 0.25, 0.0, 0.25]})
    calc().add_bbo_move_features(fm, 1, 10, EM)
    assert list(fm)[-2:] == ["bbo_move|net_ratio|1-10-Bi_Sw", "bbo_move|move|1-10-Bi_Sw"]
    ratio = col(fm, "bbo_move|net_ratio|1-10-Bi_Sw")
    # NaN before the first earlier close, 0 for an unchanged close, a zero move missing
    np.testing.assert_allclose(ratio, [NAN, math.log(2) / 0.5, 0.0, NAN, 0.0])
    np.testing.assert_array_equal(col(fm, "bbo_move|move|1-10-Bi_Sw"), [0.5, 0.5, 0.25, 0.0, 0.25])


# ------------------------------------------------------------ order book
def test_ob_volume_level_one_and_depth():
    fm = bars({"bid_p": [100, 100, 100], "bid_q": [0, 1, 3], "ask_p": [100, 100, 100], "ask_q": [2, 0, 1],
               "bid_l5_pq": [10, 30, 0], "ask_l5_pq": [30, 10, 5]})
    calc().add_ob_volume_features(fm, 1, 10, [1, 5], EM)
    assert [k for k in fm if "|" in k] == ["ob_volume|imbalance_l1|1-10-Bi_Sw", "ob_volume|imbalance_l5|1-10-Bi_Sw"]
    np.testing.assert_array_equal(col(fm, "ob_volume|imbalance_l1|1-10-Bi_Sw"), [-1, 1, 0.5])
    np.testing.assert_array_equal(col(fm, "ob_volume|imbalance_l5|1-10-Bi_Sw"), [-0.5, 0.5, -1])
    empty = {}
    assert calc().add_ob_volume_features(empty, 1, 10, [], EM) is empty and empty == {}


def test_ob_center_of_the_best_quotes():
    fm = bars({"bid_p": [100], "bid_q": [2], "ask_p": [102], "ask_q": [1]})
    fm[EM + ".price"] = table([101])
    calc().add_ob_center_features(fm, 1, 10, [1], EM)
    got = col(fm, "ob_center|center_l1|1-10-Bi_Sw")[0]
    assert got == pytest.approx(math.log(302 / 3 / 101), rel=1e-12)
    assert round(got, 4) == -0.0033


# -------------------------------------------------------------- premiums
def premium_map(price, ref, bar_price, bar_ref, ref_em="Binance_Spot"):
    fm = {EM + ".price": table(price), ref_em + ".price": table(ref)}
    fm.update(bars({"mclose": bar_price}))
    fm.update(bars({"mclose": bar_ref}, em=ref_em))
    return fm


def test_basis_premium():
    fm = premium_map([101, 100, 101], [100, 100, NAN], [101, 101, 101], [100, 100, 100])
    calc().add_basis_features(fm, 1, 20, EM, "Binance_Spot")
    b0 = col(fm, "basis|basis0|Bi_Sw-Bi_Sp")
    assert b0[0] == pytest.approx(0.01, abs=1e-15) and b0[1] == 0 and np.isnan(b0[2])
    b1 = col(fm, "basis|basis1|1-20-Bi_Sw-Bi_Sp")
    # a constant bar premium: its mean is the premium; output 2 vanishes
    assert b1[1] == b1[2] == pytest.approx(0.01, abs=1e-15)
    b2 = col(fm, "basis|basis2|1-20-Bi_Sw-Bi_Sp")
    assert b2[1] == pytest.approx(-0.01, abs=1e-15)
    assert np.isnan(b2[2])  # the reference level is missing at row 2


def test_index_premium_constant_window():
    fm = {EM + ".price": table([125.0] * 4), EM + ".index_price": table([100.0] * 4)}
    fm.update(bars({"mclose": [125.0] * 4, "index_price": [100.0] * 4}))
    calc().add_index_features(fm, 1, 20, EM)
    np.testing.assert_array_equal(col(fm, "index|basis1|1-20-Bi_Sw")[1:], 0.25)
    np.testing.assert_array_equal(col(fm, "index|basis2|1-20-Bi_Sw")[1:], 0.0)


# ------------------------------------------------------------ fixed start
def test_fixedstart_worked_numbers():
    raw = {"open": [101, 100, 100], "high": [101, 101, 101], "low": [99, 99, 99],
           "bpq": [30, 0, 30], "spq": [10, 20, 10]}
    fm = {}
    for name, v in raw.items():
        agg = {"open": "first", "high": "max", "low": "min"}.get(name, "sum")
        fm.update(bars({name: v}, merge_step=3, agg=agg))
    # the last bar: buy 30 and sell 10; the open bar so far: 0 and 20
    cur = {"cbpq": [0, 0, 0], "cspq": [20, 20, 20]}
    for name, v in cur.items():
        fm[f"{EM}.{name}_30s"] = table(v)
    fm[f"{EM}.bpq_30s"] = table([30, 30, 30])
    fm[f"{EM}.spq_30s"] = table([10, 10, 10])
    fm[EM + ".price"] = table([100, 100, 100])
    calc().add_fixedstart_features(fm, 3, EM)
    assert col(fm, "fixedstart|imbalance0|3-Bi_Sw")[0] == 0.5
    assert col(fm, "fixedstart|imbalance1|3-Bi_Sw")[0] == -1
    assert col(fm, "fixedstart|imbalance2|3-Bi_Sw")[0] == 0
    # the bar closing at row 2 is the open bar there: both forms agree
    for name in ("open", "high", "low"):
        assert col(fm, f"fixedstart|{name}1|3-Bi_Sw")[2] == col(fm, f"fixedstart|{name}0|3-Bi_Sw")[2]
    assert col(fm, "fixedstart|high0|3-Bi_Sw")[2] == pytest.approx(math.log(1.01), rel=1e-12)


def test_fixedstart_missing_price():
    raw = {n: [100.0, 101.0] for n in ("open", "high", "low", "bpq", "spq")}
    fm = bars(raw)
    fm[EM + ".price"] = table([NAN, 100.0])
    calc().add_fixedstart_features(fm, 1, EM)
    for name in ("open0", "open1", "high0", "high1", "low0", "low1"):
        assert np.isnan(col(fm, f"fixedstart|{name}|1-Bi_Sw")[0])
    assert col(fm, "fixedstart|imbalance0|1-Bi_Sw")[0] == 0


# ---------------------------------------------------------------- funding
def test_funding_time_periods():
    countdown = [0.5, 0.4, 2.5, 2.4, NAN, 3.0, 2.9, 3.5, 3.4, 0.8, 0.81]
    level = table(countdown)
    fm = {EM + ".funding_time": level}
    calc().add_funding_time_features(fm, EM)
    assert fm["funding_time|time0|Bi_Sw"] is level
    want = [NAN, NAN,            # before the first rise
            2.5 / 2, 2.4 / 2,    # 2.5 rounds half to even: 2
            NAN, 3.0 / 2, 2.9 / 2,  # the rise next to the gap is hidden
            3.5 / 4, 3.4 / 4,    # 3.5 rounds to 4
            0.8 / 4, 0.81 / 1]   # a small rise is a reset too
    np.testing.assert_array_equal(col(fm, "funding_time|time1|Bi_Sw"), want)


def test_funding_rate_constant_window():
    fm = {EM + ".funding_rate": table([2.0**-12] * 5)}
    fm.update(bars({"funding_rate": [2.0**-12] * 5}))
    calc().add_funding_rate_features(fm, 1, 30, EM)
    assert fm["funding_rate|rate0|Bi_Sw"] is fm[EM + ".funding_rate"]
    np.testing.assert_array_equal(col(fm, "funding_rate|rate2|1-30-Bi_Sw")[2:], 0.0)
