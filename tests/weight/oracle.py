"""The sample weights written with pandas/numpy, factor by factor."""
import numpy as np
import pandas as pd


def recency(ts, dates, method, limit):
    n = len(dates)
    if not method:
        w = pd.Series(np.ones(n), index=dates)
    else:
        v = np.linspace(1, limit, n) if method == "linear" else np.exp(np.linspace(0, np.log(limit), n))
        w = pd.Series(v, index=dates)
        w = w / w.mean()
    keys = pd.to_datetime(np.asarray(ts), unit="ns").strftime("%Y%m%d")
    return w.loc[keys].to_numpy()


def max_min(y, symbol, ratio, vlimits, qlimits, shared, clipped):
    if not ratio > 1:
        return np.ones(len(y))
    a = pd.Series(np.abs(y))
    if vlimits:
        lo, hi = np.full(len(y), float(vlimits[0])), np.full(len(y), float(vlimits[1]))
    elif shared:
        lo = np.full(len(y), a.quantile(qlimits[0], interpolation="lower"))
        hi = np.full(len(y), a.quantile(qlimits[1], interpolation="higher"))
    else:
        g = a.groupby(np.asarray(symbol))
        lo = g.transform(lambda s: s.quantile(qlimits[0], interpolation="lower")).to_numpy()
        hi = g.transform(lambda s: s.quantile(qlimits[1], interpolation="higher")).to_numpy()
    a = a.to_numpy()
    if clipped:
        a = np.clip(a, lo, hi)
    return np.maximum(a + (hi - ratio * lo) / (ratio - 1), 0.0)


def sign_balanced(y, symbol, on, scale, shared):
    if not on:
        return np.ones(len(y))
    groups = np.zeros(len(y)) if shared else np.asarray(symbol)
    out = np.empty(len(y))
    for g in pd.unique(groups):
        m = groups == g
        v = y[m]
        c = np.abs(v) if scale else np.ones(len(v))
        p, n = c[v > 0].sum(), c[v < 0].sum()
        with np.errstate(divide="ignore", invalid="ignore"):
            norm = (p + n) / (p * (v < 0).sum() + n * (v > 0).sum())
            out[m] = np.where(v > 0, n, np.where(v < 0, p, np.sqrt(p * n))) * norm
    missing = np.isnan(out)
    out[missing] = out[~missing].mean() if (~missing).any() else 1.0
    return out


def weight(y, ts, symbol, dates, s):
    w = (recency(ts, dates, s["recency_method"], s["recency_limit"])
         * max_min(y, symbol, s["max_min_ratio"], s["vlimits"], s["qlimits"], s["is_qlimits_shared"], s["is_clipped"])
         * sign_balanced(y, symbol, s["is_sign_balanced"], s["is_scale_adjusting"], s["is_pos_neg_shared"]))
    return w / w.mean()
