"""The merged-bar and rolling-statistic rules written with pandas/numpy, step
by step, for the tests and the benchmark."""
from collections import deque

import numpy as np
import pandas as pd

DTI = 10
NS = 10**9


def make_index(first_row, n, dti=DTI):
    """n grid times starting at row number first_row (ns since the epoch)."""
    return pd.Index((np.arange(first_row, first_row + n, dtype=np.int64) * dti * NS), name="ts")


def random_table(n, symbols, first_row=8640 * 19700, nan_share=0.15, seed=0, gaps=True):
    rng = np.random.default_rng(seed)
    v = rng.normal(100.0, 3.0, (n, symbols)).cumsum(axis=0) / 10
    if gaps:
        v[rng.random(v.shape) < nan_share] = np.nan
        # a few whole gaps, longer than a bar
        for j in range(symbols):
            s = rng.integers(0, max(n - 30, 1))
            v[s:s + rng.integers(5, 30), j] = np.nan
    return pd.DataFrame(v, index=make_index(first_row, n), columns=[f"S{j}" for j in range(symbols)])


def row_numbers(index, dti=DTI):
    return np.asarray(index, dtype=np.int64) / 1e9 / dti


def start_idx(index, m, dti=DTI):
    n0 = row_numbers(index[:1], dti)[0]
    return int(m - (((n0 - 1) % m) + 1))


def min_periods(w, limit=0.1):
    return int(np.ceil(w * (1 - limit)))


# ---- merged bars -------------------------------------------------------------

def merge(cdf, agg, m, dti=DTI):
    n = row_numbers(cdf.index, dti)
    b = np.floor((n - 1) / m).astype(np.int64)
    c = (np.floor(n / m) - 1).astype(np.int64)
    g = cdf.groupby(b)
    if agg in ("first", "max", "min", "last"):
        bars = getattr(g, agg)()
    else:
        bars = g.sum(min_count=1)
    new_df = pd.DataFrame(bars.reindex(c).values, index=cdf.index, columns=cdf.columns)
    seen = cdf.notna().astype(int).groupby(b).cumsum() > 0
    if agg == "first":
        cur = g.transform("first").where(seen)
    elif agg == "last":
        cur = g.ffill()
    elif agg in ("max", "min"):
        cur = getattr(g, "cum" + agg)()
        cur = cur.groupby(b).ffill()
    else:
        cur = g.cumsum()
    cur = cur.copy()
    s0 = start_idx(cdf.index, m, dti)
    cur.iloc[s0::m] = new_df.iloc[s0::m].values
    return new_df, cur


# ---- rolling statistics --------------------------------------------------------

def find_rolling_extreme_position(values, w, minp, sign):
    n = len(values)
    position = np.full(n, -1, dtype=np.int64)
    dq = deque()
    valid = 0
    for i in range(n):
        while dq and dq[0] <= i - w:
            dq.popleft()
        if not np.isnan(values[i]):
            valid += 1
            while dq and sign * values[dq[-1]] < sign * values[i]:
                dq.pop()
            dq.append(i)
        if i >= w and not np.isnan(values[i - w]):
            valid -= 1
        if valid >= minp:
            position[i] = dq[0]
    return position


def plain(df, stat, m, w, q=None, dti=DTI, limit=0.1):
    minp = min_periods(w, limit)
    s0 = start_idx(df.index, m, dti)
    S = df.iloc[s0::m]
    if stat == "mean":
        r = S.rolling(w, min_periods=minp).mean()
    elif stat == "ewm":
        r = S.ewm(com=w, adjust=False).mean()
    elif stat in ("max", "min"):
        r = getattr(S.rolling(w, min_periods=minp), stat)()
    elif stat == "quantile":
        r = S.rolling(w, min_periods=minp).quantile(q)
    else:
        sign = 1 if stat[:3] == "max" else -1
        times = np.asarray(S.index, dtype=np.int64).astype(float)
        cols = {}
        for c in S.columns:
            pos = find_rolling_extreme_position(S[c].values, w, minp, sign)
            cols[c] = np.where(pos >= 0, times[np.maximum(pos, 0)], np.nan)
        r = pd.DataFrame(cols, index=S.index)
    out = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
    out.iloc[s0::m] = r.values
    if m > 1:
        out = out.ffill(limit=m - 1)
    return out


