"""Trade-volume families against their pandas transcription on random maps with
missing cells, with and without a reference feed (one that lacks a symbol)."""
import numpy as np
import pandas as pd
import pytest

from . import oracle_volume as oracle
from velmora._ext import feature

TRADE = "Binance_LinearSwap"
PARTIAL_REF = "Bybit_LinearSwap"  # lacks the symbol BBB
FULL_REF = "Binance_Spot"
WIDER_REF = "Okex_Spot"  # one symbol more than the trade feed
SYMBOLS = ("AAA", "BBB", "CCC", "DDD")
FEEDS = {TRADE: SYMBOLS, PARTIAL_REF: ("AAA", "CCC", "DDD"), FULL_REF: SYMBOLS, WIDER_REF: SYMBOLS + ("EEE",)}
LOG_FAMILIES = {"volume_spike_ohlcv"}


def build_map(seed, merge_steps=(1, 2, 6)):
    return oracle.random_map(seed=seed, rows=900, symbols=SYMBOLS, feeds=FEEDS, merge_steps=merge_steps)


@pytest.fixture(scope="module")
def base_map():
    return build_map(7)


def run_both(base, family, args, transcriptions=None):
    ours, want = dict(base), dict(base)
    method = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")
    assert method(ours, *args) is ours
    (transcriptions or oracle.FAMILIES)[family](want, *args)
    return ours, want


def assert_tables(ours, want, base, exact):
    new_keys = [k for k in want if k not in base]
    assert [k for k in ours if k not in base] == new_keys
    for k in new_keys:
        got, exp = ours[k], want[k]
        assert got.index.equals(exp.index) and got.columns.equals(exp.columns), k
        assert got.index.name == "ts" and got.columns.name == "symbol"
        assert got.dtypes.eq(np.float64).all()
        if exact:
            np.testing.assert_array_equal(got.to_numpy(), exp.to_numpy(), err_msg=k)
        else:
            np.testing.assert_allclose(got.to_numpy(), exp.to_numpy(), rtol=1e-12, atol=1e-14, err_msg=k)
        assert exp.notna().to_numpy().any(), f"{k}: the case computes nothing"
    return new_keys


TRADE_REF = ["volume", "directional_volume", "count_volume", "price_hl_volume", "volume_spike_ohlcv"]


@pytest.mark.parametrize("ref", ["", PARTIAL_REF, FULL_REF, WIDER_REF])
@pytest.mark.parametrize("merge_step,signal_time", [(6, 120), (6, 60), (1, 50), (2, 170)])
@pytest.mark.parametrize("family", TRADE_REF)
def test_trade_reference_families_match_oracle(base_map, family, merge_step, signal_time, ref):
    ours, want = run_both(base_map, family, (merge_step, signal_time, TRADE, ref))
    assert_tables(ours, want, base_map, exact=family not in LOG_FAMILIES)


@pytest.mark.parametrize("merge_step,kline_step,signal_step",
                         [(6, 3, 4), (6, 1, 2), (1, 2, 5), (2, 4, 3), (6, 5, 1),
                          (6, 140, 3)])  # most rows with passes before the first row
def test_kline_engulfing_matches_oracle(base_map, merge_step, kline_step, signal_step):
    ours, want = run_both(base_map, "kline_engulfing", (merge_step, kline_step, signal_step, PARTIAL_REF))
    assert_tables(ours, want, base_map, exact=True)


def test_denser_gaps_and_a_day_start(base_map):
    # a table whose first row opens a bar, and many missing cells
    fm = oracle.random_map(seed=11, rows=600, symbols=SYMBOLS, feeds=FEEDS, merge_steps=(6,),
                           first_time=1_700_006_410, nan_share=0.2)
    for family in TRADE_REF:
        ours, want = run_both(fm, family, (6, 180, TRADE, PARTIAL_REF))
        assert_tables(ours, want, fm, exact=family not in LOG_FAMILIES)
    ours, want = run_both(fm, "kline_engulfing", (6, 3, 3, TRADE))
    assert_tables(ours, want, fm, exact=True)


