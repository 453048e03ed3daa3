"""Worked numbers of the trade-volume families on small hand-made bars."""
import numpy as np
import pandas as pd
import pytest

from . import oracle_volume as oracle
from velmora._ext import feature

EM = "Binance_LinearSwap"
# 1_699_999_810 s is the first row of a 60-second bar: the table's first bar
# is complete and, for merge step 6, its closing row is position 5.
OPENS_A_BAR = 1_699_999_810


def bar_map(merge_step=1, first_time=OPENS_A_BAR, em=EM, **columns):
    """One symbol, the given raw columns (row values; 1.0 where not given)."""
    rows = len(next(iter(columns.values())))
    index = pd.Index(np.int64(first_time) * 10**9 + np.arange(rows, dtype=np.int64) * 10**10, name="ts")
    cols = pd.Index(["AAA"], name="symbol")
    fm = {}
    for raw in oracle.RAW + ["price"]:
        values = np.asarray(columns.get(raw, np.ones(rows)), dtype=float)
        table = pd.DataFrame(values[:, None], index=index, columns=cols)
        if raw == "price":
            fm[f"{em}.price"] = table
        else:
            fm[f"{em}.{raw}_10s"] = table
            fm[f"{em}.c{raw}_10s"] = table
    if merge_step != 1:
        oracle.add_merged(fm, em, merge_step)
    return fm


def calc():
    return feature.PYFeatureCalculator()


def col(fm, key):
    return fm[key]["AAA"].to_numpy()


def test_volume_open_bar_scaling_on_first_row():
    # bars of 6 rows: buy turnover 1 per row, then 2 per row, then 5 on the
    # first row of the open bar; sell turnover 1 per row throughout
    bpq = [1.0] * 6 + [2.0] * 6 + [5.0, 1, 1, 1, 1, 1]
    fm = bar_map(6, bpq=bpq, spq=[1.0] * 18)
    calc().add_volume_features(fm, 6, 120, EM, EM)
    imb = col(fm, "volume|imbalance|6-120-Bi_Sw")
    # closing row of the second bar: means 9 and 6
    assert imb[11] == pytest.approx(3 / 15)
    # first row of the open bar: 5 scaled to 30 replaces 1/6 of the oldest bar
    # (6): buy mean (18 + (30 - 6) / 6) / 2 = 11, sell mean 6
    assert imb[12] == pytest.approx(5 / 17)
    assert np.isnan(imb[:11]).all()
    # the same market as reference: difference 0 and ratio 1 wherever defined
    diff = col(fm, "volume|imbalance_diff|6-120-Bi_Sw-Bi_Sw")
    ratio = col(fm, "volume|ref_trade_ratio|6-120-Bi_Sw-Bi_Sw")
    ok = ~np.isnan(imb)
    assert (diff[ok] == 0).all() and (ratio[ok] == 1).all()


def test_count_volume_open_bar_scaling_and_sides():
    # counts: buys 1 per row, sells 2 per row; the open bar's first row holds
    # 3 buys, scaled to 18
    bc = [1.0] * 12 + [3.0, 1, 1, 1, 1, 1]
    fm = bar_map(6, bc=bc, sc=[2.0] * 18, bpq=[10.0] * 18, spq=[20.0] * 18)
    calc().add_count_volume_features(fm, 6, 120, EM)
    imb0 = col(fm, "count_volume|imbalance0|6-120-Bi_Sw")
    imb1 = col(fm, "count_volume|imbalance1|6-120-Bi_Sw")
    assert imb0[11] == pytest.approx(-1 / 3) and imb1[11] == pytest.approx(0.0)
    # buys: (6 * 2 + (18 - 6) / 6) / 2 = 7, sells 12
    assert imb0[12] == pytest.approx((7 - 12) / 19)


