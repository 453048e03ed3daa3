"""Small hand-made price paths for the worked cases of the label steps."""
import numpy as np
import pandas as pd

from tests.label import oracle
from velmora._ext import label

T0 = pd.Timestamp("2024-01-02").value  # a whole minute: merged bars of 6 rows close on whole minutes
STEP = 10 * 10**9


def times(n):
    return T0 + STEP * np.arange(1, n + 1, dtype=np.int64)


def table(columns, n=None):
    """A table on the 10-second grid from {symbol: values} (or one list for the symbol "A")."""
    if not isinstance(columns, dict):
        columns = {"A": columns}
    data = {k: np.asarray(v, dtype=float) for k, v in columns.items()}
    n = n or len(next(iter(data.values())))
    return pd.DataFrame(data, index=pd.Index(times(n), name="ts")).rename_axis(columns="symbol")


def prepared(prices, rule="range", merge_step=1, weighted=False, inner=False, move=None, rate=None, funding_time=None,
             start=0, end=None, prepare=True):
    """A prepared path over `prices`; the day runs from row `start` to row `end` (the last row by default)."""
    price = table(prices)
    n = len(price)
    zeros = price * 0
    p = label.ReturnPreparedData(rule, inner, merge_step, weighted, int(price.index[start]),
                                 int(price.index[n - 1 if end is None else end]), price,
                                 zeros.cumsum() if move is None else table(move),
                                 zeros if rate is None else table(rate),
                                 zeros + 1 if funding_time is None else table(funding_time))
    if prepare:
        p.prepare_all()
    return p


def calculator(**options):
    params = oracle.default_params(**options)
    return label.ReturnCalculator(*[params[k] for k in oracle.OPTIONS])


def target_table(p, rows):
    """Target times from target rows ({symbol: rows} or one list)."""
    if not isinstance(rows, dict):
        rows = {"A": rows}
    ts = p.horizon_cs.index.to_numpy()
    return pd.DataFrame({k: ts[np.asarray(v)] for k, v in rows.items()}, index=p.horizon_cs.index).rename_axis(
        columns="symbol")


def rows_of(target, symbol="A"):
    """A symbol's target times back to row numbers."""
    return list(np.searchsorted(target.index.to_numpy(), target[symbol].to_numpy()))
