"""Engine forms of the window-extreme families (high_low_quantile, high_low_time): keys and values equal
to the direct families' on the generated day, and the keys and inputs the expressions name."""
import pytest

from velmora._ext import feature

from .entry_day import SPOT, SWAP
from .exprs_check import assert_same

PLANS = {
    "high_low_quantile": {"high_low_quantile": [[6, 600, [0.9, 0.95, 0.5, 0.333], SWAP], [1, 100, [0.75], SPOT],
                                                [30, 3600, [0.1], SWAP]]},
    "high_low_time": {"high_low_time": [[6, 600, SWAP], [1, 100, SPOT], [30, 3650, SWAP]]},
}


@pytest.mark.parametrize("family", list(PLANS))
def test_engine_equals_direct(vorn_engine, family):
    direct, _ = assert_same(PLANS[family])
    assert len(direct) == {"high_low_quantile": 12, "high_low_time": 15}[family]


def test_quantile_keys_carry_each_level_and_its_rounded_complement(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = calc.add_high_low_quantile_exprs({}, 6, 3600, [0.95, 0.5, 0.95], "Bybit_Spot")
    assert list(m) == ["high_low_quantile|high_0.95|6-3600-By_Sp", "high_low_quantile|low_0.05|6-3600-By_Sp",
                       "high_low_quantile|high_0.5|6-3600-By_Sp", "high_low_quantile|low_0.5|6-3600-By_Sp"]
    low = repr(m["high_low_quantile|low_0.05|6-3600-By_Sp"])
    assert "merge_quantile(Literal('Bybit_Spot.low_60s'), 6, 60, 0.05, True, Literal('Bybit_Spot.clow_60s'))" in low
    assert "Literal('Bybit_Spot.price')" in low
    assert calc.add_high_low_quantile_exprs(m, 6, 30, [], SWAP) is m and len(m) == 4
    assert ", 6, 0, 0.9, True, " in repr(calc.add_high_low_quantile_exprs({}, 6, 30, [0.9], SWAP)
                                           ["high_low_quantile|high_0.9|6-30-Bi_Sw"])  # a window of no bar builds


@pytest.mark.parametrize("levels", [[1], [0.9, 1e-05], [0.5, 0], ["0.5"]])
def test_quantile_levels_the_direct_family_refuses_are_refused_before_any_entry(vorn_engine, levels):
    m = {}
    with pytest.raises((ValueError, TypeError)):
        feature.VORNFeatureCalculator().add_high_low_quantile_exprs(m, 6, 600, levels, SWAP)
    assert m == {}


def test_time_keys_inputs_and_divisor(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = calc.add_high_low_time_exprs({}, 30, 3650, "Bybit_Spot")
    assert list(m) == [f"high_low_time|{name}|30-3650-By_Sp"
                       for name in ("high_time0", "low_time0", "high_low_time_diff", "high_time1", "low_time1")]
    text = repr(m["high_low_time|low_time1|30-3650-By_Sp"])
    assert ("(merge_mintime(Literal('Bybit_Spot.low_300s'), 30, 12, True, Literal('ts'), "
            "Literal('Bybit_Spot.clow_300s')) / 3650)") in text
    assert "merge_mean((merge_mintime(" in text and "/ 3650), 30, 12, True)" in text
    assert len(calc.add_high_low_time_exprs({}, 6, 30, SWAP)) == 5  # a window of no bar builds
    with pytest.raises(ValueError):
        calc.add_high_low_time_exprs({}, 6, 600, "Binance")
