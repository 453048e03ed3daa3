"""Second moments over merged-bar windows: spread, correlation and the straight-line fit.

Each row's window is a set of weighted values that sum to weight 1: the k present bars of the last n
closed bars weigh 1/k each; inside an open bar (with the interpolation flag) the oldest bar gives up
f/n of its weight to the open bar's value, f being the elapsed share of the bar. This is the weighting
of `merge_mean`, so a moment here equals the rolling mean of a product less the product of the rolling
means, but it is computed from values centred on their own window mean (two passes over the window).
Rolling sums of products cancel badly where the operands are large against their spread (epoch hours,
prices near their mean, normalised closes near 1); centred sums keep the digits.

A pair of operands is present where both are finite. A row is missing where fewer than the minimum
count of bars are present, and inside an open bar also where the open bar's pair or the oldest bar's
pair is missing.
"""
import numpy as np
import pandas as pd

from .expr import Ops, operation
from .rolling import CELLS, _min_periods, _series

def _pairs(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    gone = ~(np.isfinite(a) & np.isfinite(b))
    return np.where(gone, np.nan, a), np.where(gone, np.nan, b)


class Window:
    """The rows' windows of one or two operands: row -> closed bar, weights and open-bar share."""

    def __init__(self, inputs, m, n, interpolate):
        rows = inputs.rows
        self.size = len(rows)
        self.n = int(n)
        closes = rows % m == 0
        self.close_rows = np.flatnonzero(closes)
        bar = np.cumsum(closes) - 1
        self.live = bar >= 0
        if self.live.any():
            # a bar's value is held over the m - 1 rows after its close
            self.live &= np.arange(self.size) - self.close_rows[np.maximum(bar, 0)] <= m - 1
        self.bar = np.where(self.live, bar, 0)
        share = (rows % m) / m if interpolate and m > 1 else np.zeros(self.size)
        self.gain = share / self.n if self.n > 0 else share  # the open bar's weight

    def moments(self, x, y, cx, cy):
        """(mean x, mean y, var x, var y, cov) per row; NaN where the window is missing."""
        out = [np.full(self.size, np.nan) for _ in range(5)]
        if self.n < 1 or not len(self.close_rows):
            return out
        x, y = _pairs(x, y)
        cx, cy = _pairs(cx, cy)
        pad = np.full(self.n - 1, np.nan)
        bx = np.concatenate([pad, x[self.close_rows]])
        by = np.concatenate([pad, y[self.close_rows]])
        todo = np.flatnonzero(self.live)
        step = max(1, CELLS // (self.n + 1))
        for lo in range(0, len(todo), step):
            rows = todo[lo:lo + step]
            cells = self.bar[rows][:, None] + np.arange(self.n)
            for o, v in zip(out, _block(bx[cells], by[cells], cx[rows], cy[rows], self.gain[rows])):
                o[rows] = v
        return out


def _block(wx, wy, cx, cy, g):
    """Moments of a block of rows: window values (rows x n, oldest first), open-bar values and weights."""
    n = wx.shape[1]
    present = ~np.isnan(wx)
    k = present.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        w = present / k[:, None]
    w[:, 0] -= g
    opened = g > 0
    bad = (k < _min_periods(n)) | (opened & (np.isnan(cx) | ~present[:, 0]))
    first = np.argmax(present, axis=1)
    at = np.arange(len(k))

    def centred(win, cur):
        # deviations from the window mean, taken from a present value so that a flat window gives 0 exactly
        ref = win[at, first]
        d = np.where(present, win - ref[:, None], 0.0)
        dc = np.where(opened, cur - ref, 0.0)
        shift = (w * d).sum(axis=1) + g * dc
        return ref + shift, d - shift[:, None], dc - shift

    mx, ex, ecx = centred(wx, cx)
    my, ey, ecy = centred(wy, cy)

    def co(a, ca, b, cb):
        ea = (w * a).sum(axis=1) + g * ca
        eb = (w * b).sum(axis=1) + g * cb
        return (w * a * b).sum(axis=1) + g * ca * cb - ea * eb

    res = [mx, my, co(ex, ecx, ex, ecx), co(ey, ecy, ey, ecy), co(ex, ecx, ey, ecy)]
    for r in res:
        r[bad] = np.nan
    return res


def _moments(inputs, x, y, m, n, interpolate, cx, cy):
    x, y = _series(inputs, x), _series(inputs, y)
    cx = x if cx is None else _series(inputs, cx)
    cy = y if cy is None else _series(inputs, cy)
    values = [s.to_numpy(dtype=np.float64) for s in (x, y, cx, cy)]
    mx, my, vx, vy, cov = Window(inputs, m, n, interpolate).moments(*values)
    return [pd.Series(v, index=inputs.index) for v in (mx, my, vx, vy, cov)]


# A window whose spread is within the rounding of its values (a few units in the last place of its mean) is
# flat: a constant that went through arithmetic wobbles by an ulp, which is no spread.
FLAT = 8 * 2.0 ** -52


def _flat(var, mean):
    return var.clip(lower=0) ** 0.5 <= FLAT * mean.abs()


def merge_std(inputs, x, m, n, interpolate=False, cx=None):
    """Population spread of the window (0 on a flat window)."""
    cx = x if cx is None else cx
    mx, _, var, _, _ = _moments(inputs, x, x, m, n, interpolate, cx, cx)
    return (var.clip(lower=0) ** 0.5).mask(_flat(var, mx), 0.0)


def _flattened(mx, my, vx, vy, cov):
    """The variances of flat windows 0, and their covariances with them."""
    fx, fy = _flat(vx, mx), _flat(vy, my)
    return vx.mask(fx, 0.0), vy.mask(fy, 0.0), cov.mask(fx | fy, 0.0)


def merge_corr(inputs, x, y, m, n, interpolate=False, cx=None, cy=None):
    """Correlation of the window's pairs; missing where either operand is flat."""
    vx, vy, cov = _flattened(*_moments(inputs, x, y, m, n, interpolate, cx, cy))
    with np.errstate(invalid="ignore", divide="ignore"):
        # the spreads one at a time: their product leaves the range of doubles for values near 1e-150
        return (cov / vx ** 0.5 / vy ** 0.5).where((vx > 0) & (vy > 0))


def _fit(inputs, t, y, m, n, interpolate, ct, cy):
    """Least-squares line of y on t: slope, intercept (at t = 0) and r2 (missing where y or t is flat)."""
    mt, my, vt, vy, cov = _moments(inputs, t, y, m, n, interpolate, ct, cy)
    vt, vy, cov = _flattened(mt, my, vt, vy, cov)
    with np.errstate(invalid="ignore", divide="ignore"):
        slope = cov / vt
        r2 = ((cov / vt ** 0.5 / vy ** 0.5) ** 2).where((vt > 0) & (vy > 0))
    return slope, my - slope * mt, r2


def merge_lr_slope(inputs, t, y, m, n, interpolate=False, ct=None, cy=None):
    return _fit(inputs, t, y, m, n, interpolate, ct, cy)[0]


def merge_lr_intercept(inputs, t, y, m, n, interpolate=False, ct=None, cy=None):
    return _fit(inputs, t, y, m, n, interpolate, ct, cy)[1]


def merge_lr_r2(inputs, t, y, m, n, interpolate=False, ct=None, cy=None):
    return _fit(inputs, t, y, m, n, interpolate, ct, cy)[2]


Ops.merge_std = operation("merge_std", merge_std)
Ops.merge_corr = operation("merge_corr", merge_corr)
Ops.merge_lr_slope = operation("merge_lr_slope", merge_lr_slope)
Ops.merge_lr_intercept = operation("merge_lr_intercept", merge_lr_intercept)
Ops.merge_lr_r2 = operation("merge_lr_r2", merge_lr_r2)
