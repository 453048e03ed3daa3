"""LookBackCalculator: the start-time arithmetic, every family's rule at a day start (the worked
values), the keys against the direct families' keys, and the check with its data-issue records."""
import pandas as pd
import pytest

from velmora._ext import feature

from . import entry_day
from .entry_day import ALL, SPOT, SWAP

D = pd.Timestamp("2024-01-02").value // 10**9  # a midnight, in seconds
LB = feature.LookBackCalculator


def calc():
    return LB((D + 10) * 10**9)


@pytest.mark.parametrize("time, merge_step, signal_step, raw, result", [
    (D + 10, 1, 360, True, D - 3580),
    (D + 10, 6, 60, True, D - 3590),
    (D + 10, 6, 60, False, D - 3540),
    (D - 3540, 6, 5, True, D - 3830),
    (D, 6, 1, False, D),            # a bar end, one bar, no raw extension: the bar end itself
    (D + 10, 1, 1, True, D + 10),   # merge step 1: no raw extension
    (D + 10, 6, 0, True, D + 10),   # no bar: the open bar's first row
])
def test_calculate_start_time(time, merge_step, signal_step, raw, result):
    assert LB.calculate_start_time(time, merge_step, signal_step, raw) == result
    assert calc().calculate_start_time(time, merge_step, signal_step, raw) == result


def test_start_time_is_whole_seconds_and_reads_the_interval_at_call_time():
    assert calc().start_time == D + 10 and calc().func_suffix == "look_back"
    assert LB(1_704_153_610_500_000_000).start_time == 1_704_153_610
    feature_tools = __import__("velmora._ext", fromlist=["tools"]).tools
    feature_tools.Constants.set({"DUMP_TIME_INTERVAL": 5})
    assert LB.calculate_start_time(D + 5, 6, 2, True) == D - 30 - 25
    feature_tools.Constants.set({"DUMP_TIME_INTERVAL": 10.0})  # a whole float is that integer
    assert type(LB.calculate_start_time(D + 10, 6, 60, True)) is int
    feature_tools.Constants.set({"DUMP_TIME_INTERVAL": 0})
    with pytest.raises(ValueError, match="DUMP_TIME_INTERVAL"):
        LB.calculate_start_time(D + 10, 6, 60, True)


def keys(family, names, tail):
    return [f"{family}|{n}|{tail}" for n in names]


def worked(family, args, pairs):
    return pytest.param(family, args, pairs, id=f"{family}{args}")


def one(family, names, tail, value):
    return {k: value for k in keys(family, names, tail)}


