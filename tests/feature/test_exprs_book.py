"""Engine forms of the quote-mid bar and order-book families (bbo_count, bbo_move, ob_volume,
ob_center): keys and values equal to the direct families' on the generated day."""
import pytest

from velmora._ext import feature

from .entry_day import SPOT, SWAP
from .exprs_check import assert_same

PLANS = {
    "bbo_count": {"bbo_count": [[6, 300, SWAP], [1, 60, SPOT]]},
    "bbo_move": {"bbo_move": [[30, 1800, SPOT], [1, 60, SWAP]]},
    "ob_volume": {"ob_volume": [[6, 300, [1, 5, 25], SWAP], [1, 100, [1.0, 15], SPOT]]},
    "ob_center": {"ob_center": [[6, 300, [1, 5, 25], SWAP], [1, 100, [15], SPOT]]},
}


@pytest.mark.parametrize("family", list(PLANS))
def test_engine_equals_direct(vorn_engine, family):
    assert_same(PLANS[family])


def test_level_keys_and_inputs(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = calc.add_ob_center_exprs({}, 6, 300, [1.0, 10], SWAP)
    assert list(m) == ["ob_center|center_l1.0|6-300-Bi_Sw", "ob_center|center_l10|6-300-Bi_Sw"]
    best, deep = (repr(v) for v in m.values())
    assert f"'{SWAP}.cbid_p_60s'" in best and "_l1" not in best and f"'{SWAP}.price'" in best
    assert f"'{SWAP}.cask_l10_pq_60s'" in deep and f"'{SWAP}.bid_l10_q_60s'" in deep
    assert calc.add_ob_volume_exprs(m, 6, 300, [], SWAP) is m and len(m) == 2