def weighted_quantile(values, weights, q):
    ok = ~np.isnan(values)
    v, wt = values[ok], weights[ok]
    if len(v) == 0:
        return np.nan
    order = np.argsort(v, kind="stable")
    v, wt = v[order], wt[order]
    if q == 0:
        return v[0]
    if q == 1:
        return v[-1]
    total = 0.0
    for x in wt:
        total += x
    target = (1 - q) * wt[0] + total * q
    run = 0.0
    for k in range(len(v)):
        prev = run
        run += wt[k]
        if run > target:
            if k == 0:
                return v[0]
            return v[k - 1] + (v[k] - v[k - 1]) * ((target - prev) / (run - prev))
    return v[-1]


def rolling_weighted_quantile(dfv, cdfv, m, w, q, minp, s0):
    n, ncol = dfv.shape
    out = np.full((n, ncol), np.nan)
    nb = (n + m - s0 - 1) // m
    for c in range(ncol):
        for b in range(minp - 1, nb):
            first = max(0, b - w + 1)
            vals = np.array([dfv[s0 + m * k, c] for k in range(first, b + 1)])
            if (~np.isnan(vals)).sum() < minp or m == 1:
                continue
            for i in range(1, m):
                r = s0 + m * b + i
                if r >= n or np.isnan(cdfv[r, c]):
                    continue
                wts = np.ones(len(vals) + 1)
                wts[0] = 1 - i / m
                wts[-1] = i / m
                out[r, c] = weighted_quantile(np.append(vals, cdfv[r, c]), wts, q)
    return out


def interpolated(df, cdf, stat, m, w, q=None, dti=DTI, limit=0.1, quantile_kernel=None):
    new_df = plain(df, stat, m, w, q, dti, limit)
    minp = min_periods(w, limit)
    s0 = start_idx(df.index, m, dti)
    n = row_numbers(df.index, dti)
    interval_num = ((n - 1) / m).astype(np.int64)
    f = (n % m) / m
    if stat == "ewm":
        cw = (1 / (1 + w)) * f
        out = new_df.mul(1 - cw, axis=0) + cdf.mul(cw, axis=0)
    elif stat == "mean":
        lagged = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
        lagged.iloc[s0::m] = df.iloc[s0::m].shift(w - 1).values
        if m > 1:
            lagged = lagged.ffill(limit=m - 1)
        out = (new_df * w + (cdf - lagged).mul(f, axis=0)) / w
    elif stat in ("max", "min"):
        rm = getattr(cdf.groupby(interval_num), "cum" + stat)()
        rm = rm.groupby(interval_num).ffill()
        better = rm > new_df if stat == "max" else rm < new_df
        out = new_df.mask(rm.isna() | better, rm)
    elif stat == "quantile":
        kernel = quantile_kernel or rolling_weighted_quantile
        arr = kernel(df.values, cdf.values, m, w, q, minp, s0)
        out = pd.DataFrame(np.asarray(arr), index=df.index, columns=df.columns)
    else:
        ts = pd.DataFrame(np.repeat(np.asarray(df.index, dtype=np.int64)[:, None], df.shape[1], axis=1),
                          index=df.index, columns=df.columns).astype(float)
        rsm = interpolated(df, cdf, stat[:3], m, w, dti=dti, limit=limit)
        out = ts.mask(rsm.ffill().diff() == 0)
        out.iloc[s0::m] = new_df.iloc[s0::m].values
        out = out.ffill().mask(rsm.isna())
    out = out.copy()
    out.iloc[s0::m] = new_df.iloc[s0::m].values
    return out


def basic(df, cdf, stat, m, w, interpolate, q=None, quantile_kernel=None, **kw):
    if interpolate:
        return interpolated(df, cdf, stat, m, w, q, quantile_kernel=quantile_kernel, **kw)
    return plain(df, stat, m, w, q, **kw)


