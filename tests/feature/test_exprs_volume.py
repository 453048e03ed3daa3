"""Engine forms of the trade-flow families (volume, directional_volume, count_volume): keys and values
equal to the direct families' on the generated day, with and without a reference market."""
import pytest

from velmora._ext import feature

from .entry_day import SPOT, SWAP
from .exprs_check import assert_same

PLANS = {
    "volume": {"volume": [[6, 300, SWAP, SPOT], [1, 60, SPOT]]},
    "directional_volume": {"directional_volume": [[6, 300, SWAP, SPOT], [30, 1800, SWAP]]},
    "count_volume": {"count_volume": [[6, 300, SWAP, SPOT], [1, 60, SWAP, ""]]},
}


@pytest.mark.parametrize("family", list(PLANS))
def test_engine_equals_direct(vorn_engine, family):
    assert_same(PLANS[family])


@pytest.mark.parametrize("method, ref, keys", [
    ("add_volume_exprs", SPOT, ["volume|imbalance|6-600-Bi_Sw", "volume|imbalance|6-600-Bi_Sp",
                                "volume|imbalance_diff|6-600-Bi_Sw-Bi_Sp", "volume|ref_trade_ratio|6-600-Bi_Sw-Bi_Sp"]),
    ("add_directional_volume_exprs", None, ["directional_volume|imbalance|6-600-Bi_Sw"]),
    ("add_count_volume_exprs", "", ["count_volume|imbalance0|6-600-Bi_Sw", "count_volume|imbalance1|6-600-Bi_Sw"]),
])
def test_keys_in_order(vorn_engine, method, ref, keys):
    calc = feature.VORNFeatureCalculator()
    args = (6, 600, SWAP) if ref is None else (6, 600, SWAP, ref)
    assert list(getattr(calc, method)({}, *args)) == keys


def test_ohlcv_engine_equals_direct(vorn_engine):
    direct, _ = assert_same({"ohlcv": [[6, 300, SWAP, SPOT], [1, 60, SPOT]]})
    assert "ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp" in direct and "ohlcv|vwap|6-300-Bi_Sp" in direct
