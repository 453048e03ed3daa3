import numpy as np
import pandas as pd
import pytest

from velmora._ext import feature

FC = feature.FeatureCalculator


class Recorder(feature.PYFeatureCalculator):
    """A direct calculator whose families only record their calls."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def _family(name):
        def add(self, results_map, *args):
            self.calls.append((name, args))
            results_map[f"{name}|f|" + "-".join(map(str, args))] = len(self.calls)
            return results_map
        return add

    add_time_features = _family("time")
    add_macd_features = _family("macd")
    add_rsi_features = _family("rsi")
    add_funding_time_features = _family("funding_time")


PLAN = {"time": [[]], "macd": [[6, 12], [1, 26]], "rsi": [[30, 14], [6, 7]],
        "funding_time": [["Binance_LinearSwap"]]}
ALL = {"method": "", "patterns": []}


def test_dispatch_runs_families_in_plan_order():
    calc = Recorder()
    assert calc.func_suffix == "features"
    out = calc.process_features({"price": 1}, PLAN, ALL)
    assert calc.calls == [("time", ()), ("macd", (6, 12)), ("macd", (1, 26)), ("rsi", (30, 14)), ("rsi", (6, 7)),
                          ("funding_time", ("Binance_LinearSwap",))]
    assert list(out) == ["time|f|", "macd|f|6-12", "macd|f|1-26", "rsi|f|30-14", "rsi|f|6-7",
                         "funding_time|f|Binance_LinearSwap"]
    assert FC.get_merge_steps(PLAN) == [6, 30]


def test_dispatch_skips_empty_families_and_fails_before_calling_a_missing_one():
    calc = Recorder()
    assert calc.process_features({"a|b": 1, "c": 2}, {"nowhere": [], "macd": []}, ALL) == {"a|b": 1}
    with pytest.raises(AttributeError, match="add_nowhere_features"):
        calc.process_features({}, {"time": [[]], "nowhere": [[6]]}, ALL)
    assert calc.calls == [("time", ())]
    with pytest.raises(TypeError, match="add_time_features"):
        feature.PYFeatureCalculator().process_features({}, {"time": [[1]]}, ALL)


def test_other_suffix_dispatches_to_its_own_methods():
    class Seconds(FC):
        def add_macd_look_back(self, results_map, merge_step):
            results_map[f"macd|x|{merge_step}"] = merge_step * 10
            return results_map

    assert Seconds("look_back").process_features({}, {"macd": [[6]]}, ALL) == {"macd|x|6": 60}


@pytest.mark.parametrize("plan, steps", [
    ({"macd": [[6], [1], [6]], "rsi": [[30]], "time": [[]]}, [6, 30]),
    ({"macd": [[1]], "time": [[]], "funding_time": [["Okex_Spot"]]}, []),
    ({"macd": []}, []),
])
def test_merge_steps(plan, steps):
    assert FC.get_merge_steps(plan) == steps


def test_merge_steps_check_every_step():
    with pytest.raises(ValueError, match="only support merged interval length dividing 86400"):
        FC.get_merge_steps({"macd": [[6], [7]]})


MAP = {"price": 0, "macd|dif|6-Bi_Sw": 1, "rsi|rsi0|6-Bi_Sw": 2, "Binance_LinearSwap.close_10s": 3,
       "ret-1,2": 4, "time|day_of_week": 5}


@pytest.mark.parametrize("method, patterns, keys", [
    ("", ["zzz"], ["macd|dif|6-Bi_Sw", "rsi|rsi0|6-Bi_Sw", "time|day_of_week"]),
    (None, [], ["macd|dif|6-Bi_Sw", "rsi|rsi0|6-Bi_Sw", "time|day_of_week"]),
    ("keep", ["macd|", "|rsi0|"], ["macd|dif|6-Bi_Sw", "rsi|rsi0|6-Bi_Sw"]),
    ("keep", [], []),
    ("keep", [""], ["macd|dif|6-Bi_Sw", "rsi|rsi0|6-Bi_Sw", "time|day_of_week"]),
    ("drop", [], ["macd|dif|6-Bi_Sw", "rsi|rsi0|6-Bi_Sw", "time|day_of_week"]),
    ("drop", ["Bi_Sw"], ["time|day_of_week"]),
])
def test_select_features(method, patterns, keys):
    out = FC.select_features(MAP, {"method": method, "patterns": patterns})
    assert list(out) == keys and all(out[k] == MAP[k] for k in keys)


def test_select_features_errors():
    with pytest.raises(ValueError, match="^only support keep and drop$"):
        FC.select_features(MAP, {"method": "Keep", "patterns": []})
    for sel in ({"method": ""}, {"patterns": []}):
        with pytest.raises(KeyError):
            FC.select_features(MAP, sel)


@pytest.mark.parametrize("name, short", [("Binance_LinearSwap", "Bi_Sw"), ("Okex_Spot", "Ok_Sp"),
                                         ("Bybit_Spot", "By_Sp"), ("Spot_Binance", "Sp_Bi")])
def test_short_names(name, short):
    assert FC.get_exchange_market_short_name(name) == short


@pytest.mark.parametrize("name, error, text", [
    ("Binance", ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    ("", ValueError, "not enough values"),
    ("Binance_Linear_Swap", ValueError, r"^too many values to unpack \(expected 2\)$"),
    ("Kraken_Spot", KeyError, "Kraken"),
])
def test_short_name_errors(name, error, text):
    with pytest.raises(error, match=text):
        FC.get_exchange_market_short_name(name)


def test_adjust_cummulative_current_features():
    bar = 60 * 10**9
    ts0 = 1_700_000_000 * 10**9 // bar * bar + 10 * 10**9  # first row of a bar
    idx = pd.Index(ts0 + np.arange(12, dtype=np.int64) * 10 * 10**9, name="ts")
    ts = pd.DataFrame({"A": idx.values, "B": idx.values}, index=idx)
    ones = pd.DataFrame(1.0, index=idx, columns=["A", "B"])
    a, b = FC.adjust_cummulative_current_features(ts, ts0, 6, [ones, ones * 2])
    np.testing.assert_allclose(a["A"].values, [6, 3, 2, 1.5, 1.2, 1] * 2, rtol=1e-15)
    np.testing.assert_allclose(b["B"].values, [12, 6, 4, 3, 2.4, 2] * 2, rtol=1e-15)
    (same,) = FC.adjust_cummulative_current_features(ts, ts0, 1, [ones])
    assert (same.values == 1).all()
    # plain numbers pass through the same arithmetic
    assert FC.adjust_cummulative_current_features(ts0 + 2 * 10**10, ts0, 6, [3.0]) == [1.0 * 3 / 0.5]
