"""One day's features map read from a generated market-data tree (one look-back day, one look-ahead
day, a trade symbol whose reference symbol is delisted), built once per test session."""
import copy
import functools
import tempfile

from velmora._ext import data

from tests.fixtures.market_data import generate_market_data

DATE = "20240102"
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT"]  # SOLUSDT's reference symbol is delisted
ALL = {"method": "", "patterns": []}

_keep = []


@functools.lru_cache(maxsize=None)
def _read():
    folder = tempfile.TemporaryDirectory()
    _keep.append(folder)
    generate_market_data(folder.name, ["20240101", DATE, "20240103"], SYMBOLS, seed=5, delisted={"SOLUSDT": ""})
    params = {"data_dir": folder.name, "look_back_days": 1, "look_ahead_days": 1, "static_symbols": SYMBOLS,
              "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
              "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                        {"exchange": "Binance", "market": "Spot", "is_trade": False}],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": DATE}
    return data.read_data_to_features_map(params)


def day():
    """(features_map, data_issues): a fresh mapping and issues over shared tables."""
    features_map, data_issues = _read()
    return dict(features_map), copy.deepcopy(data_issues)


def params(features, is_validating=False, selector=ALL):
    return {"features": features, "selector": selector, "is_validating": is_validating, "date": DATE}
