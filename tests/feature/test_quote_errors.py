"""Failure points of the quote, order-book, premium, fixed-start and funding
families: bad market names before any lookup, missing inputs before any store
(or, for the book levels, after the earlier levels), windows shorter than one
bar, argument counts; and the calculator's own helpers reached through self."""
import numpy as np
import pytest

from . import oracle_quotes as oracle
from .test_volume_errors import Watched
from velmora._ext import feature

SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"


@pytest.fixture(scope="module")
def base_map():
    return oracle.random_map(seed=3, rows=120, merge_steps=(1, 6))


def method(family, calc=None):
    return getattr(calc or feature.PYFeatureCalculator(), f"add_{family}_features")


def args(family, merge_step, signal_time, em, levels=(1, 5)):
    if family in ("ob_volume", "ob_center"):
        return merge_step, signal_time, list(levels), em
    if family == "basis":
        return merge_step, signal_time, em, SPOT
    if family == "fixedstart":
        return merge_step, em
    if family == "funding_time":
        return (em,)
    return merge_step, signal_time, em


ALL = ["spread", "bbo_idq", "bbo_count", "bbo_move", "ob_volume", "ob_center", "basis", "index", "fixedstart",
       "funding_rate", "funding_time"]
WINDOWED = [f for f in ALL if f not in ("fixedstart", "funding_time")]


@pytest.mark.parametrize("family", ALL)
@pytest.mark.parametrize("em,error", [("Kraken_LinearSwap", KeyError), ("Binance_Futures", KeyError),
                                      ("Binance", ValueError), ("Binance_Linear_Swap", ValueError)])
def test_bad_market_fails_before_lookup(base_map, family, em, error):
    fm = Watched(base_map)
    with pytest.raises(error):
        method(family)(fm, *args(family, 6, 120, em))
    assert fm.read == [] and len(fm) == len(base_map)


@pytest.mark.parametrize("family", WINDOWED)
@pytest.mark.parametrize("merge_step,signal_time", [(6, 59), (6, 0), (1, 9), (6, -60)])
def test_window_shorter_than_a_bar_is_refused(base_map, family, merge_step, signal_time):
    fm = dict(base_map)
    with pytest.raises(ValueError, match=r"^only support signal_time of at least one merged bar"):
        method(family)(fm, *args(family, merge_step, signal_time, SWAP))
    assert len(fm) == len(base_map)


@pytest.mark.parametrize("family", ["ob_volume", "ob_center"])
def test_short_window_refused_without_levels(base_map, family):
    fm = dict(base_map)
    with pytest.raises(ValueError, match="^only support signal_time"):
        method(family)(fm, 6, 30, [], SWAP)
    assert method(family)(fm, 6, 60, [], SWAP) is fm and len(fm) == len(base_map)


MISSING = {  # family, market: the key whose absence fails the call
    "spread": (SWAP, "Binance_LinearSwap.cask_p_60s"),
    "bbo_idq": (SWAP, "Binance_LinearSwap.cask_idq_60s"),
    "bbo_count": (SWAP, "Binance_LinearSwap.cmc_60s"),
    "bbo_move": (SWAP, "Binance_LinearSwap.cbbo_mid_move_60s"),
    "basis": (SWAP, "Binance_Spot.cmclose_60s"),
    "index": (SPOT, "Binance_Spot.index_price"),
    "fixedstart": (SWAP, "Binance_LinearSwap.cspq_60s"),
    "funding_rate": (SPOT, "Binance_Spot.funding_rate"),
    "funding_time": (SPOT, "Binance_Spot.funding_time"),
}


@pytest.mark.parametrize("family", list(MISSING))
def test_missing_input_stores_nothing(base_map, family):
    em, key = MISSING[family]
    fm = dict(base_map)
    fm.pop(key, None)
    with pytest.raises(KeyError, match=key.replace(".", r"\.")):
        method(family)(fm, *args(family, 6, 120, em))
    assert not any("|" in k for k in fm)


@pytest.mark.parametrize("family", WINDOWED)
def test_short_window_refused_before_any_lookup(base_map, family):
    fm = Watched(base_map)
    with pytest.raises(ValueError, match="^only support signal_time"):
        method(family)(fm, *args(family, 6, 30, SWAP))
    assert fm.read == []


