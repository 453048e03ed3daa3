"""The engine forms write exactly the direct families' keys: validation compares only the direct
columns, so an engine key missing, added or misspelt would pass it unseen."""
from velmora._ext import feature

from . import entry_day
from .exprs_check import BASIC
from .exprs_plan import NO_FUNDING_TIME, PLAN


def test_engine_key_set_equals_the_direct_key_set(vorn_engine):
    fm, issues = entry_day.day()
    direct, _, plan, _ = feature.add_features(fm, issues, entry_day.params(PLAN, False, NO_FUNDING_TIME))
    direct_keys = set(direct) - BASIC
    engine_keys = set(plan.describe()["features"])
    assert engine_keys == direct_keys, (sorted(engine_keys - direct_keys), sorted(direct_keys - engine_keys))
    # the plan reaches every family, both markets as trade and reference, every level
    families = {k.split("|")[0] for k in engine_keys}
    assert families == set(PLAN) - {"funding_time"}
    assert {"ob_volume|imbalance_l1|6-300-Bi_Sw", "ob_volume|imbalance_l25|6-300-Bi_Sw",
            "ob_center|center_l5|6-300-Bi_Sp", "basis|basis0|Bi_Sw-Bi_Sp",
            "volume|ref_trade_ratio|6-300-Bi_Sw-Bi_Sp", "high_low_quantile|high_0.95|6-600-Bi_Sw",
            "high_low_quantile|low_0.05|6-600-Bi_Sw", "high_low_quantile|low_0.25|6-600-Bi_Sw"} <= engine_keys
