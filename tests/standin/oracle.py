"""What the stand-in engine computes, written with pandas: the inputs it derives from raw recordings
(level keys, merged-bar keys) reuse the data and feature units' oracles; the engine input tables are
built here the way the engine calculator builds them."""
import numpy as np
import pandas as pd

from tests.data.oracle import funding_hours  # noqa: F401  (the ".funding_time" level)
from tests.feature.oracle import merge  # noqa: F401  (the merged-bar keys)

DTI = 10
MARKETS = ["Binance_LinearSwap", "Binance_Spot"]


def raw_tables(rows=700, first_row=8640 * 19800 + 3, symbol="XUSDT", seed=0, nan_share=0.1):
    """Per market, a table of random raw columns for one symbol (with missing values) on a grid that
    starts inside a bar; the time index is named "ts"."""
    rng = np.random.default_rng(seed)
    index = pd.Index((np.arange(first_row, first_row + rows, dtype=np.int64) * DTI * 10**9), name="ts")
    out = {}
    for k, market in enumerate(MARKETS):
        cols = {}
        for name in ("mopen", "mhigh", "mlow", "mclose", "bq", "bid_p", "funding_rate", "index_price"):
            v = 100 + np.cumsum(rng.normal(0, 1, rows)) + k
            v[rng.random(rows) < nan_share] = np.nan
            cols[f"{name}_{DTI}s"] = v
        nxt = (index.to_numpy() // 10**9 // 28800 + 1) * 28800.0
        nxt[rng.random(rows) < nan_share] = np.nan
        nxt[:5] = np.nan
        cols[f"funding_time_sec_{DTI}s"] = nxt
        out[market] = pd.DataFrame(cols, index=index)
    return out


def engine_input(tables, symbol="XUSDT"):
    """The simulator's input: per market, the time column and the symbol's raw columns."""
    data = []
    for market, table in tables.items():
        t = table.rename(columns=lambda c: f"{market}_{symbol}.{c}")
        data.append(t.reset_index())
    return data