def moments(x, y, cx, cy, m, w, interpolate, dti=DTI, limit=0.1):
    """The window moments of a pair, per row: (mean x, mean y, var x, var y, cov) tables. The window's
    weighted points are those of the rolling mean: the present pairs (both values finite) of the last
    w bars, 1/k each; with `interpolate` a row inside the open bar moves f/w of the oldest bar's weight
    to the open bar's pair (missing where either pair is missing). The moments are taken in two passes,
    as deviations from a present value of the window and then from their weighted mean."""
    index, columns = x.index, x.columns
    n, s0 = len(index), start_idx(index, m, dti)
    minp = min_periods(w, limit)

    def pairs(a, b):
        a, b = a.to_numpy(dtype=float), b.to_numpy(dtype=float)
        gone = ~(np.isfinite(a) & np.isfinite(b))
        return np.where(gone, np.nan, a), np.where(gone, np.nan, b)

    x, y = pairs(x, y)
    cx, cy = pairs(cx, cy)
    closes = np.arange(s0, n, m)
    pad = np.full((w - 1, x.shape[1]), np.nan)
    wx = np.lib.stride_tricks.sliding_window_view(np.vstack([pad, x[closes]]), w, axis=0)  # bars, cols, w
    wy = np.lib.stride_tricks.sliding_window_view(np.vstack([pad, y[closes]]), w, axis=0)
    present = ~np.isnan(wx)
    k = present.sum(axis=-1)
    first = np.argmax(present, axis=-1)[..., None]
    out = [np.full(x.shape, np.nan) for _ in range(5)]
    with np.errstate(invalid="ignore", divide="ignore"):
        def centre(win):
            ref = np.take_along_axis(win, first, -1)[..., 0]
            d = np.nan_to_num(win - ref[..., None])
            return ref, d, d.sum(axis=-1) / k

        rx, dx, shift_x = centre(wx)
        ry, dy, shift_y = centre(wy)
        ex, ey = dx - np.where(present, shift_x[..., None], 0), dy - np.where(present, shift_y[..., None], 0)
        sums = [ex.sum(-1), ey.sum(-1), (ex * ex).sum(-1), (ey * ey).sum(-1), (ex * ey).sum(-1)]
        for i in range(m if interpolate and m > 1 else 1):
            rows = closes + i
            keep = rows < n
            rows, b = rows[keep], np.flatnonzero(keep)
            g = i / m / w
            if i:
                ox, oy = ex[b, :, 0], ey[b, :, 0]  # the oldest bar's deviations
                ux = cx[rows] - rx[b] - shift_x[b]
                uy = cy[rows] - ry[b] - shift_y[b]
            else:
                ox = oy = ux = uy = 0.0
            mx = sums[0][b] / k[b] + (ux - ox) * g
            my = sums[1][b] / k[b] + (uy - oy) * g
            vx = sums[2][b] / k[b] + (ux * ux - ox * ox) * g - mx * mx
            vy = sums[3][b] / k[b] + (uy * uy - oy * oy) * g - my * my
            cov = sums[4][b] / k[b] + (ux * uy - ox * oy) * g - mx * my
            bad = (k[b] < minp) | (k[b] == 0)
            if i:
                bad |= ~present[b, :, 0] | np.isnan(ux)
            for o, v in zip(out, (rx[b] + shift_x[b] + mx, ry[b] + shift_y[b] + my, vx, vy, cov)):
                o[rows] = np.where(bad, np.nan, v)
    if not (interpolate and m > 1) and m > 1:
        for o in out:
            o[:] = pd.DataFrame(o).ffill(limit=m - 1).to_numpy()
            o[:s0] = np.nan
    return [pd.DataFrame(o, index=index, columns=columns) for o in out]