@pytest.mark.parametrize("scale", [1.0, 2.0])
def test_count_volume_one_sided_and_equal_sizes(scale):
    # rows 0-1 only buys; rows 2-3 one buy of 10 against two sells of 10 each
    fm = bar_map(1, bc=np.array([2, 4, 1, 1]) * scale, sc=np.array([0, 0, 2, 2]) * scale,
                 bpq=[20, 40, 10, 10], spq=[0, 0, 20, 20])
    calc().add_count_volume_features(fm, 1, 20, EM)
    imb0 = col(fm, "count_volume|imbalance0|1-20-Bi_Sw")
    imb1 = col(fm, "count_volume|imbalance1|1-20-Bi_Sw")
    assert imb0[1] == 1 and np.isnan(imb1[1])
    assert imb0[3] == pytest.approx(-1 / 3) and imb1[3] == 0


def test_directional_volume_flat_and_missing_bars():
    # (open, close, turnover): up 10, flat 5, down 20, missing open 10, flat x3
    fm = bar_map(1, open=[1, 2, 3, np.nan, 2, 2, 2], close=[2, 2, 1, 2, 2, 2, 2],
                 bpq=[6, 3, 12, 5, 1, 1, 1], spq=[4, 2, 8, 5, 1, 1, 1])
    calc().add_directional_volume_features(fm, 1, 30, EM)
    imb = col(fm, "directional_volume|imbalance|1-30-Bi_Sw")
    assert np.isnan(imb[:2]).all()
    assert imb[2] == pytest.approx(-1 / 3)   # (10 - 20) / 30, the flat bar counted as 0
    assert imb[3] == -1                      # a bar without open adds 0 on both sides
    assert np.isnan(imb[6])                  # only flat bars: 0 / 0


def test_directional_volume_rising_open_bar():
    # the open bar (rows 6-11) rises from its first price: its turnover so far,
    # scaled to a whole bar, enters the rising side
    open_ = [10.0] * 6 + [10.0, 10, 10, 10, 10, 10]
    close = [9.0] * 6 + [11.0, 11, 11, 11, 11, 11]
    fm = bar_map(6, open=open_, close=close, bpq=[1.0] * 12, spq=[1.0] * 12)
    calc().add_directional_volume_features(fm, 6, 60, EM)
    imb = col(fm, "directional_volume|imbalance|6-60-Bi_Sw")
    assert imb[5] == -1
    # window of one bar; on the open bar's first row its turnover so far (2)
    # counts as a whole bar's 12 and replaces 1/6 of the last complete bar
    up = 0 + (12 - 0) * (1 / 6)
    down = 12 + (0 - 12) * (1 / 6)
    assert imb[6] == pytest.approx((up - down) / (up + down))


def test_price_hl_volume_ties_to_earlier_bar():
    # highs 5, 5, 4 (tie: the earlier bar counts), lows 3, 2, 1; turnovers
    # 10, 30, 20 with quantity 1 each, so the bar vwap is the turnover
    fm = bar_map(1, high=[5, 5, 4], low=[3, 2, 1], bq=[1, 1, 1], sq=[0, 0, 0],
                 bpq=[10, 30, 20], spq=[0, 0, 0])
    calc().add_price_hl_volume_features(fm, 1, 30, EM)
    assert col(fm, "price_hl_volume|imbalance0|1-30-Bi_Sw")[2] == pytest.approx((10 - 20) / 30)
    assert col(fm, "price_hl_volume|imbalance1|1-30-Bi_Sw")[2] == pytest.approx((30 - 10) / 40)


