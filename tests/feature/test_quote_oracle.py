"""Quote, order-book, premium, fixed-start and funding families against their
pandas transcription on a random map (a Spot reference feed lacking one trade
symbol) at merge steps 1, 6 and 30; their keys and their order."""
import numpy as np
import pandas as pd
import pytest

from . import oracle_quotes as oracle
from .test_volume_oracle import assert_tables
from velmora._ext import feature

SWAP = "Binance_LinearSwap"
SPOT = "Binance_Spot"  # lacks the symbol BBB
SYMBOLS = ("AAA", "BBB", "CCC", "DDD")
FEEDS = {SWAP: SYMBOLS, SPOT: ("AAA", "CCC", "DDD")}
LOG_FAMILIES = {"bbo_move", "ob_center", "fixedstart"}
# merge step and a signal_time that is no whole number of bars at 30
WINDOWS = [(1, 50), (6, 240), (30, 1000)]


@pytest.fixture(scope="module")
def base_map():
    return oracle.random_map(seed=5, rows=900, symbols=SYMBOLS, feeds=FEEDS, merge_steps=(1, 6, 30))


def run_both(base, family, args):
    ours, want = dict(base), dict(base)
    method = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")
    assert method(ours, *args) is ours
    oracle.FAMILIES[family](want, *args)
    return ours, want


def plan_args(family, merge_step, signal_time, em):
    if family in ("ob_volume", "ob_center"):
        return merge_step, signal_time, [1, 5, 15], em
    if family == "basis":
        return merge_step, signal_time, em, SPOT if em == SWAP else SWAP
    if family == "fixedstart":
        return merge_step, em
    return merge_step, signal_time, em


BOTH_FEEDS = ["spread", "bbo_idq", "bbo_count", "bbo_move", "ob_volume", "ob_center", "basis", "fixedstart"]
SWAP_ONLY = ["index", "funding_rate"]


@pytest.mark.parametrize("merge_step,signal_time", WINDOWS)
@pytest.mark.parametrize("family,em", [(f, e) for f in BOTH_FEEDS for e in (SWAP, SPOT)]
                         + [(f, SWAP) for f in SWAP_ONLY])
def test_families_match_oracle(base_map, family, em, merge_step, signal_time):
    ours, want = run_both(base_map, family, plan_args(family, merge_step, signal_time, em))
    assert_tables(ours, want, base_map, exact=family not in LOG_FAMILIES)


def test_funding_time_matches_oracle(base_map):
    ours, want = run_both(base_map, "funding_time", (SWAP,))
    assert_tables(ours, want, base_map, exact=True)
    # time0 is the level table itself
    assert ours["funding_time|time0|Bi_Sw"] is base_map[SWAP + ".funding_time"]


def test_day_start_and_dense_gaps():
    # the first row opens a 30-row bar; many missing cells
    fm = oracle.random_map(seed=12, rows=600, symbols=SYMBOLS, feeds=FEEDS, merge_steps=(30,),
                           first_time=1_700_006_410, nan_share=0.25)
    for family in BOTH_FEEDS + SWAP_ONLY:
        ours, want = run_both(fm, family, plan_args(family, 30, 1500, SWAP))
        assert_tables(ours, want, fm, exact=family not in LOG_FAMILIES)


EXPECTED_KEYS = {
    "spread": ["spread|spread0|Bi_Sw", "spread|spread1|30-3600-Bi_Sw", "spread|spread2|30-3600-Bi_Sw"],
    "bbo_idq": ["bbo_idq|imbalance|30-3600-Bi_Sw"],
    "bbo_count": ["bbo_count|imbalance|30-3600-Bi_Sw"],
    "bbo_move": ["bbo_move|net_ratio|30-3600-Bi_Sw", "bbo_move|move|30-3600-Bi_Sw"],
    "ob_volume": ["ob_volume|imbalance_l1|30-3600-Bi_Sw", "ob_volume|imbalance_l5|30-3600-Bi_Sw",
                  "ob_volume|imbalance_l15|30-3600-Bi_Sw"],
    "ob_center": ["ob_center|center_l1|30-3600-Bi_Sw", "ob_center|center_l5|30-3600-Bi_Sw",
                  "ob_center|center_l15|30-3600-Bi_Sw"],
    "basis": ["basis|basis0|Bi_Sw-Bi_Sp", "basis|basis1|30-3600-Bi_Sw-Bi_Sp", "basis|basis2|30-3600-Bi_Sw-Bi_Sp"],
    "index": ["index|basis0|Bi_Sw", "index|basis1|30-3600-Bi_Sw", "index|basis2|30-3600-Bi_Sw"],
    "fixedstart": [f"fixedstart|{n}|30-Bi_Sw" for n in ("open0", "open1", "high0", "high1", "low0", "low1",
                                                        "imbalance0", "imbalance1", "imbalance2")],
    "funding_rate": ["funding_rate|rate0|Bi_Sw", "funding_rate|rate1|30-3600-Bi_Sw",
                     "funding_rate|rate2|30-3600-Bi_Sw"],
}