# Worked values at a day start, T = D + 10 s, DUMP_TIME_INTERVAL 10.
WORKED = [
    worked("time", (), {"time|day_of_week": 0, "time|time_of_day0": 0, "time|time_of_day1": 0}),
    worked("rsi", (6, 5, SWAP), one("rsi", ["rsi0", "rsi1"], "6-5-Bi_Sw", 300)),
    worked("rsi", (1, 6, SWAP), one("rsi", ["rsi0", "rsi1"], "1-6-Bi_Sw", 50)),
    worked("macd", (6, 3, 6, 2, SWAP), {"macd|macd0|6-3-6-2-Bi_Sw": 360, "macd|macd1|6-3-6-2-Bi_Sw": 420,
                                        "macd|macd2|6-3-6-2-Bi_Sw": 420}),
    worked("price_move_range", (6, 300, SWAP), one("price_move_range", ["range0", "range1"], "6-300-Bi_Sw", 300)),
    worked("price_trend", (6, 300, SWAP), one("price_trend", ["slope", "r2", "prediction"], "6-300-Bi_Sw", 540)),
    worked("price_volume_corr", (6, 300, SWAP), {"price_volume_corr|corr0|6-300-Bi_Sw": 300,
                                                 "price_volume_corr|corr1|6-300-Bi_Sw": 360}),
    worked("price_volume_corr", (6, 350, SWAP), {"price_volume_corr|corr0|6-350-Bi_Sw": 300,
                                                 "price_volume_corr|corr1|6-350-Bi_Sw": 360}),
    worked("ohlcv", (6, 300, SWAP), one("ohlcv", ["open", "high", "low", "vwap"], "6-300-Bi_Sw", 300)),
    worked("ohlcv", (6, 300, SWAP, SPOT), {**one("ohlcv", ["open", "high", "low", "vwap"], "6-300-Bi_Sw", 300),
                                           "ohlcv|vwap|6-300-Bi_Sp": 300, "ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp": 300}),
    worked("high_low_quantile", (6, 300, [0.05, 0.7], SWAP),
           one("high_low_quantile", ["high_0.05", "low_0.95", "high_0.7", "low_0.3"], "6-300-Bi_Sw", 300)),
    worked("high_low_quantile", (6, 300, [], SWAP), {}),
    worked("volatility", (6, 300, SWAP), {"volatility|ret_std|6-300-Bi_Sw": 360,
                                          **one("volatility", ["std_norm_high", "std_norm_low"], "6-300-Bi_Sw", 300)}),
    worked("high_low_time", (6, 300, SWAP),
           {**one("high_low_time", ["high_time0", "low_time0", "high_low_time_diff"], "6-300-Bi_Sw", 300),
            **one("high_low_time", ["high_time1", "low_time1"], "6-300-Bi_Sw", 540)}),
    worked("volume", (6, 3600, SWAP), {"volume|imbalance|6-3600-Bi_Sw": 3600}),
    worked("volume", (1, 3600, SWAP), {"volume|imbalance|1-3600-Bi_Sw": 3590}),
    worked("volume", (6, 100, SWAP), {"volume|imbalance|6-100-Bi_Sw": 60}),
    worked("volume", (6, 50, SWAP), {"volume|imbalance|6-50-Bi_Sw": 0}),
    worked("volume", (1, 5, SWAP), {"volume|imbalance|1-5-Bi_Sw": -10}),
    worked("volume", (6, 3600, SWAP, SPOT),
           {"volume|imbalance|6-3600-Bi_Sw": 3600, "volume|imbalance|6-3600-Bi_Sp": 3600,
            "volume|imbalance_diff|6-3600-Bi_Sw-Bi_Sp": 3600, "volume|ref_trade_ratio|6-3600-Bi_Sw-Bi_Sp": 3600}),
    worked("directional_volume", (6, 300, SWAP, SPOT),
           {**one("directional_volume", ["imbalance"], "6-300-Bi_Sw", 300),
            **one("directional_volume", ["imbalance"], "6-300-Bi_Sp", 300),
            **one("directional_volume", ["imbalance_diff"], "6-300-Bi_Sw-Bi_Sp", 300)}),
    worked("count_volume", (6, 300, SWAP, SPOT),
           {**one("count_volume", ["imbalance0", "imbalance1"], "6-300-Bi_Sw", 300),
            **one("count_volume", ["imbalance0", "imbalance1"], "6-300-Bi_Sp", 300),
            **one("count_volume", ["imbalance0_diff", "imbalance1_diff"], "6-300-Bi_Sw-Bi_Sp", 300)}),
    worked("volume_spike_ohlcv", (6, 300, SWAP, SPOT),
           {**one("volume_spike_ohlcv", ["open", "high", "low", "close", "vwap"], "6-300-Bi_Sw", 300),
            "volume_spike_ohlcv|vwap|6-300-Bi_Sp": 300, "volume_spike_ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp": 300}),
    worked("price_hl_volume", (1, 300, SWAP, SPOT),
           {**one("price_hl_volume", ["imbalance0", "imbalance1"], "1-300-Bi_Sw", 290),
            **one("price_hl_volume", ["imbalance0", "imbalance1"], "1-300-Bi_Sp", 290),
            **one("price_hl_volume", ["imbalance0_diff", "imbalance1_diff"], "1-300-Bi_Sw-Bi_Sp", 290)}),
    worked("kline_engulfing", (6, 3, 10, SWAP), one("kline_engulfing", ["oc_imbalance", "hl_imbalance"],
                                                     "6-3-10-Bi_Sw", 720)),
    worked("kline_engulfing", (1, 3, 10, SWAP), one("kline_engulfing", ["oc_imbalance", "hl_imbalance"],
                                                     "1-3-10-Bi_Sw", 110)),
    worked("spread", (30, 3600, SWAP), {"spread|spread0|Bi_Sw": 0, "spread|spread1|30-3600-Bi_Sw": 3600,
                                        "spread|spread2|30-3600-Bi_Sw": 3600}),
    worked("bbo_idq", (30, 3600, SWAP), {"bbo_idq|imbalance|30-3600-Bi_Sw": 3600}),
    worked("bbo_count", (30, 3600, SWAP), {"bbo_count|imbalance|30-3600-Bi_Sw": 3900}),
    worked("bbo_move", (30, 3600, SWAP), {"bbo_move|net_ratio|30-3600-Bi_Sw": 3900,
                                          "bbo_move|move|30-3600-Bi_Sw": 3600}),
    worked("bbo_move", (6, 300, SWAP), {"bbo_move|net_ratio|6-300-Bi_Sw": 360, "bbo_move|move|6-300-Bi_Sw": 300}),
    worked("bbo_move", (30, 1000, SWAP), {"bbo_move|net_ratio|30-1000-Bi_Sw": 1200,
                                          "bbo_move|move|30-1000-Bi_Sw": 900}),
    worked("bbo_move", (1, 3600, SWAP), {"bbo_move|net_ratio|1-3600-Bi_Sw": 3600,
                                         "bbo_move|move|1-3600-Bi_Sw": 3590}),
    worked("bbo_move", (60, 300, SWAP), {"bbo_move|net_ratio|60-300-Bi_Sw": 600, "bbo_move|move|60-300-Bi_Sw": 0}),
    worked("ob_volume", (30, 3600, [1, 5], SWAP), one("ob_volume", ["imbalance_l1", "imbalance_l5"],
                                                      "30-3600-Bi_Sw", 3600)),
    worked("ob_center", (30, 3600, [1, 5], SWAP), one("ob_center", ["center_l1", "center_l5"], "30-3600-Bi_Sw", 3600)),
    worked("ob_center", (30, 3600, [], SWAP), {}),
    worked("basis", (6, 3600, SWAP, SPOT), {"basis|basis0|Bi_Sw-Bi_Sp": 0, "basis|basis1|6-3600-Bi_Sw-Bi_Sp": 3600,
                                            "basis|basis2|6-3600-Bi_Sw-Bi_Sp": 3600}),
    worked("funding_rate", (6, 3600, SWAP), {"funding_rate|rate0|Bi_Sw": 0, "funding_rate|rate1|6-3600-Bi_Sw": 3600,
                                             "funding_rate|rate2|6-3600-Bi_Sw": 3600}),
    worked("funding_rate", (1, 300, SWAP), {"funding_rate|rate0|Bi_Sw": 0, "funding_rate|rate1|1-300-Bi_Sw": 290,
                                            "funding_rate|rate2|1-300-Bi_Sw": 290}),
    worked("index", (6, 100, SWAP), {"index|basis0|Bi_Sw": 0, "index|basis1|6-100-Bi_Sw": 60,
                                     "index|basis2|6-100-Bi_Sw": 60}),
    worked("fixedstart", (6, SWAP), {f"fixedstart|{n}|6-Bi_Sw": v for n, v in [
        ("open0", 60), ("open1", 0), ("high0", 60), ("high1", 0), ("low0", 60), ("low1", 0), ("imbalance0", 60),
        ("imbalance1", 0), ("imbalance2", 0)]}),
    worked("fixedstart", (1, SWAP), {f"fixedstart|{n}|1-Bi_Sw": v for n, v in [
        ("open0", 0), ("open1", -10), ("high0", 0), ("high1", -10), ("low0", 0), ("low1", -10), ("imbalance0", 0),
        ("imbalance1", -10), ("imbalance2", -10)]}),
    worked("funding_time", (SWAP,), {"funding_time|time0|Bi_Sw": 0, "funding_time|time1|Bi_Sw": 0}),
]


