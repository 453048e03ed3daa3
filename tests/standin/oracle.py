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


def exact_moments(rows, x, y, cx, cy, m, n, interpolate, limit=0.1):
    """The window moments in exact rational arithmetic, per row: (mean x, mean y, var x, var y, cov) as
    Fractions, or None where the window is missing. The window rule is that of the rolling mean: at a
    bar's closing row the mean of the last n closed bars' present pairs (at least ceil(n * (1 - limit))
    of them), held over the bar's other rows; with `interpolate` (and m > 1) a row inside the open bar
    adds (open-bar value - oldest bar's value) * elapsed share / n."""
    from fractions import Fraction

    def pairs(a, b):
        gone = np.isnan(a) | np.isnan(b)
        return np.where(gone, np.nan, a), np.where(gone, np.nan, b)

    x, y = pairs(np.asarray(x, float), np.asarray(y, float))
    cx, cy = pairs(np.asarray(cx, float), np.asarray(cy, float))
    closes = np.flatnonzero(np.asarray(rows) % m == 0)
    need = int(np.ceil(n * (1 - limit)))
    out = []
    for r in range(len(rows)):
        b = np.searchsorted(closes, r, side="right") - 1
        window = [closes[i] for i in range(b - n + 1, b + 1) if i >= 0]
        present = [i for i in window if not np.isnan(x[i])]
        share = Fraction(int(rows[r] % m), m) if interpolate and m > 1 else Fraction(0)
        oldest = closes[b - n + 1] if b - n + 1 >= 0 else None
        if b < 0 or len(present) < need or (share and (oldest is None or np.isnan(x[oldest]) or np.isnan(cx[r]))):
            out.append(None)
            continue

        def mean(f):
            s = sum(f(i, x, y) for i in present) / len(present)
            return s + (f(r, cx, cy) - f(oldest, x, y)) * share / n if share else s

        mx, my = mean(lambda i, a, c: Fraction(a[i])), mean(lambda i, a, c: Fraction(c[i]))
        vx = mean(lambda i, a, c: Fraction(a[i]) ** 2) - mx * mx
        vy = mean(lambda i, a, c: Fraction(c[i]) ** 2) - my * my
        cov = mean(lambda i, a, c: Fraction(a[i]) * Fraction(c[i])) - mx * my
        out.append((mx, my, vx, vy, cov))
    return out
