"""A whole day gives the same bits on 1, 2 and 8 threads: the data map, every family, the labels, the
sampled table, the data issues and the printed lines."""
import hashlib

import numpy as np
import pytest

from tests.fixtures.market_data import generate_market_data
from tests.label.oracle import default_params
from velmora._ext import data, feature, label, sampler, tools

DAYS = ["20240101", "20240102", "20240103"]
DATE = DAYS[1]
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
SYMBOLS = ["BTCUSDT", "ETHUSDT", "1000PEPEUSDT", "SOLUSDT"]


def plan():
    """A family of every kind of calculation, at the base step and a merged one."""
    per_step = {"macd": lambda m: [m, 12, 26, 9, SWAP], "rsi": lambda m: [m, 14, SWAP],
                "price_trend": lambda m: [m, 60 * 10 * m, SWAP], "ohlcv": lambda m: [m, 60 * 10 * m, SWAP, SPOT],
                "high_low_quantile": lambda m: [m, 60 * 10 * m, [0.9], SWAP],
                "volatility": lambda m: [m, 60 * 10 * m, SWAP], "high_low_time": lambda m: [m, 60 * 10 * m, SWAP],
                "volume": lambda m: [m, 60 * 10 * m, SWAP, SPOT], "spread": lambda m: [m, 60 * 10 * m, SWAP],
                "ob_volume": lambda m: [m, 60 * 10 * m, [1, 5], SWAP], "basis": lambda m: [m, 60 * 10 * m, SWAP, SPOT],
                "fixedstart": lambda m: [m, SWAP], "funding_rate": lambda m: [m, 60 * 10 * m, SWAP]}
    features = {"time": [[]], "funding_time": [[SWAP]]}
    features.update({name: [args(m) for m in (1, 6)] for name, args in per_step.items()})
    return {"features": features, "selector": {"method": "", "patterns": []}, "is_validating": False, "date": DATE}


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("day_threads")
    generate_market_data(path, DAYS, SYMBOLS, seed=9)
    return str(path)


def digest(table):
    h = hashlib.sha256()
    for i in range(table.index.nlevels):
        h.update(np.asarray(table.index.get_level_values(i)).tobytes())
    h.update(repr((list(table.columns), [str(t) for t in table.dtypes])).encode())
    for j in range(table.shape[1]):
        h.update(np.ascontiguousarray(table.iloc[:, j].to_numpy()).tobytes())
    return h.hexdigest()


def day(data_dir, returns, capsys):
    """Every key of the day's outputs, stage by stage, as the per-date task runs them."""
    tools.Constants.set({"DATES": [DATE]})
    dp = {"data_dir": data_dir, "date": DATE, "look_back_days": 1, "look_ahead_days": 1, "static_symbols": SYMBOLS,
          "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
          "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                    {"exchange": "Binance", "market": "Spot", "is_trade": False}],
          "sources": ["primary"], "is_sources_combined": False, "mapping": "default"}
    out = {}
    fm, issues = data.read_data_to_features_map(dp)
    out.update({f"data|{k}": digest(v) for k, v in fm.items()})
    fm, _, _, issues = feature.add_features(fm, issues, plan())
    out.update({f"feature|{k}": digest(v) for k, v in fm.items()})
    fm, issues = label.calculate_return(fm, issues, {**returns, "date": DATE})
    out.update({f"label|{k}": digest(v) for k, v in fm.items() if k.startswith("ret")})
    fm = sampler.sample_data(fm, {"recency_method": "", "recency_limit": 1, "is_move_shared": False,
                                  "trigger_mode": "any", "min_time": 120, "min_move": 20, "date": DATE})
    out["table"] = digest(data.transform_features_map_to_full_features_df(fm))
    out["keys"] = list(fm)
    out["issues"] = repr(issues)
    out["printed"] = capsys.readouterr()
    return out


@pytest.mark.parametrize("rule,kw", [
    ("time", dict(pred_horizons=[60, 300], decay_multipliers=[2])),
    ("range", dict(pred_horizons=[20], merge_step=6, direction="nearest", horizon_limits=[0.5, 1.5],
                   duration_handling_method="clip", duration_qlimits=[0.1, 0.9])),
])
def test_day_outputs_do_not_depend_on_the_thread_count(data_dir, rule, kw, monkeypatch, capsys):
    returns = {k: v for k, v in default_params(rule, **kw).items() if k != "date"}
    results = {}
    for threads in ("1", "2", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results[threads] = day(data_dir, returns, capsys)
    assert any(k.startswith("label|ret-") for k in results["1"]) and len(results["1"]) > 100
    for threads in ("2", "8"):
        diff = [k for k in results["1"] if results[threads].get(k) != results["1"][k]]
        assert not diff, f"{threads} threads differ from 1 in {diff[:10]}"