@pytest.mark.parametrize("family, args, expected", WORKED)
def test_worked_values_at_a_day_start(family, args, expected):
    seed = {"other": 1}
    out = getattr(calc(), f"add_{family}_look_back")(seed, *args)
    assert out is seed
    assert list(out.items()) == [("other", 1)] + list(expected.items())
    assert all(type(v) is int for v in out.values())


def test_repeated_argument_lists_keep_the_first_place_and_the_last_value():
    plan = {"spread": [[6, 300, SWAP], [30, 3600, SWAP]], "volume": [[6, 300, SWAP, SPOT], [6, 300, SWAP]],
            "rsi": [[6, 5, SWAP], [6, 5, SWAP]]}
    out = calc().process_features({}, plan, ALL)
    assert list(out)[:3] == ["spread|spread0|Bi_Sw", "spread|spread1|6-300-Bi_Sw", "spread|spread2|6-300-Bi_Sw"]
    assert list(out).count("rsi|rsi0|6-5-Bi_Sw") == 1 and len(out) == 3 + 2 + 4 + 2


@pytest.mark.parametrize("family, args, error, message", [
    ("rsi", (6, 5, "Binance"), ValueError, "not enough values to unpack"),
    ("volume", (6, 300, SWAP, "Kraken_Spot"), KeyError, "Kraken"),
    ("basis", (6, 300, SWAP), ValueError, "not enough values to unpack"),
    ("high_low_quantile", (6, 300, [0.5, 1e-05], SWAP), ValueError, "decimals"),
    ("high_low_quantile", (6, 300, [1], SWAP), ValueError, "decimals"),
    ("price_trend", (6, "300", SWAP), TypeError, "unsupported operand"),
    ("fixedstart", (6,), TypeError, "add_fixedstart_look_back"),
])
def test_bad_arguments_fail(family, args, error, message):
    with pytest.raises(error, match=message):
        getattr(calc(), f"add_{family}_look_back")({}, *args)