def derived(df, ref_df, cdf, ref_cdf, stat, m, w, interpolate, **kw):
    if stat in ("std", "lr", "corr"):
        if stat == "std":
            ref_df, ref_cdf = df, cdf
        mx, my, vx, vy, cov = moments(df, ref_df, cdf, ref_cdf, m, w, interpolate, **kw)
        if stat == "std":
            return vx.clip(lower=0) ** 0.5
        flat = (vx <= 0) | (vy <= 0)
        if stat == "corr":
            return (cov / (vx * vy) ** 0.5).clip(-1, 1).mask(flat)
        slope = cov / vx
        return slope, my - slope * mx, (cov * cov / (vx * vy)).clip(upper=1).mask(flat)
    # maxref / minref
    rst = basic(ref_df, ref_cdf, stat[:3] + "time", m, w, interpolate, **kw)
    s0 = start_idx(df.index, m, kw.get("dti", DTI))
    out = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
    for c in df.columns:
        valid = rst[c].notna().values
        times = rst[c].values[valid].astype(np.int64)
        values = np.full(len(df), np.nan)
        values[valid] = df[c].loc[times].values
        if interpolate:
            cvalues = np.full(len(df), np.nan)
            cvalues[valid] = cdf[c].loc[times].values
            cvalues[s0::m] = values[s0::m]
            out[c] = cvalues
        else:
            out[c] = values
    return out


def rolling_weighted_quantile_vectorized(dfv, cdfv, m, w, q, minp, s0, chunk=16):
    """The same rule as rolling_weighted_quantile, vectorised with numpy over
    rows and columns (same operation order, so the same bits)."""
    n, ncol = dfv.shape
    out = np.full((n, ncol), np.nan)
    nb = (n + m - s0 - 1) // m
    if m == 1 or nb <= 0:
        return out
    bars = np.arange(nb)
    closes = s0 + m * bars
    S = dfv[closes]  # nb x ncol
    # window values, oldest first: nb x (w) x ncol, missing before the table start
    win = np.full((nb, w, ncol), np.nan)
    for k in range(w):
        src = bars - (w - 1 - k)
        ok = src >= 0
        win[ok, k] = S[src[ok]]
    first_pos = np.maximum(0, w - 1 - bars)  # window position of the oldest existing bar
    counts = (~np.isnan(win)).sum(axis=1)  # nb x ncol
    for i in range(1, m):
        rows = closes + i
        okb = (rows < n) & (bars >= minp - 1)
        b_idx = bars[okb]
        r_idx = rows[okb]
        for c0 in range(0, ncol, chunk):
            cs = slice(c0, min(c0 + chunk, ncol))
            vals = np.concatenate([win[b_idx, :, cs], cdfv[r_idx, cs][:, None, :]], axis=1)  # B x (w+1) x C
            wts = np.ones_like(vals)
            wts[np.arange(len(b_idx)), first_pos[b_idx], :] = 1 - i / m
            wts[:, -1, :] = i / m
            valid = ~np.isnan(vals)
            order = np.argsort(np.where(valid, vals, np.inf), axis=1, kind="stable")
            sv = np.take_along_axis(vals, order, 1)
            sw = np.take_along_axis(wts, order, 1)
            sval = np.take_along_axis(valid, order, 1)
            sw = np.where(sval, sw, 0.0)
            nvalid = sval.sum(axis=1)  # B x C
            cum = np.cumsum(sw, axis=1)
            total = cum[:, -1, :]
            target = (1 - q) * sw[:, 0, :] + total * q
            above = (cum > target[:, None, :]) & sval
            k = np.where(above.any(axis=1), above.argmax(axis=1), -1)
            last = np.take_along_axis(sv, np.maximum(nvalid - 1, 0)[:, None, :], 1)[:, 0, :]
            kk = np.maximum(k, 1)
            vk = np.take_along_axis(sv, kk[:, None, :], 1)[:, 0, :]
            vp = np.take_along_axis(sv, (kk - 1)[:, None, :], 1)[:, 0, :]
            ck = np.take_along_axis(cum, kk[:, None, :], 1)[:, 0, :]
            cp = np.take_along_axis(cum, (kk - 1)[:, None, :], 1)[:, 0, :]
            with np.errstate(invalid="ignore", divide="ignore"):
                interp = vp + (vk - vp) * ((target - cp) / (ck - cp))
            res = np.where(k == 0, sv[:, 0, :], np.where(k < 0, last, interp))
            if q == 0:
                res = sv[:, 0, :]
            elif q == 1:
                res = last
            res = np.where((counts[b_idx, cs] >= minp) & ~np.isnan(cdfv[r_idx, cs]), res, np.nan)
            out[r_idx, cs] = res
    return out
