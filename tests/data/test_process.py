import numpy as np
import pandas as pd
import pytest

from velmora._ext import data, tools

from . import oracle

DAYS = ["20240101", "20240102", "20240103"]


def _raw(tree, market, symbol):
    raw, _ = data.read_raw_features(tree["data_dir"], ["backup"], False, "Binance", market, symbol, DAYS, {})
    return raw


@pytest.mark.parametrize("market, symbol, is_trade, multiplier, n_keys", [
    ("LinearSwap", "1000PEPEUSDT", True, 1, 37 + 36 + 4 + 4),
    ("LinearSwap", "BTCUSDT", False, 1, 37 + 36 + 4),
    ("Spot", "PEPEUSDT", False, 1000, 34 + 34 + 1),
])
def test_per_feed_map_matches_reference(tree, market, symbol, is_trade, multiplier, n_keys):
    raw = _raw(tree, market, symbol)
    out = data.process_raw_features(raw, is_trade, multiplier)
    expected = oracle.process(raw, is_trade, multiplier)
    assert list(out) == list(expected) and len(out) == n_keys
    for k in expected:
        pd.testing.assert_series_equal(out[k], expected[k], check_names=False)
    assert set(raw) == set(_raw(tree, market, symbol))  # the input map is kept


def test_scaled_reference_feed_in_trade_units(tree):
    spot = data.process_raw_features(_raw(tree, "Spot", "PEPEUSDT"), False, 1000)
    swap = data.process_raw_features(_raw(tree, "LinearSwap", "1000PEPEUSDT"), True, 1)
    ratio = (spot["Binance_Spot.mclose_10s"] / swap["Binance_LinearSwap.mclose_10s"]).median()
    assert 0.99 < ratio < 1.01
    assert "Binance_Spot.index_price" not in spot and "Binance_Spot.funding_time" not in spot


def _series(values, name):
    ts = pd.Timestamp("2024-01-02").value + np.arange(1, len(values) + 1, dtype=np.int64) * 10**10
    return pd.Series(values, index=pd.Index(ts, name="ts"), name=name, dtype="float64")


def _synthetic(market="LinearSwap", symbol="1000XYZUSDT", **columns):
    n = len(next(iter(columns.values()))) if columns else 2
    raw = {}
    for name in tools.Constants.get_raw_features(market):
        key = f"Binance_{market}_{symbol}.{name}"
        raw[key] = _series(columns.get(name.rsplit("_", 1)[0], [1.0] * n), key)
    return raw


def test_worked_rescaling():
    raw = _synthetic("Spot", "XYZUSDT", mclose=[0.002, np.nan, 0.003], bid_q=[5000.0, 1.0, 2.0],
                     bpq=[7.0, 8.0, 9.0], bbo_mid_move=[0.1, np.nan, 0.2])
    out = data.process_raw_features(raw, False, 1000)
    assert out["Binance_Spot.mclose_10s"].tolist()[0] == 2.0
    assert out["Binance_Spot.bid_q_10s"].tolist()[0] == 5.0
    assert out["Binance_Spot.bpq_10s"] is raw["Binance_Spot_XYZUSDT.bpq_10s"]  # passed through
    assert out["Binance_Spot.bbo_mid_move_10s"] is raw["Binance_Spot_XYZUSDT.bbo_mid_move_10s"]
    assert out["Binance_Spot.cmclose_10s"].tolist()[0] == 2.0
    assert out["Binance_Spot.price"].tolist() == [2.0, 2.0, 3.0]
    assert [k for k in out if "price" in k and "." in k and k.endswith("price")] == ["Binance_Spot.price"]


def test_levels_basics_and_running_move():
    nan = np.nan
    raw = _synthetic(mclose=[nan, 1.0, nan, nan, 2.0], bbo_mid_move=[0.1, nan, 0.2, nan, 0.3],
                     funding_rate=[nan, 1e-4, nan, nan, 2e-4])
    out = data.process_raw_features(raw, True, 1)
    np.testing.assert_array_equal(out["Binance_LinearSwap.price"], [nan, 1.0, 1.0, 1.0, 2.0])
    np.testing.assert_array_equal(out["price"], [nan, 1.0, nan, nan, 2.0])
    np.testing.assert_allclose(out["move"], [0.1, nan, 0.1 + 0.2, nan, 0.1 + 0.2 + 0.3], rtol=0, atol=0)
    np.testing.assert_array_equal(out["Binance_LinearSwap.funding_rate"], [nan, 1e-4, 1e-4, 1e-4, 2e-4])
    np.testing.assert_array_equal(out["funding_rate"], [nan, 1e-4, nan, nan, 2e-4])
    assert list(out)[-4:] == ["price", "move", "funding_rate", "funding_time"]


def test_current_bar_keys_are_copies():
    raw = _synthetic(mclose=[1.0, 2.0])
    out = data.process_raw_features(raw, True, 1)
    out["Binance_LinearSwap.cmclose_10s"].iloc[0] = 99.0
    assert out["Binance_LinearSwap.mclose_10s"].iloc[0] == 1.0
    assert raw["Binance_LinearSwap_1000XYZUSDT.mclose_10s"].iloc[0] == 1.0


def test_funding_time_level_fills_and_basic_does_not():
    t0 = pd.Timestamp("2024-01-02").value // 10**9
    raw = _synthetic(funding_time_sec=[t0 + 10 + 3600, np.nan, np.nan])
    out = data.process_raw_features(raw, True, 1)
    np.testing.assert_allclose(out["Binance_LinearSwap.funding_time"], [1.0, 1 - 10 / 3600, 1 - 20 / 3600])
    assert out["funding_time"].isna().tolist() == [False, True, True]


def test_failures():
    raw = _synthetic()
    bad_prefix = {k.replace("Binance_", "Binance_Perp_"): v for k, v in raw.items()}
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        data.process_raw_features(bad_prefix, True, 1)
    short = {k.replace("_1000XYZUSDT", ""): v for k, v in raw.items()}
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        data.process_raw_features(short, True, 1)
    missing = dict(raw)
    del missing["Binance_LinearSwap_1000XYZUSDT.bc_10s"]
    with pytest.raises(KeyError, match="Binance_LinearSwap_1000XYZUSDT.bc_10s"):
        data.process_raw_features(missing, True, 1)
    with pytest.raises(KeyError, match="funding_rate_10s"):
        data.process_raw_features(_synthetic("Spot"), True, 1)
    with pytest.raises(ValueError, match="^only support "):
        data.process_raw_features({"x.open_10s": raw["Binance_LinearSwap_1000XYZUSDT.open_10s"]}, True, 1)


def test_follows_the_registry():
    tools.Constants.set({"PRICE_SOURCE": "close", "DUMP_TIME_INTERVAL": 60})
    raw = {k.replace("_10s", "_60s"): v for k, v in _synthetic(close=[3.0, np.nan], mclose=[1.0, 2.0]).items()}
    out = data.process_raw_features(raw, True, 1)
    assert out["price"].tolist()[0] == 3.0 and out["Binance_LinearSwap.price"].tolist() == [3.0, 3.0]
    assert sum(k.endswith("_60s") for k in out) == 37 + 36