# Every family's plan with typical arguments: the look-back keys are the direct family's keys.
PLANS = {
    "time": [[]], "macd": [[6, 12, 26, 9, SWAP]], "rsi": [[6, 14, SWAP]],
    "price_move_range": [[6, 300, SWAP]], "price_trend": [[6, 300, SWAP]], "price_volume_corr": [[6, 300, SWAP]],
    "ohlcv": [[6, 300, SWAP, SPOT], [1, 600, SWAP]], "high_low_quantile": [[6, 300, [0.05, 0.7], SWAP]],
    "volatility": [[6, 300, SWAP]], "high_low_time": [[6, 300, SWAP]],
    "volume": [[6, 300, SWAP, SPOT], [1, 600, SWAP]], "directional_volume": [[6, 300, SWAP, SPOT]],
    "count_volume": [[6, 300, SWAP, SPOT]], "price_hl_volume": [[6, 300, SWAP, SPOT]],
    "volume_spike_ohlcv": [[6, 300, SWAP, SPOT]], "kline_engulfing": [[6, 3, 10, SWAP]],
    "spread": [[6, 300, SWAP]], "bbo_idq": [[6, 300, SWAP]], "bbo_count": [[6, 300, SWAP]],
    "bbo_move": [[6, 300, SWAP]], "ob_volume": [[6, 300, [1, 5], SWAP]], "ob_center": [[6, 300, [1, 5], SWAP]],
    "basis": [[6, 300, SWAP, SPOT]], "fixedstart": [[6, SWAP]], "funding_rate": [[6, 300, SWAP]],
    "funding_time": [[SWAP]], "index": [[6, 300, SWAP]],
}


@pytest.mark.parametrize("family", list(PLANS))
def test_keys_are_the_direct_familys_keys(family):
    if not hasattr(feature.PYFeatureCalculator, f"add_{family}_features"):
        pytest.skip(f"no direct {family} family yet")
    plan = {family: PLANS[family]}
    fm, _ = entry_day.day()
    start = (D + 10) * 10**9
    direct = feature.PYFeatureCalculator().add_features(fm, plan, ALL, start, start + 86390 * 10**9)
    assert list(calc().process_features({}, plan, ALL)) == [k for k in direct if "|" in k]


def test_whole_float_arguments_give_the_direct_keys():
    plan = {"rsi": [[6, 14.0, SWAP]], "volume": [[6, 300.0, SWAP, SPOT]], "kline_engulfing": [[6, 3.0, 10.0, SWAP]]}
    plan = {k: v for k, v in plan.items() if hasattr(feature.PYFeatureCalculator, f"add_{k}_features")}
    fm, _ = entry_day.day()
    start = (D + 10) * 10**9
    direct = feature.PYFeatureCalculator().add_features(fm, plan, ALL, start, start + 86390 * 10**9)
    look_back = calc().process_features({}, plan, ALL)
    assert list(look_back) == [k for k in direct if "|" in k]
    assert look_back["volume|imbalance|6-300-Bi_Sw"] == 300


def test_every_family_has_a_rule():
    assert set(PLANS) == {name[4:-10] for name in dir(LB) if name.endswith("_look_back") and name.startswith("add_")}


