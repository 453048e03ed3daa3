"""The dataset build of two generated days with every feature family, validated by the stand-in engine
in two worker processes: the engine's features equal the direct ones."""
import functools
import json
import os
import sys

import pytest

from tests.conftest import STANDIN
from tests.feature.exprs_plan import NO_FUNDING_TIME, PLAN, SPOT, SWAP
from tests.fixtures.market_data import generate_market_data
from tests.parallel.test_runner import RETURN_PARAMS, SAMPLER_PARAMS
from velmora._ext import feature, parallel, tools

DAYS = ["20240101", "20240102", "20240103", "20240104"]
DATES = DAYS[1:3]

# Gaps above 1e-9 and their cause: the engine's time operand of the trend, hours since the epoch, rounds
# each row time to 3e-11 h (the moments themselves agree within 1e-9: tests/feature/test_window_moments.py).
MOMENTS = ("price_trend|slope|", "price_trend|r2|")


def start_worker(standin, constants):
    """Worker initializer: the stand-in engine importable, the run's constants set."""
    if standin not in sys.path:
        sys.path.insert(0, standin)
    tools.set_constants(constants)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_two_days_of_every_family_validate_within_1e9(vorn_engine, tmp_path):
    generate_market_data(tmp_path / "data", DAYS, ["BTCUSDT", "ETHUSDT"], seed=3)
    data_params = {"data_dir": str(tmp_path / "data"), "look_back_days": 1, "look_ahead_days": 1,
                   "static_symbols": ["BTCUSDT", "ETHUSDT"], "dynamic_symbols": {"rule": "", "count": 0},
                   "symbol_mode": "any",
                   "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                             {"exchange": "Binance", "market": "Spot", "is_trade": False}],
                   "sources": ["primary"], "is_sources_combined": False, "mapping": "default"}
    feature_params = {"features": PLAN, "selector": NO_FUNDING_TIME, "is_validating": True}
    constants = {"DATES": DATES}
    tools.set_constants(constants)
    full, vorn_full, plan, issues, runs = parallel.prepare_full_features_df(
        functools.partial(start_worker, STANDIN, constants), parallel.prepare_daily_full_features_df, data_params,
        feature_params, RETURN_PARAMS, SAMPLER_PARAMS, 2)
    assert issues == {} and os.getpid() not in {runs[d]["pid"] for d in DATES}
    assert plan is not None and len(vorn_full) > 0

    os.makedirs(tmp_path / "run" / "results" / "meta")
    feature.validate_and_save_features(str(tmp_path), "run", full, vorn_full, plan)
    meta = tmp_path / "run" / "results" / "meta"
    comparison = json.loads((meta / "feature_comparison.json").read_text())
    assert (meta / "feature_plan.json").exists()

    features = [c for c in full.columns if "|" in c]
    assert sorted(comparison) == sorted(features)
    families = {k.split("|")[0] for k in comparison}
    assert families == set(PLAN) - {"funding_time"}
    gaps = {k: v["max_rel_diff"] for k, v in comparison.items() if k != "time|day_of_week"}
    assert all(g == g for g in gaps.values()), [k for k, g in gaps.items() if g != g]  # every feature compared
    above = {k: g for k, g in gaps.items() if g > 1e-9}
    assert all(k.startswith(MOMENTS) for k in above), above
    assert all(g <= 1e-7 for k, g in above.items() if k.startswith(MOMENTS)), above
    # the engine's day of the week runs on through the day, the direct one steps at midnight
    assert 0.5 < comparison["time|day_of_week"]["max_abs_diff"] < 1
