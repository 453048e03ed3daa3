"""Rolling statistics over merged bars and the element-wise operations the feature families call
(the second moments are in `moments`).

A merged bar of m base rows closes at the rows whose number since the epoch is a multiple of m. At
a closing row, a `merge_` statistic is the rolling statistic of the last n closed bars' values x
(at least `_min_periods(n)` of them present); inside a bar it holds the value of the last close.
With the interpolation flag, the rows inside a bar blend in the open bar's value cx by the elapsed
share of the bar (see each statistic).
"""
import math

import numpy as np
import pandas as pd

from .expr import Ops, operation


CELLS = 1 << 20  # window cells per block of rows in the windowed operations (memory bounded by this)


def _min_periods(n):
    """Least count of present bars in a window of n: the share of a window that may be missing is
    velmora's `Constants.ROLLING_WINDOW_NAN_LIMIT`, read at every evaluation."""
    from velmora._ext import tools
    return int(math.ceil(n * (1 - tools.Constants.ROLLING_WINDOW_NAN_LIMIT)))


def _closes(inputs, m):
    return inputs.rows % m == 0


def _spread(values, closes, m, index):
    """Values at the closing rows held over the following m - 1 rows."""
    out = pd.Series(np.nan, index=index)
    out[closes] = values
    return out.ffill(limit=m - 1) if m > 1 else out


def _share(inputs, m):
    """Elapsed share of the open bar at every row."""
    return pd.Series((inputs.rows % m) / m, index=inputs.index)


def _series(inputs, x):
    if isinstance(x, pd.Series):
        return x
    return pd.Series(float(x), index=inputs.index)


def merge_mean(inputs, x, m, n, interpolate=False, cx=None):
    x = _series(inputs, x)
    cx = x if cx is None else _series(inputs, cx)
    closes = _closes(inputs, m)
    bars = x[closes]
    new = _spread(bars.rolling(n, min_periods=_min_periods(n)).mean().to_numpy(), closes, m, inputs.index)
    if not interpolate:
        return new
    # the oldest bar of the window leaves as the open bar's share enters
    leaving = _spread(bars.shift(n - 1).to_numpy(), closes, m, inputs.index)
    out = (new * n + (cx - leaving) * _share(inputs, m)) / n
    out[closes] = new[closes]
    return out


def _closed(inputs, x, m):
    """(closing-row mask, the values at the closing rows)."""
    closes = _closes(inputs, m)
    return closes, _series(inputs, x)[closes]


def merge_ewm(inputs, x, m, n, interpolate=False, cx=None):
    """Exponential mean of the closed bars (weight 1 / (1 + n)); the open bar enters with that weight
    times its elapsed share."""
    cx = x if cx is None else cx
    closes, bars = _closed(inputs, x, m)
    new = _spread(bars.ewm(com=n, adjust=False).mean().to_numpy(), closes, m, inputs.index)
    if not interpolate:
        return new
    weight = (1 / (1 + n)) * _share(inputs, m)
    out = new * (1 - weight) + _series(inputs, cx) * weight
    out[closes] = new[closes]
    return out


def _extreme(stat):
    def merge_extreme(inputs, x, m, n, interpolate=False, cx=None):
        """Highest (lowest) closed bar of the window; inside a bar, the open bar's running extreme
        where it exceeds it."""
        cx = x if cx is None else cx
        closes, bars = _closed(inputs, x, m)
        rolled = getattr(bars.rolling(n, min_periods=_min_periods(n)), stat)()
        new = _spread(rolled.to_numpy(), closes, m, inputs.index)
        if not interpolate:
            return new
        bar = pd.Series((inputs.rows - 1) // m, index=inputs.index)
        running = getattr(_series(inputs, cx).groupby(bar), "cum" + stat)().groupby(bar).ffill()
        better = running > new if stat == "max" else running < new
        out = new.mask(running.isna() | better, running)
        out[closes] = new[closes]
        return out
    return merge_extreme


def _log(inputs, x):
    """Natural logarithm, each positive finite value through the C library's (within half an ulp)
    rather than numpy's vector routine, whose last bit differs on some values; numpy's special values
    (0 -> -inf, negatives -> NaN) otherwise."""
    out = np.log(x)
    values = np.asarray(x, dtype=float)
    if values.ndim == 0:
        return math.log(float(values)) if np.isfinite(values) and values > 0 else out
    ok = np.isfinite(values) & (values > 0)
    out[ok] = np.fromiter(map(math.log, values[ok]), float, int(ok.sum()))
    return out


def _shift(inputs, x, rows):
    return _series(inputs, x).shift(int(rows))


Ops.merge_mean = operation("merge_mean", merge_mean)
Ops.merge_ewm = operation("merge_ewm", merge_ewm)
Ops.merge_max = operation("merge_max", _extreme("max"))
Ops.merge_min = operation("merge_min", _extreme("min"))
Ops.ffill = operation("ffill", lambda inputs, x: _series(inputs, x).ffill())
Ops.abs = operation("abs", lambda inputs, x: np.abs(x))
Ops.neg = operation("neg", lambda inputs, x: -x)
Ops.log = operation("log", _log)
Ops.exp = operation("exp", lambda inputs, x: np.exp(x))
Ops.shift = operation("shift", _shift)
