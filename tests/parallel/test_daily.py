"""One day's pipeline with the stand-in engine validating its plan."""
import pandas as pd
import pytest

from tests.fixtures.market_data import generate_market_data
from tests.parallel.test_runner import RETURN_PARAMS, SAMPLER_PARAMS, STAGES, data_params
from tests.feature.test_vorn import WithExtraFamily
from velmora._ext import feature, parallel, tools

DATE = "20240102"


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_engine_table_has_engine_features_and_labels_but_no_decay_labels(vorn_engine, tmp_path, monkeypatch):
    generate_market_data(tmp_path, ["20240101", DATE, "20240103"], ["BTCUSDT", "ETHUSDT"], seed=4)
    tools.Constants.set({"DATES": [DATE]})
    feature_params = {"features": {"time": [[]], "extra": [[6, "Binance_LinearSwap"]]},
                      "selector": {"method": "", "patterns": []}, "is_validating": True, "date": DATE}
    with monkeypatch.context() as patch, pytest.raises(AttributeError, match="add_extra_exprs"):
        patch.setattr(feature, "PYFeatureCalculator", WithExtraFamily)  # a direct family without an engine form
        parallel.prepare_daily_full_features_df_impl({**data_params(tmp_path), "date": DATE}, feature_params,
                                                     {**RETURN_PARAMS, "date": DATE}, {**SAMPLER_PARAMS, "date": DATE})
    feature_params["features"] = {"time": [[]]}
    full, vorn_full, plan, issues, durations = parallel.prepare_daily_full_features_df_impl(
        data_params_dict={**data_params(tmp_path), "date": DATE}, feature_params_dict=feature_params,
        return_params_dict={**RETURN_PARAMS, "date": DATE}, sampler_params_dict={**SAMPLER_PARAMS, "date": DATE})
    assert plan is not None and list(durations) == STAGES and all(v >= 0 for v in durations.values())
    labels = ["ret-60", "ret-300"]
    assert [c for c in vorn_full.columns if c.startswith("ret")] == labels
    assert [c for c in full.columns if c.startswith("ret_decay-")] == [
        "ret_decay-60,1", "ret_decay-60,2", "ret_decay-300,1", "ret_decay-300,2"]
    assert any(c.startswith("time|") for c in vorn_full.columns) and len(vorn_full) > 0
    # each table keeps the rows of its own sampling
    day = pd.Timestamp(DATE).value
    for table in (full, vorn_full):
        ts = table.index.get_level_values("ts")
        assert ts.min() > day and ts.max() <= day + 86400 * 10**9
        assert table[labels].notna().any(axis=1).all()
