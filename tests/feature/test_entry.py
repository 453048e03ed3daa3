"""add_features, the feature step of a day: the direct result, the engine result without the engine,
the look-back records, the history length and the copies each calculator works on."""
import numpy as np
import pandas as pd
import pytest

from velmora._ext import feature

from . import entry_day
from .entry_day import ALL, SPOT, SWAP

START = pd.Timestamp(entry_day.DATE).value + 10 * 10**9
END = pd.Timestamp(entry_day.DATE).value + 86400 * 10**9
BASIC = ["price", "move", "funding_rate", "funding_time"]
PLAN = {"time": [[]], "rsi": [[6, 14, SWAP]], "volume": [[6, 108000, SWAP, SPOT]]}


def snapshot(features_map):
    return [(k, id(v), v.copy()) for k, v in features_map.items()]


def assert_unchanged(features_map, before):
    assert [k for k, _, _ in before] == list(features_map)
    for key, ident, frame in before:
        assert id(features_map[key]) == ident
        pd.testing.assert_frame_equal(features_map[key], frame)


def test_without_the_engine_the_day_gets_direct_features_basic_keys_no_plan_and_look_back_records():
    fm, issues = entry_day.day()
    before = snapshot(fm)
    delisted = list(issues["SOLUSDT"])
    out_map, vorn_map, plan, out_issues = feature.add_features(fm, issues, entry_day.params(PLAN, is_validating=True))

    expected = feature.PYFeatureCalculator().add_features(dict(fm), PLAN, ALL, START, END)
    assert list(out_map) == list(expected)
    for key in expected:
        pd.testing.assert_frame_equal(out_map[key], expected[key])
    assert out_map["rsi|rsi0|6-14-Bi_Sw"].index[0] == START and out_map["price"].index[0] < START
    assert list(vorn_map) == BASIC and all(vorn_map[k] is fm[k] for k in BASIC)
    assert plan is None
    assert out_issues is issues and issues["SOLUSDT"] == delisted
    tail = "6-108000"
    assert issues["all_symbols"] == [
        [(1, 0, i), f"DataInsufficientWarning: Feature {key} requires look_back_days >= 2"]
        for i, key in enumerate([f"volume|imbalance|{tail}-Bi_Sw", f"volume|imbalance|{tail}-Bi_Sp",
                                 f"volume|imbalance_diff|{tail}-Bi_Sw-Bi_Sp",
                                 f"volume|ref_trade_ratio|{tail}-Bi_Sw-Bi_Sp"])]
    assert_unchanged(fm, before)


@pytest.mark.parametrize("history_days, look_back_days", [(3, 3), (2.5, 2), (0, 0), (1 - 1 / 8640, 0)])
def test_history_length_is_whole_days_before_the_first_row(vorn_engine, monkeypatch, history_days, look_back_days):
    seen = []

    class Recording(feature.LookBackCalculator):
        def check_look_back(self, data_issues, features, selector, look_back_days):
            seen.append((self.start_time, look_back_days))
            return super().check_look_back(data_issues, features, selector, look_back_days)

    monkeypatch.setattr(feature, "LookBackCalculator", Recording)
    first = START - int(round(history_days * 86400)) * 10**9
    index = pd.Index(np.arange(first, END + 1, 10 * 10**9), name="ts")
    fm = {"price": pd.DataFrame({"AUSDT": 1.0}, index=index)}
    _, vorn_map, plan, issues = feature.add_features(fm, {}, entry_day.params({}))
    assert seen == [(START // 10**9, look_back_days)]
    assert plan.lookback_days == look_back_days and list(vorn_map) == ["price"] and issues == {}


def test_each_calculator_gets_its_own_copy_of_the_callers_map(monkeypatch):
    fm, issues = entry_day.day()
    before = snapshot(fm)
    seen = {}

    class Direct(feature.PYFeatureCalculator):
        def add_features(self, features_map, *args):
            seen["direct"] = (features_map, list(features_map))
            features_map["spy|direct"] = features_map["price"] * 2
            del features_map["move"]
            return super().add_features(features_map, *args)

    class Engine(feature.VORNFeatureCalculator):
        def add_features(self, features_map, *args):
            seen["engine"] = (features_map, list(features_map))
            features_map["spy|engine"] = features_map["price"]
            return super().add_features(features_map, *args)

    monkeypatch.setattr(feature, "PYFeatureCalculator", Direct)
    monkeypatch.setattr(feature, "VORNFeatureCalculator", Engine)
    out_map, vorn_map, _, _ = feature.add_features(fm, issues, entry_day.params({"time": [[]]}))
    direct_map, direct_keys = seen["direct"]
    engine_map, engine_keys = seen["engine"]
    assert direct_keys == engine_keys == [k for k, _, _ in before]
    assert direct_map is not fm and engine_map is not fm and direct_map is not engine_map
    assert "spy|direct" not in engine_map and "move" in engine_map and "spy|engine" not in direct_map
    # the copies share the tables themselves: no table is copied
    assert all(engine_map[k] is fm[k] for k in fm)
    assert "move" not in out_map and list(vorn_map) == BASIC
    assert_unchanged(fm, before)


@pytest.mark.parametrize("result", [(1, 2, 3), (1,), None, 5])
def test_the_engine_result_is_unpacked_into_exactly_two(monkeypatch, result):
    class Engine(feature.VORNFeatureCalculator):
        def add_features(self, *args):
            return result

    monkeypatch.setattr(feature, "VORNFeatureCalculator", Engine)
    fm, issues = entry_day.day()
    try:
        a, b = result
    except (TypeError, ValueError) as e:
        expected = e
    with pytest.raises(type(expected)) as got:
        feature.add_features(fm, issues, entry_day.params({}))
    assert str(got.value) == str(expected)


def test_parameters_are_read_by_key_without_defaults():
    fm, issues = entry_day.day()
    params = entry_day.params({})
    del params["is_validating"]
    with pytest.raises(KeyError, match="is_validating"):
        feature.add_features(fm, issues, params)
    with pytest.raises(TypeError, match="add_features"):
        feature.add_features(fm, issues)
