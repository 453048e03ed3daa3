"""Engine forms of the located-bar families (price_hl_volume, volume_spike_ohlcv): keys and values equal
to the direct families' on the generated day, with and without a reference market."""
import pytest

from velmora._ext import feature

from .entry_day import SPOT, SWAP
from .exprs_check import assert_same

PLANS = {
    "price_hl_volume": {"price_hl_volume": [[6, 300, SWAP, SPOT], [1, 60, SPOT], [30, 3600, SWAP, ""]]},
    "volume_spike_ohlcv": {"volume_spike_ohlcv": [[6, 300, SWAP, SPOT], [1, 60, SPOT], [30, 3600, SWAP]]},
}


@pytest.mark.parametrize("family", list(PLANS))
def test_engine_equals_direct(vorn_engine, family):
    assert_same(PLANS[family])


HL = "price_hl_volume|{}|6-3600-"
SPIKE = "volume_spike_ohlcv|{}|6-300-"


@pytest.mark.parametrize("method, signal_time, ref, keys", [
    ("add_price_hl_volume_exprs", 3600, "Okex_LinearSwap",
     [HL.format("imbalance0") + "Bi_Sw", HL.format("imbalance1") + "Bi_Sw", HL.format("imbalance0") + "Ok_Sw",
      HL.format("imbalance1") + "Ok_Sw", HL.format("imbalance0_diff") + "Bi_Sw-Ok_Sw",
      HL.format("imbalance1_diff") + "Bi_Sw-Ok_Sw"]),
    ("add_price_hl_volume_exprs", 3600, None, [HL.format("imbalance0") + "Bi_Sw", HL.format("imbalance1") + "Bi_Sw"]),
    ("add_volume_spike_ohlcv_exprs", 300, SPOT,
     [SPIKE.format(n) + "Bi_Sw" for n in ("open", "high", "low", "close", "vwap")]
     + [SPIKE.format("vwap") + "Bi_Sp", SPIKE.format("vwap_diff") + "Bi_Sw-Bi_Sp"]),
    ("add_volume_spike_ohlcv_exprs", 300, "", [SPIKE.format(n) + "Bi_Sw" for n in ("open", "high", "low", "close", "vwap")]),
])
def test_keys_in_order(vorn_engine, method, signal_time, ref, keys):
    calc = feature.VORNFeatureCalculator()
    args = (6, signal_time, SWAP) if ref is None else (6, signal_time, SWAP, ref)
    m = {}
    assert getattr(calc, method)(m, *args) is m
    assert list(m) == keys


def test_inputs_window_and_operand_order(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = calc.add_price_hl_volume_exprs({}, 6, 3600, SWAP)
    text = repr(m["price_hl_volume|imbalance0|6-3600-Bi_Sw"])
    assert f"merge_loc_max(Literal('{SWAP}.high_60s'), 6, 60, True, " in text
    assert f"merge_loc_min(Literal('{SWAP}.low_60s'), 6, 60, True, " in text
    assert f"Literal('{SWAP}.chigh_60s')" in text and "first(Literal('ts'))" in text
    m = calc.add_volume_spike_ohlcv_exprs({}, 1, 30, SWAP)
    text = repr(m["volume_spike_ohlcv|open|1-30-Bi_Sw"])
    assert f"merge_loc_max((Literal('{SWAP}.bpq_10s') + Literal('{SWAP}.spq_10s')), 1, 3, True, " \
           f"Literal('{SWAP}.open_10s'), " in text
    assert f"Literal('{SWAP}.copen_10s'))" in text


@pytest.mark.parametrize("method", ["add_price_hl_volume_exprs", "add_volume_spike_ohlcv_exprs"])
def test_window_of_no_bar_builds_and_bad_calls_fail(vorn_engine, method):
    calc = feature.VORNFeatureCalculator()
    add = getattr(calc, method)
    m = add({}, 6, 30, SWAP)  # signal_time below one bar: window 0
    assert all("6-30-Bi_Sw" in k for k in m) and ", 6, 0, True, " in repr(next(iter(m.values())))
    with pytest.raises(TypeError):
        add({}, 6, 300)
    with pytest.raises(TypeError):
        add({}, 6, 300, SWAP, SPOT, SPOT)
    m = {}
    with pytest.raises(KeyError):  # the reference name is looked up after the trade outputs
        add(m, 6, 300, SWAP, "Binance_Futures")
    assert m and all(k.endswith("Bi_Sw") for k in m)
    same = add({}, 6, 300, SWAP, SWAP)  # the reference outputs replace the trade ones under the same keys
    assert sum(k.endswith("-Bi_Sw-Bi_Sw") for k in same) >= 1
    assert len(same) == len(add({}, 6, 300, SWAP)) + sum(k.endswith("-Bi_Sw-Bi_Sw") for k in same)