# ------------------------------------------------------------------ the check

class Needs(LB):
    """A family whose argument is the need itself, under "need|x|<seconds>" (and "need" without "|")."""

    def add_need_look_back(self, look_back_map, seconds):
        look_back_map[f"need|x|{seconds}"] = seconds
        look_back_map["need"] = seconds
        return look_back_map


def message(key, days):
    return f"DataInsufficientWarning: Feature {key} requires look_back_days >= {days}"


@pytest.mark.parametrize("look_back_days, needs, named", [
    (1, [86400, 86401], {86401: 2}),
    (0, [10, 0, -10], {10: 1}),
    (2, [2 * 86400 + 1, 86400 * 5], {2 * 86400 + 1: 3, 86400 * 5: 5}),
])
def test_check_records_each_need_beyond_the_loaded_days(look_back_days, needs, named):
    issues = {"all_symbols": [["old", "entry"]], "BTCUSDT": [[(0, 1, 0), "x"]]}
    out = Needs((D + 10) * 10**9).check_look_back(issues, {"need": [[n] for n in needs]}, ALL, look_back_days)
    assert out is issues and issues["BTCUSDT"] == [[(0, 1, 0), "x"]]
    assert issues["all_symbols"] == [["old", "entry"]] + [
        [(1, 0, i), message(f"need|x|{n}", d)] for i, (n, d) in enumerate(named.items())]


def test_check_without_shortfall_adds_no_key_and_numbering_restarts_per_check():
    check = Needs((D + 10) * 10**9).check_look_back
    issues = {}
    assert check(issues, {}, ALL, 0) == {} and check(issues, {"need": [[0], [-10]]}, ALL, 0) == {}
    check(issues, {"need": [[20]]}, ALL, 0)
    check(issues, {"need": [[30], [40]]}, ALL, 0)
    assert [e[0] for e in issues["all_symbols"]] == [(1, 0, 0), (1, 0, 0), (1, 0, 1)]


def test_check_reads_only_selected_keys():
    plan = {"need": [[100], [200]]}
    issues = Needs((D + 10) * 10**9).check_look_back({}, plan, {"method": "drop", "patterns": ["|100"]}, 0)
    assert issues == {"all_symbols": [[(1, 0, 0), message("need|x|200", 1)]]}
    with pytest.raises(ValueError, match="only support keep and drop"):
        Needs(0).check_look_back({}, plan, {"method": "only", "patterns": []}, 0)
    with pytest.raises(AttributeError, match="add_nowhere_look_back"):
        Needs(0).check_look_back({}, {"nowhere": [[1]]}, ALL, 0)


TRADE_REF = "merge_step, signal_time, trade_exchange_market, ref_exchange_market=''"
SINGLE = "merge_step, signal_time, exchange_market"
SIGNATURES = {
    "time": "", "macd": "merge_step, fast_step, slow_step, signal_step, exchange_market",
    "rsi": "merge_step, signal_step, exchange_market", "price_move_range": SINGLE, "price_trend": SINGLE,
    "price_volume_corr": SINGLE, "ohlcv": TRADE_REF, "high_low_quantile": "merge_step, signal_time, quantiles, exchange_market",
    "volatility": SINGLE, "high_low_time": SINGLE, "volume": TRADE_REF, "directional_volume": TRADE_REF,
    "count_volume": TRADE_REF, "volume_spike_ohlcv": TRADE_REF, "price_hl_volume": TRADE_REF,
    "kline_engulfing": "merge_step, kline_step, signal_step, exchange_market", "spread": SINGLE, "bbo_idq": SINGLE,
    "bbo_count": SINGLE, "bbo_move": SINGLE, "ob_volume": "merge_step, signal_time, levels, exchange_market",
    "ob_center": "merge_step, signal_time, levels, exchange_market", "basis": TRADE_REF,
    "fixedstart": "merge_step, exchange_market", "funding_rate": SINGLE, "funding_time": "exchange_market",
    "index": SINGLE,
}


@pytest.mark.parametrize("family", list(SIGNATURES))
def test_rule_signatures(family):
    import inspect
    expected = ", ".join(p for p in ("self, look_back_map", SIGNATURES[family]) if p)
    assert str(inspect.signature(getattr(LB, f"add_{family}_look_back"))) == f"({expected})"