@pytest.mark.parametrize("family", list(EXPECTED_KEYS))
def test_keys_and_order(base_map, family):
    fm = dict(base_map)
    getattr(feature.PYFeatureCalculator(), f"add_{family}_features")(fm, *plan_args(family, 30, 3600, SWAP))
    assert [k for k in fm if k not in base_map] == EXPECTED_KEYS[family]


def test_funding_time_keys(base_map):
    fm = dict(base_map)
    feature.PYFeatureCalculator().add_funding_time_features(fm, SWAP)
    assert [k for k in fm if k not in base_map] == ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"]


def test_keys_print_arguments_as_given(base_map):
    fm = dict(base_map)
    calc = feature.PYFeatureCalculator()
    calc.add_spread_features(fm, 30, 1000, SWAP)  # a window of 3 bars, the key keeps 1000
    calc.add_ob_volume_features(fm, 6, 300, [1.0], SWAP)
    calc.add_ob_center_features(fm, 6, 350, [1], SWAP)
    new = [k for k in fm if k not in base_map]
    assert new == ["spread|spread0|Bi_Sw", "spread|spread1|30-1000-Bi_Sw", "spread|spread2|30-1000-Bi_Sw",
                   "ob_volume|imbalance_l1.0|6-300-Bi_Sw", "ob_center|center_l1|6-350-Bi_Sw"]
    # 300 and 350 seconds are the same five 60-second bars
    other = dict(base_map)
    calc.add_ob_center_features(other, 6, 300, [1], SWAP)
    pd.testing.assert_frame_equal(fm["ob_center|center_l1|6-350-Bi_Sw"], other["ob_center|center_l1|6-300-Bi_Sw"])


def test_basis_keys_follow_the_market_order(base_map):
    fm = dict(base_map)
    calc = feature.PYFeatureCalculator()
    calc.add_basis_features(fm, 6, 240, SWAP, SPOT)
    calc.add_basis_features(fm, 6, 240, SPOT, SWAP)
    there, back = fm["basis|basis0|Bi_Sw-Bi_Sp"], fm["basis|basis0|Bi_Sp-Bi_Sw"]
    both = there.notna() & back.notna()
    np.testing.assert_allclose((there[both] + 1).to_numpy(), (1 / (back[both] + 1)).to_numpy(), rtol=1e-12)
    # the reference feed lacks BBB: no premium there
    assert there["BBB"].isna().all() and there["AAA"].notna().any()


def test_repeated_calls_rewrite_equal_tables(base_map):
    fm = dict(base_map)
    calc = feature.PYFeatureCalculator()
    calc.add_spread_features(fm, 6, 240, SWAP)
    first = fm["spread|spread0|Bi_Sw"]
    calc.add_spread_features(fm, 30, 3600, SWAP)  # spread0 set again, the later frame stays
    assert fm["spread|spread0|Bi_Sw"] is not first
    pd.testing.assert_frame_equal(fm["spread|spread0|Bi_Sw"], first)
    calc.add_ob_volume_features(fm, 6, 240, [5, 5], SWAP)
    assert [k for k in fm if k.startswith("ob_volume")] == ["ob_volume|imbalance_l5|6-240-Bi_Sw"]


def test_inputs_untouched(base_map):
    fm = {k: v.copy() for k, v in base_map.items()}
    calc = feature.PYFeatureCalculator()
    for family in BOTH_FEEDS + SWAP_ONLY:
        getattr(calc, f"add_{family}_features")(fm, *plan_args(family, 6, 240, SWAP))
    calc.add_funding_time_features(fm, SWAP)
    for k, v in base_map.items():
        pd.testing.assert_frame_equal(fm[k], v)
