"""Rolling statistics that locate values inside the window of merged bars: quantiles and the time
elapsed since the window's highest or lowest value was set (bars as in `rolling`)."""
import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

from .expr import Ops, operation
from .rolling import CELLS, _closed, _extreme, _min_periods, _series, _spread

def _nothing(inputs):
    """A window of no bar holds no value."""
    return pd.Series(np.nan, index=inputs.index)


def _windows(values, n):
    """Row j: the closed-bar values j - n + 1 ... j, missing before the first bar."""
    padded = np.concatenate([np.full(n - 1, np.nan), values])
    return sliding_window_view(padded, n)


def _weighted_quantile(values, weights, q):
    """Per row, the weighted q-quantile of the present values: the target (1 - q) * w1 + q * W on the
    cumulative weight of the values in ascending order (w1 the smallest value's weight, W the total),
    linear between the neighbouring values, the largest where no running weight passes the target."""
    present = ~np.isnan(values)
    order = np.argsort(np.where(present, values, np.inf), axis=1, kind="stable")
    v = np.take_along_axis(values, order, axis=1)
    w = np.take_along_axis(np.where(present, weights, 0.0), order, axis=1)
    count = present.sum(axis=1)
    rows = np.arange(len(v))
    top = v[rows, np.maximum(count - 1, 0)]
    if q == 0:
        out = v[:, 0].copy()
    elif q == 1:
        out = top.copy()
    else:
        cum = np.cumsum(w, axis=1)
        target = (1 - q) * w[:, 0] + q * cum[:, -1]
        passed = cum > target[:, None]
        k = np.argmax(passed, axis=1)
        prev = np.maximum(k - 1, 0)
        lo, hi = v[rows, prev], v[rows, k]
        c_lo, c_hi = cum[rows, prev], cum[rows, k]
        with np.errstate(invalid="ignore", divide="ignore"):
            between = lo + (hi - lo) * (target - c_lo) / (c_hi - c_lo)
        out = np.where(k == 0, v[:, 0], between)
        out = np.where(passed.any(axis=1), out, top)
    out[count == 0] = np.nan
    return out


def merge_quantile(inputs, x, m, n, q, interpolate=False, cx=None):
    """Linear q-quantile of the closed bars of the window. Inside a bar, the weighted quantile of
    those bars and the open bar's value: the open bar weighs its elapsed share, the oldest bar of the
    window the rest, the others 1; missing where the window lacks bars or the open bar its value."""
    x = _series(inputs, x)
    cx = x if cx is None else _series(inputs, cx)
    if n < 1:
        return _nothing(inputs)
    closes, bars = _closed(inputs, x, m)
    need = _min_periods(n)
    new = _spread(bars.rolling(n, min_periods=need).quantile(q).to_numpy(), closes, m, inputs.index)
    if not interpolate or m == 1:
        return new
    windows = _windows(bars.to_numpy(dtype=np.float64), n)
    last = np.cumsum(closes) - 1  # the latest closed bar of every row
    i = np.asarray(inputs.rows) % m
    cxv = cx.to_numpy(dtype=np.float64)
    out = np.full(len(x), np.nan)
    todo = np.flatnonzero((i > 0) & (last >= 0) & ~np.isnan(cxv))
    step = max(1, CELLS // (n + 1))
    for start in range(0, len(todo), step):
        r = todo[start:start + step]
        closed = windows[last[r]]
        enough = (~np.isnan(closed)).sum(axis=1) >= need
        r, closed = r[enough], closed[enough]
        share = i[r] / m
        weights = np.ones((len(r), n + 1))
        oldest = np.maximum(n - 1 - last[r], 0)  # the first column holding a bar
        weights[np.arange(len(r)), oldest] = 1 - share
        weights[:, n] = share
        out[r] = _weighted_quantile(np.column_stack([closed, cxv[r]]), weights, q)
    out = pd.Series(out, index=inputs.index)
    out[closes] = new[closes]
    return out


def _first_extreme(values, n, need, sign):
    """Per closed bar, the position of the window's highest (sign 1) or lowest (-1) bar, the earliest
    among equals; -1 where fewer than `need` bars are present."""
    windows = _windows(sign * values, n)
    position = np.full(len(values), -1, dtype=np.int64)
    step = max(1, CELLS // n)
    for start in range(0, len(values), step):
        block = windows[start:start + step]
        present = ~np.isnan(block)
        at = np.argmax(np.where(present, block, -np.inf), axis=1)
        rows = np.arange(start, start + len(block))
        position[rows] = np.where(present.sum(axis=1) >= need, rows - (n - 1) + at, -1)
    return position


def extreme_at(inputs, x, m, n, interpolate, t, cx, stat):
    """Time on the operand t (nanoseconds) of the window's highest ("max") or lowest ("min") bar: the
    closing time of that bar on closing rows; inside a bar, the latest row at which the interpolated
    extreme changed since the close, else the closing rows' time."""
    x = _series(inputs, x)
    t = _series(inputs, t).astype(np.float64)
    if n < 1:
        return _nothing(inputs)
    closes, bars = _closed(inputs, x, m)
    position = _first_extreme(bars.to_numpy(dtype=np.float64), n, _min_periods(n), 1 if stat == "max" else -1)
    bar_times = t[closes].to_numpy()
    plain = np.where(position >= 0, bar_times[np.maximum(position, 0)], np.nan)
    at = _spread(plain, closes, m, inputs.index)
    if interpolate:
        running = _extreme(stat)(inputs, x, m, n, True, cx)
        carried = running.ffill()
        at = t.where(carried.diff() != 0)
        at[closes] = plain
        at = at.ffill().where(running.notna())
    return at


def _extreme_time(stat):
    def merge_extreme_time(inputs, x, m, n, interpolate=False, t=None, cx=None):
        """Seconds elapsed on the time operand t (nanoseconds) since the time of the window's highest
        (lowest) bar (`extreme_at`)."""
        t = _series(inputs, t).astype(np.float64)
        return (t - extreme_at(inputs, x, m, n, interpolate, t, cx, stat)) / 1e9

    return merge_extreme_time


Ops.merge_quantile = operation("merge_quantile", merge_quantile)
Ops.merge_maxtime = operation("merge_maxtime", _extreme_time("max"))
Ops.merge_mintime = operation("merge_mintime", _extreme_time("min"))
