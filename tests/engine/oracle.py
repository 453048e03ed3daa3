"""The engine kernels' rules in their straightforward form: every window is
gathered and sorted from scratch, sums run in plain order. The reference for
the tests and the benchmark."""
import math

import numpy as np


def weighted_quantile(values, weights, n_total, q):
    pairs = [(float(values[j]), float(weights[j])) for j in range(n_total) if not math.isnan(values[j])]
    if not pairs:
        return math.nan
    pairs.sort(key=lambda p: p[0])  # stable
    if q == 0:
        return pairs[0][0]
    if q == 1:
        return pairs[-1][0]
    total = 0.0
    for _, w in pairs:
        total += w
    target = (1 - q) * pairs[0][1] + total * q
    prev = 0.0
    for k, (v, w) in enumerate(pairs):
        cur = prev + w
        if cur > target:
            if k == 0:
                return pairs[0][0]
            v0 = pairs[k - 1][0]
            return v0 + (v - v0) * ((target - prev) / (cur - prev))
        prev = cur
    return pairs[-1][0]


def rolling_weighted_quantile(df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx):
    n_rows, n_cols = df_values.shape
    out = np.full((n_rows, n_cols), np.nan)
    n_bars = (n_rows + merge_step - start_idx - 1) // merge_step
    vbuf = np.full(rolling_step + 1, np.nan)
    wbuf = np.full(rolling_step + 1, np.nan)
    for c in range(n_cols):
        for b in range(min_periods - 1, n_bars):
            rb = start_idx + merge_step * b
            bars = range(max(0, b - rolling_step + 1), b + 1)
            e = len(bars)
            for pos, k in enumerate(bars):
                vbuf[pos] = df_values[start_idx + merge_step * k, c]
            if np.count_nonzero(~np.isnan(vbuf[:e])) < min_periods or merge_step == 1:
                continue
            for i in range(1, merge_step):
                r = rb + i
                if r >= n_rows:
                    continue
                p = cdf_values[r, c]
                if math.isnan(p):
                    continue
                vbuf[e] = p
                wbuf[0] = 1 - i / merge_step
                wbuf[1:e] = 1.0
                wbuf[e] = i / merge_step
                out[r, c] = weighted_quantile(vbuf, wbuf, e + 1, q)
    return out


def rolling_weighted_quantile_numpy(df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx):
    """The same straightforward rule vectorised over columns: each row's windows
    are gathered and stable-sorted from scratch, sums accumulated in order."""
    n_rows, n_cols = df_values.shape
    out = np.full((n_rows, n_cols), np.nan)
    n_bars = (n_rows + merge_step - start_idx - 1) // merge_step
    closes = df_values[start_idx::merge_step][:n_bars]
    for b in range(min_periods - 1, n_bars):
        lo = max(0, b - rolling_step + 1)
        win = closes[lo:b + 1]  # e x n_cols
        e = win.shape[0]
        enough = np.count_nonzero(~np.isnan(win), axis=0) >= min_periods
        if merge_step == 1 or not enough.any():
            continue
        rb = start_idx + merge_step * b
        for i in range(1, merge_step):
            r = rb + i
            if r >= n_rows:
                break
            p = cdf_values[r]
            vals = np.vstack([win, p[None, :]])  # (e + 1) x n_cols
            w = np.ones(e + 1)
            w[0] = 1 - i / merge_step
            w[e] = i / merge_step
            wts = np.broadcast_to(w[:, None], vals.shape)
            order = np.argsort(vals, axis=0, kind="stable")  # NaN last
            sv = np.take_along_axis(vals, order, axis=0)
            sw = np.where(np.isnan(sv), 0.0, np.take_along_axis(wts, order, axis=0))
            cum = np.cumsum(sw, axis=0)  # sequential sums
            nvalid = np.count_nonzero(~np.isnan(sv), axis=0)
            cols = np.arange(n_cols)
            last = sv[np.maximum(nvalid - 1, 0), cols]
            total = cum[-1]
            target = (1 - q) * sw[0] + total * q
            above = cum > target[None, :]
            above &= np.arange(e + 1)[:, None] < nvalid[None, :]
            has = above.any(axis=0)
            k = np.argmax(above, axis=0)
            km1 = np.maximum(k - 1, 0)
            v0, v1 = sv[km1, cols], sv[k, cols]
            c0 = np.where(k > 0, cum[km1, cols], 0.0)
            c1 = cum[k, cols]
            with np.errstate(invalid="ignore", divide="ignore"):
                res = np.where(k == 0, sv[0], v0 + (v1 - v0) * ((target - c0) / (c1 - c0)))
            res = np.where(has, res, last)
            if q == 0:
                res = sv[0]
            elif q == 1:
                res = last
            ok = enough & ~np.isnan(p)
            out[r, ok] = res[ok]
    return out


def first_hitting_time(tvalues, log_pvalues, threshold, sign):
    n, k = log_pvalues.shape
    out = np.empty((n, k), dtype=np.int64)
    for c in range(k):
        x = log_pvalues[:, c]
        for s in range(n):
            out[s, c] = tvalues[-1]
            for t in range(s, n):
                if (x[t] - x[s]) * sign >= threshold:
                    out[s, c] = tvalues[t]
                    break
    return out
