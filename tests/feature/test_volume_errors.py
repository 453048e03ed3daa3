"""Failures of the trade-volume families: bad windows and steps before any
table is read, missing reference feeds after the trade outputs are stored."""
import pytest

from . import oracle_volume as oracle
from velmora._ext import feature

TRADE = "Binance_LinearSwap"
TRADE_REF = ["volume", "directional_volume", "count_volume", "price_hl_volume", "volume_spike_ohlcv"]


def method(family):
    return getattr(feature.PYFeatureCalculator(), f"add_{family}_features")


class Watched(dict):
    """A features map that records every lookup."""

    def __init__(self, *a):
        super().__init__(*a)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("family", TRADE_REF)
@pytest.mark.parametrize("merge_step,signal_time", [(6, 59), (6, 0), (1, 9), (6, -60), (0, 60), (-6, 60)])
def test_short_windows_and_steps_rejected_before_lookup(family, merge_step, signal_time):
    fm = Watched(oracle.random_map(rows=30, merge_steps=(1, 6)))
    before = list(fm)
    with pytest.raises(ValueError, match="^only support "):
        method(family)(fm, merge_step, signal_time, TRADE, "Bybit_LinearSwap")
    assert fm.read == [] and list(fm) == before


@pytest.mark.parametrize("merge_step,kline_step,signal_step",
                         [(6, 0, 3), (6, 3, 0), (6, -1, 3), (6, 3, -2), (0, 3, 3)])
def test_kline_engulfing_steps_rejected_before_lookup(merge_step, kline_step, signal_step):
    fm = Watched(oracle.random_map(rows=30, merge_steps=(1, 6)))
    with pytest.raises(ValueError, match="^only support "):
        method("kline_engulfing")(fm, merge_step, kline_step, signal_step, TRADE)
    assert fm.read == [] and not any("|" in k for k in fm)


@pytest.mark.parametrize("family", TRADE_REF)
def test_missing_reference_keeps_trade_outputs(family):
    base = oracle.random_map(rows=240, merge_steps=(6,))
    alone = dict(base)
    method(family)(alone, 6, 120, TRADE)
    fm = dict(base)
    with pytest.raises(KeyError, match="Okex_LinearSwap"):
        method(family)(fm, 6, 120, TRADE, "Okex_LinearSwap")
    stored = [k for k in fm if k not in base]
    assert stored == [k for k in alone if k not in base]
    for k in stored:
        assert fm[k].equals(alone[k])


@pytest.mark.parametrize("family", TRADE_REF)
def test_missing_trade_input_stores_nothing(family):
    base = oracle.random_map(rows=60, merge_steps=(6,))
    fm = {k: v for k, v in base.items() if not k.startswith(TRADE + ".cbpq_60s")}
    with pytest.raises(KeyError, match="cbpq_60s"):
        method(family)(fm, 6, 120, TRADE)
    assert not any("|" in k for k in fm)


@pytest.mark.parametrize("market", ["Kraken_LinearSwap", "Binance_Swap_X"])
def test_bad_market_name_fails_before_lookup(market):
    fm = Watched(oracle.random_map(rows=30, merge_steps=(6,)))
    with pytest.raises((KeyError, ValueError)):
        method("volume")(fm, 6, 120, market)
    with pytest.raises((KeyError, ValueError)):
        method("kline_engulfing")(fm, 6, 3, 3, market)
    assert fm.read == []


def test_same_family_twice_overwrites_with_equal_tables():
    base = oracle.random_map(rows=120, merge_steps=(6,))
    fm = dict(base)
    method("count_volume")(fm, 6, 120, TRADE, "Bybit_LinearSwap")
    first = {k: v for k, v in fm.items() if k not in base}
    method("count_volume")(fm, 6, 120, TRADE, "Bybit_LinearSwap")
    assert [k for k in fm if k not in base] == list(first)
    for k, v in first.items():
        assert fm[k] is not v and fm[k].equals(v)
