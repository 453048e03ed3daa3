"""Rolling statistics over merged bars and the element-wise operations the feature families call.

A merged bar of m base rows closes at the rows whose number since the epoch is a multiple of m. At
a closing row, a `merge_` statistic is the rolling statistic of the last n closed bars' values x
(at least ceil(n * (1 - NAN_LIMIT)) of them present); inside a bar it holds the value of the last
close. With the interpolation flag, the rows inside a bar blend in the open bar's value cx by the
elapsed share of the bar (see each statistic).
"""
import math

import numpy as np
import pandas as pd

from .expr import Ops, operation

NAN_LIMIT = 0.1


def _min_periods(n):
    return int(math.ceil(n * (1 - NAN_LIMIT)))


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


def merge_std(inputs, x, m, n, interpolate=False, cx=None):
    """Population spread from the rolling means of x and x squared (0 where rounding leaves it below)."""
    x = _series(inputs, x)
    cx = x if cx is None else _series(inputs, cx)
    var = merge_mean(inputs, x * x, m, n, interpolate, cx * cx) - merge_mean(inputs, x, m, n, interpolate, cx) ** 2
    return var.clip(lower=0) ** 0.5


def _moments(inputs, x, y, m, n, interpolate, cx, cy):
    """Rolling means of x, y and their products over the rows where both are present."""
    x, y = _series(inputs, x), _series(inputs, y)
    cx = x if cx is None else _series(inputs, cx)
    cy = y if cy is None else _series(inputs, cy)
    gone, cgone = x.isna() | y.isna(), cx.isna() | cy.isna()
    x, y, cx, cy = x.mask(gone), y.mask(gone), cx.mask(cgone), cy.mask(cgone)

    def mean(a, ca):
        return merge_mean(inputs, a, m, n, interpolate, ca)

    mx, my = mean(x, cx), mean(y, cy)
    cov = mean(x * y, cx * cy) - mx * my
    vx, vy = mean(x * x, cx * cx) - mx * mx, mean(y * y, cy * cy) - my * my
    return mx, my, cov, vx, vy, (vx <= 0) | (vy <= 0)


def merge_corr(inputs, x, y, m, n, interpolate=False, cx=None, cy=None):
    _, _, cov, vx, vy, flat = _moments(inputs, x, y, m, n, interpolate, cx, cy)
    return (cov / (vx * vy) ** 0.5).mask(flat)


def _centred(inputs, t, ct):
    """The time operand less its first present value (the fit is conditioned on small numbers), and
    that value."""
    t = _series(inputs, t)
    present = t.dropna()
    origin = float(present.iloc[0]) if len(present) else 0.0
    ct = t if ct is None else _series(inputs, ct)
    return t - origin, ct - origin, origin


def _fit(inputs, t, y, m, n, interpolate, ct, cy):
    t, ct, origin = _centred(inputs, t, ct)
    mt, my, cov, vt, vy, flat = _moments(inputs, t, y, m, n, interpolate, ct, cy)
    slope = cov / vt
    return slope, my - slope * (mt + origin), (cov * cov / (vt * vy)).mask(flat)


def merge_lr_slope(inputs, t, y, m, n, interpolate=False, ct=None, cy=None):
    return _fit(inputs, t, y, m, n, interpolate, ct, cy)[0]


def merge_lr_intercept(inputs, t, y, m, n, interpolate=False, ct=None, cy=None):
    return _fit(inputs, t, y, m, n, interpolate, ct, cy)[1]


def merge_lr_r2(inputs, t, y, m, n, interpolate=False, ct=None, cy=None):
    return _fit(inputs, t, y, m, n, interpolate, ct, cy)[2]


def _shift(inputs, x, rows):
    return _series(inputs, x).shift(int(rows))


Ops.merge_mean = operation("merge_mean", merge_mean)
Ops.merge_ewm = operation("merge_ewm", merge_ewm)
Ops.merge_max = operation("merge_max", _extreme("max"))
Ops.merge_min = operation("merge_min", _extreme("min"))
Ops.merge_std = operation("merge_std", merge_std)
Ops.merge_corr = operation("merge_corr", merge_corr)
Ops.merge_lr_slope = operation("merge_lr_slope", merge_lr_slope)
Ops.merge_lr_intercept = operation("merge_lr_intercept", merge_lr_intercept)
Ops.merge_lr_r2 = operation("merge_lr_r2", merge_lr_r2)
Ops.ffill = operation("ffill", lambda inputs, x: _series(inputs, x).ffill())
Ops.abs = operation("abs", lambda inputs, x: np.abs(x))
Ops.neg = operation("neg", lambda inputs, x: -x)
Ops.log = operation("log", lambda inputs, x: np.log(x))
Ops.exp = operation("exp", lambda inputs, x: np.exp(x))
Ops.shift = operation("shift", _shift)
