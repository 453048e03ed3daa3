"""Engine forms of the quote and level families (spread, bbo_idq, funding_rate, index, basis): keys and
values equal to the direct families' on the generated day through the stand-in engine."""
import pytest

from velmora._ext import feature

from .entry_day import SPOT, SWAP
from .exprs_check import assert_same

PLANS = {
    "spread": {"spread": [[6, 300, SWAP], [1, 125, SWAP], [6, 300, SPOT]]},
    "bbo_idq": {"bbo_idq": [[6, 300, SWAP], [1, 60, SPOT]]},
    "funding_rate": {"funding_rate": [[6, 300, SWAP], [30, 3600, SWAP]]},
    "index": {"index": [[6, 300, SWAP], [12, 600, SWAP]]},
    "basis": {"basis": [[6, 300, SWAP, SPOT], [1, 100, SPOT, SWAP]]},
}


@pytest.mark.parametrize("family", list(PLANS))
def test_engine_equals_direct(vorn_engine, family):
    assert_same(PLANS[family])


def test_keys_and_inputs_of_one_call(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = {}
    assert calc.add_spread_exprs(m, 6, 300, SWAP) is m
    assert list(m) == ["spread|spread0|Bi_Sw", "spread|spread1|6-300-Bi_Sw", "spread|spread2|6-300-Bi_Sw"]
    text = repr(m["spread|spread2|6-300-Bi_Sw"])
    for key in ("bid_p_60s", "ask_p_60s", "cbid_p_60s", "cask_p_60s"):
        assert f"'{SWAP}.{key}'" in text
    assert "merge_mean(" in text and ", 6, 5, True, " in text
    calc.add_basis_exprs(m, 1, 125, SWAP, SPOT)
    assert "basis|basis0|Bi_Sw-Bi_Sp" in m and "basis|basis2|1-125-Bi_Sw-Bi_Sp" in m


def test_a_window_of_no_bar_builds(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    m = calc.add_bbo_idq_exprs({}, 6, 30, SWAP)
    assert list(m) == ["bbo_idq|imbalance|6-30-Bi_Sw"] and ", 6, 0, True, " in repr(m["bbo_idq|imbalance|6-30-Bi_Sw"])
    with pytest.raises(TypeError):
        calc.add_basis_exprs({}, 6, 300, SWAP)


def test_fixedstart_engine_equals_direct(vorn_engine):
    direct, _ = assert_same({"fixedstart": [[30, SWAP], [1, SPOT]]})
    assert list(direct)[:2] == ["fixedstart|open0|30-Bi_Sw", "fixedstart|open1|30-Bi_Sw"]
