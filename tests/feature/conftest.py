import pytest

from velmora._ext import tools

_NAMES = [
    "INDEX_NAME", "RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES", "RAW_FUNDING_FEATURES",
    "RAW_INDEX_FEATURES", "PRICE_SOURCE", "MOVE_SOURCE", "FUNDING_TIME_SOURCE", "DUMP_TIME_INTERVAL",
    "ROLLING_WINDOW_NAN_LIMIT", "DATES",
]


@pytest.fixture(autouse=True)
def restore_constants():
    """Every test starts from and leaves the registry as loaded."""
    saved = {n: getattr(tools.Constants, n) for n in _NAMES}
    before = set(vars(tools.Constants))
    yield
    for n in set(vars(tools.Constants)) - before:
        delattr(tools.Constants, n)
    tools.Constants.set(saved)


import os  # noqa: E402
import sys  # noqa: E402

# family oracles are imported by their own names (oracle_<group>); the core
# oracle is imported relatively (from . import oracle), so it never takes the
# name another unit's oracle module uses
sys.path.insert(0, os.path.dirname(__file__))
