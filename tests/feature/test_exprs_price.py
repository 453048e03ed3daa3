"""Engine forms of the price families (macd, rsi, price_move_range, price_trend, price_volume_corr,
volatility): keys and values equal to the direct families' on the generated day."""
import pytest

from velmora._ext import feature

from .entry_day import SPOT, SWAP
from .exprs_check import assert_same

PLANS = {
    "macd": {"macd": [[6, 12, 26, 9, SWAP], [1, 3, 7, 2, SPOT]]},
    "rsi": {"rsi": [[6, 14, SWAP], [1, 5, SPOT]]},
    "price_move_range": {"price_move_range": [[6, 300, SWAP], [1, 60, SPOT]]},
    "price_trend": {"price_trend": [[6, 600, SWAP], [1, 100, SPOT]]},
    "price_volume_corr": {"price_volume_corr": [[6, 600, SWAP], [1, 100, SPOT]]},
    "volatility": {"volatility": [[6, 600, SWAP], [1, 100, SPOT]]},
}


# The engine's time operand of the trend, hours since the epoch, rounds each row time to 3e-11 h, which
# alone moves the fit over a window of 60 or 100 bars by up to 4e-6 here (the forms agree within 1e-9 with
# a common time origin: test_window_moments.py).
TOLERANCE = {"price_trend": 1e-5}


@pytest.mark.parametrize("family", list(PLANS))
def test_engine_equals_direct(vorn_engine, family):
    assert_same(PLANS[family], TOLERANCE.get(family, 1e-9))


def test_keys_carry_the_plan_steps(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = calc.add_macd_exprs({}, 6, 12, 26, 9, SWAP)
    calc.add_rsi_exprs(m, 6, 14, SWAP)
    calc.add_price_move_range_exprs(m, 6, 30, SWAP)  # a window of no bar still builds
    assert list(m) == ["macd|macd0|6-12-26-9-Bi_Sw", "macd|macd1|6-12-26-9-Bi_Sw", "macd|macd2|6-12-26-9-Bi_Sw",
                       "rsi|rsi0|6-14-Bi_Sw", "rsi|rsi1|6-14-Bi_Sw",
                       "price_move_range|range0|6-30-Bi_Sw", "price_move_range|range1|6-30-Bi_Sw"]
    with pytest.raises(ValueError):
        calc.add_macd_exprs({}, 6, 0, 26, 9, SWAP)  # a step below 1 is refused as the direct family refuses it


def test_kline_engulfing_engine_equals_direct(vorn_engine):
    direct, _ = assert_same({"kline_engulfing": [[6, 3, 12, SWAP], [1, 2, 5, SPOT]]})
    assert "kline_engulfing|oc_imbalance|6-3-12-Bi_Sw" in direct
