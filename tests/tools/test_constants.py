import subprocess
import sys

import pytest

from tests.limits import HANG
from velmora._ext import tools

C = tools.Constants

TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq", "mc",
       "bbo_mid_move"]
BOOK = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q", "bid_l5_pq", "ask_l5_pq",
        "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]
ALL_RAW = TRADE + BBO + BOOK + ["funding_rate", "funding_time_sec", "index_price"]


def test_values_at_load_in_a_fresh_process():
    code = (
        "from velmora._ext import tools as t; C = t.Constants\n"
        "print([k for k in vars(C) if k.isupper()])\n"
        "print(C.INDEX_NAME, C.DUMP_TIME_INTERVAL, C.ROLLING_WINDOW_NAN_LIMIT, C.DATES, C.PRICE_SOURCE,"
        " C.MOVE_SOURCE, C.FUNDING_TIME_SOURCE)\n"
        "print(C.RAW_TRADE_FEATURES + C.RAW_BBO_FEATURES + C.RAW_ORDERBOOK_FEATURES + C.RAW_FUNDING_FEATURES"
        " + C.RAW_INDEX_FEATURES)\n"
        "print([k for k, v in vars(C).items() if isinstance(v, classmethod)])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=HANG).stdout
    lines = out.splitlines()
    assert lines[0] == str(["INDEX_NAME", "RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES",
                            "RAW_FUNDING_FEATURES", "RAW_INDEX_FEATURES", "PRICE_SOURCE", "MOVE_SOURCE",
                            "FUNDING_TIME_SOURCE", "DUMP_TIME_INTERVAL", "ROLLING_WINDOW_NAN_LIMIT", "DATES"])
    assert lines[1] == "ts 10 0.1 [] mclose bbo_mid_move funding_time_sec"
    assert lines[2] == str(ALL_RAW)
    assert lines[3] == str(["set", "get_raw_features", "get_multiplied_and_divided_features",
                            "get_interval_features", "get_non_interval_features", "get_basic_features",
                            "get_agg_type"])


@pytest.mark.parametrize("market, n", [("LinearSwap", 37), ("Spot", 34), ("linearswap", 34)])
def test_raw_features_per_market(market, n):
    names = C.get_raw_features(market)
    assert names == [f"{x}_10s" for x in ALL_RAW[:n]]
    assert C.get_raw_features() == C.get_raw_features(market="LinearSwap")


def test_raw_features_follow_interval_and_are_fresh_lists():
    first = C.get_raw_features()
    first.append("x")
    assert len(C.get_raw_features()) == 37
    tools.set_constants({"DUMP_TIME_INTERVAL": 60})
    assert all(n.endswith("_60s") for n in C.get_raw_features())
    assert C.get_raw_features()[-3:] == ["funding_rate_60s", "funding_time_sec_60s", "index_price_60s"]
    tools.set_constants({"DUMP_TIME_INTERVAL": 60.0})  # a whole-valued float writes its decimal integer
    assert C.get_raw_features()[0] == "open_60s"


@pytest.mark.parametrize("market, n_mult", [("LinearSwap", 11), ("Spot", 10)])
def test_multiplied_and_divided(market, n_mult):
    mult, div = C.get_multiplied_and_divided_features(market)
    assert mult == (["open", "high", "low", "close", "mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p",
                     "index_price"])[:n_mult]
    assert div == ["bq", "sq", "bid_q", "ask_q", "bid_idq", "ask_idq"] + BOOK[:6]


def test_multiplied_with_short_lists_takes_what_is_there():
    C.set({"RAW_TRADE_FEATURES": ["a", "b"], "RAW_BBO_FEATURES": []})
    mult, div = C.get_multiplied_and_divided_features("Spot")
    assert mult == ["a", "b"] and div == BOOK[:6]


def test_interval_non_interval_and_basic_features():
    assert C.get_interval_features() == [n for n in ALL_RAW if n != "funding_time_sec"]
    assert C.get_interval_features("Spot") == TRADE + BBO + BOOK
    assert C.get_non_interval_features() == ["price", "funding_rate", "funding_time", "index_price"]
    assert C.get_non_interval_features("Spot") == ["price"]
    assert C.get_basic_features() == ["price", "move", "funding_rate", "funding_time"]
    assert C.get_basic_features(False) == [] and C.get_basic_features(is_trade=0) == []
    C.set({"FUNDING_TIME_SOURCE": "funding_rate"})
    interval = C.get_interval_features()
    assert "funding_rate" not in interval and "funding_time_sec" in interval and len(interval) == 36
    assert C.get_basic_features() == ["price", "move", "funding_time", "funding_time_sec"]


@pytest.mark.parametrize("names, agg", [
    (["open", "mopen"], "first"),
    (["high", "mhigh"], "max"),
    (["low", "mlow"], "min"),
    (["close", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "funding_rate", "funding_time_sec", "index_price"]
     + BOOK, "last"),
    (["bc", "sc", "bq", "sq", "bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"], "sum"),
])
def test_agg_type_groups(names, agg):
    assert [C.get_agg_type(n) for n in names] == [agg] * len(names)


def test_agg_type_unknown_lists_all_raw_names():
    with pytest.raises(ValueError) as e:
        C.get_agg_type(feature="price")
    assert str(e.value) == "only support " + str(ALL_RAW)


def test_agg_type_is_by_position():
    C.set({"RAW_TRADE_FEATURES": ["o", "h", "l", "c", "v"]})
    assert [C.get_agg_type(n) for n in "ohlcv"] == ["first", "max", "min", "last", "sum"]
    with pytest.raises(ValueError, match=r"^only support \['o', 'h', 'l', 'c', 'v', 'mopen'"):
        C.get_agg_type("open")


def test_set_creates_replaces_and_keeps_values_unconverted():
    dates = ["20240101", "20240102"]
    C.set({})
    assert C.DUMP_TIME_INTERVAL == 10
    tools.set_constants(constants_dict={"DATES": dates, "NEW_THING": 1.5})
    assert C.DATES is dates and C.NEW_THING == 1.5
    with pytest.raises(TypeError):
        C.set({"ROLLING_WINDOW_NAN_LIMIT": 0.2, 3: "x"})
    assert C.ROLLING_WINDOW_NAN_LIMIT == 0.2  # keys before the failing one are kept
