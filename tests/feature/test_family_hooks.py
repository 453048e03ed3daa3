"""What Python subclasses of the direct calculator can rely on: the working map
of add_features behaves as one complete dict, and the naming and rescaling
helpers a subclass overrides are the ones the families use."""
import numpy as np
import pandas as pd
import pytest

from . import oracle_price, oracle_volume
from .test_frame import ALL, features_map
from velmora._ext import feature, tools

PY = feature.PYFeatureCalculator
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"


class WholeMap(PY):
    """Families that use the map as a whole before the built-in ones run."""

    def add_copy_features(self, results_map, merge_step):
        seen = {"len": len(results_map), "keys": list(results_map.keys()), "iter": list(results_map),
                "items": dict(results_map.items())}
        copy = dict(results_map)
        self.seen = seen
        assert seen["keys"] == seen["iter"] == list(seen["items"]) == list(copy) and seen["len"] == len(copy)
        copy[f"copy|n|{merge_step}-Bi_Sw"] = results_map["price"]
        return copy  # a plain dict from here on

    def add_store_features(self, results_map, merge_step):
        # stored under a merged key before its pair is built: the build keeps it
        results_map[f"{SWAP}.cmclose_{10 * merge_step}s"] = results_map["price"] * 0
        return results_map


@pytest.mark.parametrize("order", [["copy", "store"], ["store", "copy"]])
def test_whole_map_use_and_stores_leave_later_families_working(order):
    fmap = features_map(n=200)
    idx = fmap["price"].index
    plan = {name: [[6]] for name in order}
    plan.update({"macd": [[6, 3, 5, 2, SWAP]], "volume": [[6, 120, SWAP, SPOT]]})
    calc = WholeMap()
    out = calc.add_features(fmap, plan, ALL, int(idx[20]), int(idx[-1]))
    assert f"{SWAP}.close_60s" in calc.seen["keys"] and f"{SPOT}.cbq_60s" in calc.seen["items"]
    # the later families read the stored open-bar close: the macd line's open-bar part is zero
    ref = {k: v for k, v in fmap.items()}
    PY().add_merged_interval_features(ref, [6])
    ref[f"{SWAP}.cmclose_60s"] = ref["price"] * 0
    oracle_price.macd(ref, 6, 3, 5, 2, SWAP)
    oracle_volume.volume(ref, 6, 120, SWAP, SPOT)
    for key in ["macd|macd0|6-3-5-2-Bi_Sw", "volume|imbalance|6-120-Bi_Sw", "volume|ref_trade_ratio|6-120-Bi_Sw-Bi_Sp"]:
        np.testing.assert_allclose(out[key].to_numpy(), ref[key].loc[idx[20]:].to_numpy(), rtol=1e-12, err_msg=key)


def test_map_operations_see_pending_entries():
    fmap = features_map(n=40)
    seen = {}

    class Probe(PY):
        def add_probe_features(self, m, merge_step):
            key, ckey = f"{SPOT}.bq_60s", f"{SPOT}.cbq_60s"
            seen["pop"] = m.pop(key)
            seen["gone"] = key not in m and ckey in m
            seen["setdefault"] = m.setdefault(ckey, None)
            del m[f"{SWAP}.open_60s"]
            seen["copy"] = m.copy()
            m.clear()
            seen["cleared"] = (len(m), f"{SWAP}.close_60s" in m)
            return m

    with pytest.raises(KeyError):  # the map is empty after clear(): the next family finds nothing
        Probe().add_features(fmap, {"probe": [[6]], "rsi": [[6, 3, SWAP]]}, ALL, 0, 2**62)
    want, want_c = feature.MergedIntervalFeatureCalculator("sum", 6).calculate(fmap[f"{SPOT}.bq_10s"])
    pd.testing.assert_frame_equal(seen["pop"], want)
    assert seen["gone"]
    pd.testing.assert_frame_equal(seen["setdefault"], want_c)
    assert f"{SWAP}.open_60s" not in seen["copy"] and f"{SWAP}.copen_60s" in seen["copy"]
    assert type(seen["copy"]) is dict and seen["cleared"] == (0, False)


def test_overridden_short_name_and_rescaling_are_used(monkeypatch):
    calls = []

    class Own(PY):
        @staticmethod
        def get_exchange_market_short_name(exchange_market):
            return exchange_market.replace("_", "")

        @staticmethod
        def adjust_cummulative_current_features(ts, ts0, merge_step, features):
            calls.append((ts.shape, ts0, merge_step, len(features)))
            return list(features)  # running sums as they are

    base = oracle_volume.random_map(rows=240, merge_steps=(6,), feeds={SWAP: ("A", "B"), SPOT: ("A", "B", "C")})
    ours = dict(base)
    Own().add_count_volume_features(ours, 6, 120, SWAP, SPOT)
    want = dict(base)
    monkeypatch.setattr(oracle_volume, "adjust", lambda ts, ts0, merge_step, features, dti=10: list(features))
    oracle_volume.count_volume(want, 6, 120, SWAP, SPOT)
    first = int(base[f"{SWAP}.bc_60s"].index[0])
    assert calls == [((240, 2), first, 6, 4), ((240, 2), first, 6, 4)]  # trade, then reference on the trade's rows
    for name in ["imbalance0", "imbalance1"]:
        got = ours[f"count_volume|{name}|6-120-BinanceLinearSwap"]
        np.testing.assert_allclose(got.to_numpy(), want[f"count_volume|{name}|6-120-Bi_Sw"].to_numpy(), rtol=1e-12)
    assert "count_volume|imbalance0_diff|6-120-BinanceLinearSwap-BinanceSpot" in ours


def test_whole_valued_float_settings_and_arguments_count_as_integers():
    base = oracle_volume.random_map(rows=240, merge_steps=(6,))
    want = dict(base)
    PY().add_volume_features(want, 6, 120, SWAP)
    PY().add_kline_engulfing_features(want, 6, 3, 4, SWAP)
    ours = dict(base)
    tools.Constants.set({"DUMP_TIME_INTERVAL": 10.0})
    try:
        PY().add_volume_features(ours, 6.0, 120.0, SWAP)
        PY().add_kline_engulfing_features(ours, 6.0, np.float64(3), 4.0, SWAP)
        merged = PY().add_merged_interval_features(features_map(n=20), [6.0])
    finally:
        tools.Constants.set({"DUMP_TIME_INTERVAL": 10})
    assert [k for k in ours if "|" in k] == [k for k in want if "|" in k]  # keys print "6-120", not "6.0-120.0"
    for k in want:
        assert ours[k].equals(want[k]), k
    assert f"{SWAP}.cbq_60s" in merged
    with pytest.raises(ValueError, match=r"^only support integer signal_time, got 120\.5$"):
        PY().add_volume_features(dict(base), 6, 120.5, SWAP)
    with pytest.raises(TypeError, match="^only support integer kline_step, got '3'$"):
        PY().add_kline_engulfing_features(dict(base), 6, "3", 4, SWAP)
