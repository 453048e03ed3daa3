"""What the feature step says of a day it cannot serve: the look-back days a window needs, counted exactly however
long the window, and why a reference feed has no table when every symbol of the day lost its reference."""
import pandas as pd
import pytest

from tests.fixtures.market_data import generate_market_data
from velmora._ext import data, feature

D = pd.Timestamp("2024-01-02").value // 10**9
ALL = {"method": "", "patterns": []}
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"


@pytest.mark.parametrize("args, days", [
    ([360, 10**18, 2, SWAP], 41666666666666667),  # 3600000000000000003600 s: a float quotient rounds it down
])
def test_the_look_back_day_count_is_exact(args, days):
    issues = feature.LookBackCalculator((D + 10) * 10**9).check_look_back({}, {"kline_engulfing": [args]}, ALL, 0)
    assert [m for _, m in issues["all_symbols"]] == [
        f"DataInsufficientWarning: Feature kline_engulfing|{name}|{'-'.join(map(str, args[:3]))}-Bi_Sw requires "
        f"look_back_days >= {days}" for name in ("oc_imbalance", "hl_imbalance")]


@pytest.fixture(scope="module")
def delisted_reference(tmp_path_factory):
    path = tmp_path_factory.mktemp("delisted_reference")
    generate_market_data(path, ["20240101", "20240102"], ["ETHUSDT"], seed=2, delisted={"ETHUSDT": ""})
    return path


@pytest.mark.parametrize("feeds, note", [
    ([SWAP, SPOT], "no symbol of the day has a reference on Binance_Spot: the reference symbol of every trade symbol "
                   "of the day ('ETHUSDT') was delisted ('' in the symbol map, recorded as 'SymbolDelistedWarning: "
                   "Ref symbol is delisted'), so the day's map holds no reference feed (Binance_LinearSwap only)"),
    ([SWAP], "Binance_Spot is not among the day's feeds (Binance_LinearSwap)"),  # true: it is not in feeds
], ids=["spot in feeds", "spot not in feeds"])
def test_a_reference_feed_without_symbols_says_why(delisted_reference, feeds, note):
    params = {"data_dir": str(delisted_reference), "look_back_days": 0, "look_ahead_days": 0,
              "static_symbols": ["ETHUSDT"], "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
              "feeds": [{"exchange": f.split("_")[0], "market": f.split("_")[1], "is_trade": f == SWAP} for f in feeds],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": "20240102"}
    features_map, issues = data.read_data_to_features_map(params)
    with pytest.raises(KeyError) as info:
        feature.add_features(features_map, issues, {"features": {"basis": [[6, 600, SWAP, SPOT]]}, "selector": ALL,
                                                     "is_validating": False, "date": "20240102"})
    assert info.value.args == ("Binance_Spot.price",) and info.value.__notes__ == [note]