def test_price_hl_volume_open_bar_makes_new_high():
    # two complete bars, then an open bar whose running high rises above both
    high = [10.0] * 12 + [9, 9, 12, 12, 12, 12]
    low = [8.0] * 18
    bpq = [1.0] * 6 + [2.0] * 6 + [3.0] * 6
    fm = bar_map(6, high=high, low=low, bpq=bpq, spq=[0.0] * 18, bq=[1.0] * 18, sq=[0.0] * 18)
    calc().add_price_hl_volume_features(fm, 6, 120, EM)
    imb0 = col(fm, "price_hl_volume|imbalance0|6-120-Bi_Sw")
    # closing row: both extremes in the older bar (ties to the earlier bar)
    assert imb0[11] == 0
    # from the new high on: open bar turnover so far, scaled (3 * k / (k/6) = 18),
    # against the older bar's 6 at the lowest low
    assert imb0[13] == 0
    assert imb0[14] == pytest.approx((18 - 6) / (18 + 6))
    assert imb0[16] == pytest.approx((18 - 6) / (18 + 6))


def test_volume_spike_reads_the_spike_bar():
    # turnovers 50, 80, 60 then 80, 80, 60 (a tie: the earlier bar)
    pq = [50, 80, 60, 80, 80, 60]
    fm = bar_map(1, open=[1, 2, 3, 4, 5, 6], high=[11, 12, 13, 14, 15, 16], low=[.1, .2, .3, .4, .5, .6],
                 close=[21, 22, 23, 24, 25, 26], bpq=pq, spq=[0] * 6, bq=[1, 4, 1, 2, 3, 1], sq=[1, 1, 1, 2, 1, 1],
                 price=[7, 7, 7, 8, 8, 8])
    calc().add_volume_spike_ohlcv_features(fm, 1, 30, EM)

    def out(name):
        return col(fm, f"volume_spike_ohlcv|{name}|1-30-Bi_Sw")

    assert out("open")[2] == pytest.approx(np.log(2 / 7))
    assert out("high")[2] == pytest.approx(np.log(12 / 7))
    assert out("low")[2] == pytest.approx(np.log(.2 / 7))
    assert out("close")[2] == pytest.approx(np.log(22 / 7))
    assert out("vwap")[2] == pytest.approx(np.log(80 / 5 / 7))
    assert out("open")[5] == pytest.approx(np.log(4 / 8))
    assert out("vwap")[5] == pytest.approx(np.log(80 / 4 / 8))


def test_volume_spike_zero_turnover_window():
    fm = bar_map(1, bq=[0.0] * 4, sq=[0.0] * 4, bpq=[0.0] * 4, spq=[0.0] * 4)
    calc().add_volume_spike_ohlcv_features(fm, 1, 20, EM)
    assert np.isnan(col(fm, "volume_spike_ohlcv|vwap|1-20-Bi_Sw")[1:]).all()
    assert np.isfinite(col(fm, "volume_spike_ohlcv|open|1-20-Bi_Sw")[1:]).all()


# last complete bar (open 10, close 14) against (open 12, close 11, low 10.5,
# high 12.5) and (open 9, close 13, low 8.5, high 13.5), turnovers 5, 3, 2
# (oldest first): the middle bar is engulfed in both senses, unless a price
# only touches the newest bar's body
@pytest.mark.parametrize("middle,oc,hl", [
    ((12, 11, 10.5, 12.5), 3 / 10, 3 / 10),
    ((12, 10, 9.5, 12.5), 0.0, 0.0),    # close equal to the newest open: touching
    ((12, 11, 10.5, 14), 3 / 10, 0.0),  # high equal to the newest close: touching
])
def test_kline_engulfing_closing_row(middle, oc, hl):
    o, c, lo, h = middle
    fm = bar_map(1, open=[9, o, 10], close=[13, c, 14], low=[8.5, lo, 9.9], high=[13.5, h, 14.1],
                 bpq=[5, 3, 2], spq=[0, 0, 0])
    calc().add_kline_engulfing_features(fm, 1, 3, 1, EM)
    assert col(fm, "kline_engulfing|oc_imbalance|1-3-1-Bi_Sw")[2] == pytest.approx(oc)
    assert col(fm, "kline_engulfing|hl_imbalance|1-3-1-Bi_Sw")[2] == pytest.approx(hl)
    assert np.isnan(col(fm, "kline_engulfing|oc_imbalance|1-3-1-Bi_Sw")[:2]).all()