@pytest.mark.parametrize("family", ["ob_volume", "ob_center"])
@pytest.mark.parametrize("levels,stored,missing", [
    ([1, 5, 7], 2, "_l7_"),         # no depth columns for level 7
    ([5, 5.0], 1, "_l5.0_"),       # a float depth level names no key
    ([1, 25], 1, "_l25_"),         # the map holds levels 5 and 15 only
])
def test_level_without_depth_fails_after_earlier_levels(base_map, family, levels, stored, missing):
    fm = dict(base_map)
    with pytest.raises(KeyError, match=missing):
        method(family)(fm, 6, 120, levels, SWAP)
    assert len([k for k in fm if k.startswith(family)]) == stored


def test_ob_center_reads_the_price_once(base_map):
    fm = Watched(base_map)
    method("ob_center")(fm, 6, 120, [], SWAP)
    assert fm.read == ["Binance_LinearSwap.price"]
    fm = Watched(base_map)
    method("ob_center")(fm, 6, 120, [5, 15], SWAP)
    assert fm.read.count("Binance_LinearSwap.price") == 1 and len(fm.read) == 17
    fm = Watched(base_map)
    method("ob_volume")(fm, 6, 120, [], SWAP)
    assert fm.read == []


def test_argument_counts():
    calc = feature.PYFeatureCalculator()
    fm = {}
    with pytest.raises(TypeError):
        calc.add_basis_features(fm, 6, 120, SWAP)  # no reference market
    with pytest.raises(TypeError):
        calc.add_spread_features(fm, 6, 120)
    with pytest.raises(TypeError):
        calc.add_funding_time_features(fm, 6, SWAP)
    with pytest.raises(TypeError):
        calc.add_fixedstart_features(fm, 6, 120, SWAP)
    assert fm == {}


def test_keywords(base_map):
    fm = dict(base_map)
    calc = feature.PYFeatureCalculator()
    calc.add_basis_features(features_map=fm, merge_step=6, signal_time=120, trade_exchange_market=SWAP,
                            ref_exchange_market=SPOT)
    calc.add_ob_center_features(fm, merge_step=6, signal_time=120, levels=[1], exchange_market=SWAP)
    calc.add_funding_time_features(features_map=fm, exchange_market=SWAP)
    assert len([k for k in fm if "|" in k]) == 6


class Renamed(feature.PYFeatureCalculator):
    def get_exchange_market_short_name(self, exchange_market):
        return "X" + exchange_market[:2]


class Unscaled(feature.PYFeatureCalculator):
    @staticmethod
    def adjust_cummulative_current_features(ts, ts0, merge_step, features):
        return list(features)


def test_short_names_through_self(base_map):
    fm = dict(base_map)
    calc = Renamed()
    calc.add_basis_features(fm, 6, 120, SWAP, SPOT)
    calc.add_funding_time_features(fm, SWAP)
    assert [k for k in fm if "|" in k] == ["basis|basis0|XBi-XBi", "basis|basis1|6-120-XBi-XBi",
                                           "basis|basis2|6-120-XBi-XBi", "funding_time|time0|XBi",
                                           "funding_time|time1|XBi"]


@pytest.mark.parametrize("family", ["bbo_idq", "bbo_count", "bbo_move"])
def test_open_bar_rescaling_through_self(base_map, family):
    ours = dict(base_map)
    method(family, Unscaled())(ours, 6, 120, SWAP)
    want = dict(base_map)
    real = oracle.adjust
    try:  # the transcription without the rescaling
        oracle.adjust = lambda ts, ts0, merge_step, features, dti=10: list(features)
        oracle.FAMILIES[family](want, 6, 120, SWAP)
    finally:
        oracle.adjust = real
    for k in want:
        if "|" in k:
            np.testing.assert_allclose(ours[k].to_numpy(), want[k].to_numpy(), rtol=1e-12, atol=1e-14)
    scaled = dict(base_map)
    method(family)(scaled, 6, 120, SWAP)
    last = [k for k in want if "|" in k][-1]
    assert not np.allclose(scaled[last].to_numpy(), ours[last].to_numpy(), equal_nan=True)
