import numpy as np
import pandas as pd
import pytest

from . import oracle as O
from velmora._ext import feature, tools

PY = feature.PYFeatureCalculator
FEEDS = ["Binance_LinearSwap", "Binance_Spot"]
ALL = {"method": "", "patterns": []}


def features_map(n=300, first_row=8640 * 19700 + 1, seed=0):
    rng = np.random.default_rng(seed)
    idx = O.make_index(first_row, n)

    def table():
        v = rng.normal(size=(n, 2)).cumsum(axis=0)
        v[rng.random(v.shape) < 0.1] = np.nan
        return pd.DataFrame(v, index=idx, columns=["AUSDT", "BUSDT"])

    fmap = {}
    for em in FEEDS:
        fmap[em + ".price"] = table()
        for name in tools.Constants.get_interval_features(em.split("_")[1]):
            fmap[f"{em}.{name}_10s"] = table()
            fmap[f"{em}.c{name}_10s"] = fmap[f"{em}.{name}_10s"]
    for name in tools.Constants.get_basic_features():
        fmap[name] = table()
    return fmap


class Reader(PY):
    """Reads merged tables the way a family does and records what it saw."""

    def __init__(self):
        super().__init__()
        self.seen = {}

    def add_probe_features(self, results_map, merge_step, name):
        n = 10 * merge_step
        table = results_map[f"Binance_LinearSwap.{name}_{n}s"]
        self.seen = {"table": table, "current": results_map.get(f"Binance_LinearSwap.c{name}_{n}s"),
                     "contains": f"Binance_LinearSwap.open_{n}s" in results_map,
                     "built": [k for k in dict.keys(results_map) if k.endswith(f"_{n}s")],
                     "last_row": results_map["price"].index[-1]}
        results_map[f"probe|{name}|{merge_step}-Bi_Sw"] = table * 2
        return results_map


def test_merged_keys_for_every_feed_column_and_step():
    fmap = features_map(n=70)
    before = set(fmap)
    out = PY().add_merged_interval_features(fmap, [6, 30])
    assert out is fmap
    added = [k for k in fmap if k not in before]
    assert len(added) == 36 * 2 * 2 + 34 * 2 * 2
    assert "Binance_Spot.funding_rate_60s" not in fmap and "Binance_LinearSwap.cindex_price_300s" in fmap
    for key, agg in [("bq", "sum"), ("high", "max"), ("open", "first"), ("close", "last")]:
        df, cdf = feature.MergedIntervalFeatureCalculator(agg, 30).calculate(fmap[f"Binance_Spot.{key}_10s"])
        pd.testing.assert_frame_equal(fmap[f"Binance_Spot.{key}_300s"], df)
        pd.testing.assert_frame_equal(fmap[f"Binance_Spot.c{key}_300s"], cdf)
    assert PY().add_merged_interval_features(fmap, []) is fmap


def test_add_features_frame():
    fmap = features_map()
    snapshot = dict(fmap)
    idx = fmap["price"].index
    start, end = int(idx[100]), int(idx[250])
    calc = Reader()
    plan = {"probe": [[6, "close"]], "time": [[]]}
    out = calc.add_features(fmap, plan, ALL, start, end)
    # the input map is untouched
    assert list(fmap) == list(snapshot) and all(fmap[k] is snapshot[k] for k in fmap)
    # features first, cut to the day window; basic tables whole, as given
    assert list(out) == ["probe|close|6-Bi_Sw", "time|day_of_week", "time|time_of_day0", "time|time_of_day1",
                         "price", "move", "funding_rate", "funding_time"]
    for key in list(out)[:4]:
        assert out[key].index[0] == start and out[key].index[-1] == end
    for key in tools.Constants.get_basic_features():
        assert out[key] is fmap[key]
    # the family saw rows up to the end only, and merged tables built on first read
    assert calc.seen["last_row"] == end
    want, want_c = feature.MergedIntervalFeatureCalculator("last", 6).calculate(
        fmap["Binance_LinearSwap.close_10s"].loc[:end])
    pd.testing.assert_frame_equal(calc.seen["table"], want)
    pd.testing.assert_frame_equal(calc.seen["current"], want_c)
    assert calc.seen["contains"]
    assert sorted(calc.seen["built"]) == ["Binance_LinearSwap.cclose_60s", "Binance_LinearSwap.close_60s"]
    pd.testing.assert_frame_equal(out["probe|close|6-Bi_Sw"], (want * 2).loc[start:])


def test_selection_and_plans_without_time():
    fmap = features_map(n=80)
    idx = fmap["price"].index
    out = Reader().add_features(fmap, {"probe": [[1, "close"]]}, {"method": "drop", "patterns": ["|"]},
                                int(idx[10]), int(idx[50]))
    assert list(out) == ["price", "move", "funding_rate", "funding_time"]
    out = Reader().add_features(fmap, {"probe": [[1, "close"]]}, ALL, int(idx[10]), int(idx[50]))
    assert list(out)[0] == "probe|close|1-Bi_Sw" and not any(k.startswith("time|") for k in out)


def test_missing_base_table_fails_before_any_family():
    fmap = features_map(n=40)
    del fmap["Binance_Spot.bq_10s"]
    calc = Reader()
    with pytest.raises(KeyError, match="Binance_Spot.bq_10s"):
        calc.add_features(fmap, {"probe": [[6, "close"]]}, ALL, 0, 2**62)
    assert calc.seen == {}
    # all steps 1: nothing merged, nothing looked up
    out = calc.add_features(fmap, {"probe": [[1, "close"]]}, ALL, 0, 2**62)
    assert list(out)[0] == "probe|close|1-Bi_Sw"


def test_feed_name_without_market_fails():
    fmap = features_map(n=20)
    fmap["Binance.price"] = fmap["price"]
    with pytest.raises(IndexError):
        PY().add_merged_interval_features(fmap, [6])


def test_time_features():
    day = 86400 * 10**9
    times = [10 * 10**9, 19723 * day, 19722 * day + day // 2, 19722 * day + day // 4, 19722 * day]
    price = pd.DataFrame(1.0, index=pd.Index(np.array(times, dtype=np.int64), name="ts"), columns=["A", "B"])
    out = PY().add_time_features({"price": price})
    assert list(out) == ["price", "time|day_of_week", "time|time_of_day0", "time|time_of_day1"]
    dow = out["time|day_of_week"]
    assert dow.dtypes.tolist() == [np.int64, np.int64] and dow["B"].tolist() == [4, 1, 0, 0, 0]
    assert out["time|time_of_day1"]["A"].iloc[3] == pytest.approx(1, abs=1e-12)
    assert out["time|time_of_day0"]["A"].iloc[4] == pytest.approx(1, abs=1e-12)
    ts = pd.DataFrame(np.repeat(np.array(times, dtype=np.int64)[:, None], 2, axis=1), index=price.index,
                      columns=price.columns)
    np.testing.assert_array_equal(out["time|time_of_day0"].values, np.cos(ts / 1e9 / 86400 * 2 * np.pi).values)
    np.testing.assert_array_equal(out["time|time_of_day1"].values, np.sin(ts / 1e9 / 86400 * 2 * np.pi).values)
    with pytest.raises(KeyError, match="price"):
        PY().add_time_features({})