EXPECTED_KEYS = {
    "volume": ["volume|imbalance|6-3600-Bi_Sw", "volume|imbalance|6-3600-By_Sw",
               "volume|imbalance_diff|6-3600-Bi_Sw-By_Sw", "volume|ref_trade_ratio|6-3600-Bi_Sw-By_Sw"],
    "directional_volume": ["directional_volume|imbalance|6-3600-Bi_Sw", "directional_volume|imbalance|6-3600-By_Sw",
                           "directional_volume|imbalance_diff|6-3600-Bi_Sw-By_Sw"],
    "count_volume": ["count_volume|imbalance0|6-3600-Bi_Sw", "count_volume|imbalance1|6-3600-Bi_Sw",
                     "count_volume|imbalance0|6-3600-By_Sw", "count_volume|imbalance1|6-3600-By_Sw",
                     "count_volume|imbalance0_diff|6-3600-Bi_Sw-By_Sw",
                     "count_volume|imbalance1_diff|6-3600-Bi_Sw-By_Sw"],
    "price_hl_volume": ["price_hl_volume|imbalance0|6-3600-Bi_Sw", "price_hl_volume|imbalance1|6-3600-Bi_Sw",
                        "price_hl_volume|imbalance0|6-3600-By_Sw", "price_hl_volume|imbalance1|6-3600-By_Sw",
                        "price_hl_volume|imbalance0_diff|6-3600-Bi_Sw-By_Sw",
                        "price_hl_volume|imbalance1_diff|6-3600-Bi_Sw-By_Sw"],
    "volume_spike_ohlcv": [f"volume_spike_ohlcv|{n}|6-3600-Bi_Sw" for n in ("open", "high", "low", "close", "vwap")]
    + ["volume_spike_ohlcv|vwap|6-3600-By_Sw", "volume_spike_ohlcv|vwap_diff|6-3600-Bi_Sw-By_Sw"],
}


@pytest.mark.parametrize("family", TRADE_REF)
def test_keys_and_order(base_map, family):
    fm = dict(base_map)
    method = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")
    method(fm, 6, 3600, TRADE, PARTIAL_REF)
    new = [k for k in fm if k not in base_map]
    assert new == EXPECTED_KEYS[family]
    # trade outputs keep the trade symbols, reference and comparison outputs
    # cover the union of both feeds' symbols
    assert all(list(fm[k].columns) == list(SYMBOLS) for k in new)
    only_trade = dict(base_map)
    method(only_trade, 6, 3600, TRADE)
    trade_keys = [k for k in EXPECTED_KEYS[family] if k.endswith("-Bi_Sw")]
    assert [k for k in only_trade if k not in base_map] == trade_keys


def test_kline_engulfing_keys(base_map):
    fm = dict(base_map)
    feature.PYFeatureCalculator().add_kline_engulfing_features(fm, 6, 3, 10, TRADE)
    assert [k for k in fm if k not in base_map] == ["kline_engulfing|oc_imbalance|6-3-10-Bi_Sw",
                                                   "kline_engulfing|hl_imbalance|6-3-10-Bi_Sw"]


def test_reference_symbol_missing_gives_nan(base_map):
    fm = dict(base_map)
    feature.PYFeatureCalculator().add_volume_features(fm, 6, 120, TRADE, PARTIAL_REF)
    assert fm["volume|imbalance|6-120-By_Sw"]["BBB"].isna().all()
    assert fm["volume|imbalance_diff|6-120-Bi_Sw-By_Sw"]["BBB"].isna().all()
    assert fm["volume|imbalance|6-120-Bi_Sw"]["BBB"].notna().any()


def test_inputs_untouched(base_map):
    fm = {k: v.copy() for k, v in base_map.items()}
    calc = feature.PYFeatureCalculator()
    for family in TRADE_REF:
        getattr(calc, f"add_{family}_features")(fm, 6, 120, TRADE, FULL_REF)
    calc.add_kline_engulfing_features(fm, 6, 3, 4, TRADE)
    for k, v in base_map.items():
        pd.testing.assert_frame_equal(fm[k], v)
