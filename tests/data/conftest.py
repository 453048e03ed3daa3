import shutil

import pytest

from velmora._ext import tools

from tests.fixtures.market_data import generate_market_data

_NAMES = ["INDEX_NAME", "PRICE_SOURCE", "MOVE_SOURCE", "FUNDING_TIME_SOURCE", "DUMP_TIME_INTERVAL",
          "RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES", "RAW_FUNDING_FEATURES",
          "RAW_INDEX_FEATURES"]

DAYS = ["20240101", "20240102", "20240103"]
SYMBOLS = ["BTCUSDT", "ETHUSDT", "1000PEPEUSDT", "SOLUSDT", "XRPUSDT"]
FEEDS = [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "Binance", "market": "Spot", "is_trade": False}]


@pytest.fixture(autouse=True)
def restore_constants():
    saved = {n: getattr(tools.Constants, n) for n in _NAMES}
    yield
    tools.Constants.set(saved)


@pytest.fixture(scope="session")
def tree(tmp_path_factory):
    """Three days, five symbols, two sources, with one of each planted fault:
    - ETHUSDT LinearSwap 20240102 missing from primary (backup has it);
    - BTCUSDT Spot 20240103 unreadable in primary and missing from backup;
    - the daily meta file of 20240102 missing (read when building 20240103);
    - SOLUSDT's reference symbol delisted (""), XRPUSDT delisted ("NULL");
    - 2% of primary's value cells blank (backup complete)."""
    out = tmp_path_factory.mktemp("tree")
    return generate_market_data(
        out, DAYS, SYMBOLS, seed=11, sources=("primary", "backup"),
        missing_files=[("primary", "LinearSwap", "ETHUSDT", "20240102"), ("backup", "Spot", "BTCUSDT", "20240103")],
        unreadable_files=[("primary", "Spot", "BTCUSDT", "20240103")],
        missing_daily_meta=["20240102"], delisted={"SOLUSDT": "", "XRPUSDT": "NULL"},
        blank_cells={"primary": 0.02})


@pytest.fixture
def params(tree):
    return {"data_dir": tree["data_dir"], "look_back_days": 1, "look_ahead_days": 1,
            "static_symbols": list(SYMBOLS), "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
            "feeds": [dict(f) for f in FEEDS], "sources": ["primary", "backup"], "is_sources_combined": False,
            "mapping": "default", "date": "20240102"}


@pytest.fixture(scope="session")
def two_sources(tmp_path_factory):
    """Two days, two symbols, two complete sources (for tests that damage a copy)."""
    out = tmp_path_factory.mktemp("two_sources") / "data"
    return generate_market_data(out, ["20240101", "20240102"], ["BTCUSDT", "ETHUSDT"], seed=5,
                                sources=("primary", "backup"))["data_dir"]


@pytest.fixture
def two_sources_copy(two_sources, tmp_path):
    """A copy of `two_sources` of the test's own."""
    out = str(tmp_path / "data")
    shutil.copytree(two_sources, out)
    return out


def day_params(data_dir, **changes):
    """The data parameters of the second day of `two_sources`, read from the first source alone."""
    p = {"data_dir": data_dir, "look_back_days": 1, "look_ahead_days": 0, "static_symbols": ["BTCUSDT", "ETHUSDT"],
         "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any", "feeds": [dict(f) for f in FEEDS],
         "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": "20240102"}
    p.update(changes)
    return p