def test_kline_engulfing_falling_bar_and_open_bar():
    # merge step 2: bars (rows 0-1) open 10 close 11, (rows 2-3) open 12 close 9;
    # then the open bar's first row opens at 13 and trades down to 8
    fm = bar_map(2, first_time=OPENS_A_BAR, open=[10, 10, 12, 12, 13, 13], close=[10.5, 11, 10, 9, 8, 8],
                 low=[9.5, 9.5, 8.5, 8.5, 7, 7], high=[11.5, 11.5, 12.5, 12.5, 13, 13],
                 bpq=[1, 1, 2, 2, 3, 3], spq=[0] * 6)
    calc().add_kline_engulfing_features(fm, 2, 2, 1, EM)
    oc = col(fm, "kline_engulfing|oc_imbalance|2-2-1-Bi_Sw")
    hl = col(fm, "kline_engulfing|hl_imbalance|2-2-1-Bi_Sw")
    # closing row 3: the falling bar (12 -> 9) engulfs the bar (10 -> 11, low
    # 9.5, high 11.5) in both senses: its share 2 of the turnover 6
    assert oc[3] == pytest.approx(-2 / 6) and hl[3] == pytest.approx(-2 / 6)
    # open bar's first row: 13 -> 8 engulfs both complete bars; turnover of
    # the two-bar span (3 * 2 + (6 - 2) / 2) / 2 * 2 = 8, shares 4/8 and 2/8;
    # smoothed over one bar: 2/6 + (6/8 - 2/6) / 2
    assert oc[4] == pytest.approx(-(2 / 6 + (6 / 8 - 2 / 6) / 2))
    assert hl[4] == pytest.approx(oc[4])


def test_volume_without_turnover():
    # no turnover on the trade market: imbalance 0/0, reference ratio x/0
    fm = bar_map(1, bpq=[0.0] * 4, spq=[0.0] * 4)
    ref = bar_map(1, em="Bybit_LinearSwap", bpq=[1.0] * 4, spq=[3.0] * 4)
    fm.update(ref)
    calc().add_volume_features(fm, 1, 20, EM, "Bybit_LinearSwap")
    assert np.isnan(col(fm, "volume|imbalance|1-20-Bi_Sw")).all()
    assert col(fm, "volume|imbalance|1-20-By_Sw")[1:] == pytest.approx([-0.5] * 3)
    assert np.isinf(col(fm, "volume|ref_trade_ratio|1-20-Bi_Sw-By_Sw")[1:]).all()


def test_volume_spike_open_bar_takes_the_lead():
    # bars of 3 rows, window of one bar: the complete bar's turnover is 3; the
    # open bar's first row trades 5 (15 as a whole bar) and leads until it closes
    fm = bar_map(3, bpq=[1, 1, 1, 5, 0, 0], spq=[0] * 6, bq=[1, 1, 1, 2, 1, 1], sq=[0] * 6,
                 open=[1, 1, 1, 7, 8, 9], price=[1, 1, 1, 2, 4, 5])
    calc().add_volume_spike_ohlcv_features(fm, 3, 30, EM)
    vwap = col(fm, "volume_spike_ohlcv|vwap|3-30-Bi_Sw")
    open_ = col(fm, "volume_spike_ohlcv|open|3-30-Bi_Sw")
    # row 3: the open bar so far, 5 / 2; row 4: still that row's values
    assert vwap[3] == pytest.approx(np.log(2.5 / 2)) and open_[3] == pytest.approx(np.log(7 / 2))
    assert vwap[4] == pytest.approx(np.log(2.5 / 4)) and open_[4] == pytest.approx(np.log(7 / 4))
    # closing row: the complete bar, 5 / 4
    assert vwap[5] == pytest.approx(np.log(5 / 4 / 5)) and open_[5] == pytest.approx(np.log(7 / 5))
