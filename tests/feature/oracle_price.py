"""Price and bar feature families written with pandas/numpy, table by table.

The reference the compiled families are checked and timed against. Rolling
statistics follow the merged-bar rules: the plain statistic over the
bar-closing rows, carried over the next bar, then updated inside the open bar
from its running value.
"""
import numpy as np
import pandas as pd

from . import oracle as core

DTI = 10
NAN_LIMIT = 0.1
# The open-bar quantile kernel used by `calc`: the numpy form by
# default; the loop form states the rule literally.
QUANTILE_KERNEL = None
SHORT = {"Binance": "Bi", "Bybit": "By", "Okex": "Ok", "LinearSwap": "Sw", "Spot": "Sp"}


def short_name(exchange_market):
    exchange, market = exchange_market.split("_")
    return SHORT[exchange] + "_" + SHORT[market]


def min_periods(window):
    return core.min_periods(window, NAN_LIMIT)


def row_numbers(index):
    return np.asarray(index, dtype=np.int64) // (10**9 * DTI)


def first_closing_position(index, merge_step):
    n0 = int(row_numbers(index[:1])[0])
    return merge_step - (((n0 - 1) % merge_step) + 1)


def time_table(df):
    vals = np.repeat(np.asarray(df.index, dtype=np.int64)[:, None], df.shape[1], axis=1)
    return pd.DataFrame(vals, index=df.index, columns=df.columns)


# ----------------------------------------------------------- open-bar updates
def weighted_quantile(values, weights, q):
    keep = ~np.isnan(values)
    values, weights = values[keep], weights[keep]
    if len(values) == 0:
        return np.nan
    order = np.argsort(values, kind="stable")
    values, weights = values[order], weights[order]
    if q == 0:
        return values[0]
    if q == 1:
        return values[-1]
    target = (1 - q) * weights[0] + q * weights.sum()
    run = 0.0
    for k in range(len(values)):
        prev = run
        run += weights[k]
        if run > target:
            if k == 0:
                return values[0]
            return values[k - 1] + (values[k] - values[k - 1]) * (target - prev) / (run - prev)
    return values[-1]


def rolling_weighted_quantile(dfv, cdfv, m, window, q, minp, sidx):
    rows, cols = dfv.shape
    out = np.full(dfv.shape, np.nan)
    if m == 1:
        return out
    for c in range(cols):
        j = minp - 1
        while sidx + m * j < rows:
            p = sidx + m * j
            lo = max(0, j - window + 1)
            closes = dfv[[sidx + m * k for k in range(lo, j + 1)], c]
            if np.count_nonzero(~np.isnan(closes)) >= minp:
                for i in range(1, m):
                    if p + i >= rows or np.isnan(cdfv[p + i, c]):
                        continue
                    vals = np.append(closes, cdfv[p + i, c])
                    w = np.ones(len(vals))
                    w[0] = 1 - i / m
                    w[-1] = i / m
                    out[p + i, c] = weighted_quantile(vals, w, q)
            j += 1
    return out


def rolling_weighted_quantile_np(dfv, cdfv, m, window, q, minp, sidx):
    """The same kernel vectorised with numpy over bars and symbols."""
    rows, cols = dfv.shape
    out = np.full(dfv.shape, np.nan)
    if m == 1 or sidx >= rows:
        return out
    pos = np.arange(sidx, rows, m)
    closes = np.vstack([np.full((window - 1, cols), np.nan), dfv[pos]])
    win = np.lib.stride_tricks.sliding_window_view(closes, window, axis=0)  # bars, cols, window
    enough = (~np.isnan(win)).sum(axis=-1) >= minp
    first = np.maximum(0, window - 1 - np.arange(len(pos)))  # slot of each window's oldest bar
    for i in range(1, m):
        k = np.nonzero(pos + i < rows)[0]
        vals = np.concatenate([win[k], cdfv[pos[k] + i][:, :, None]], axis=-1)
        wts = np.ones(vals.shape)
        wts[np.arange(len(k)), :, first[k]] = 1 - i / m
        wts[..., -1] = i / m
        wts[np.isnan(vals)] = 0.0
        order = np.argsort(vals, axis=-1, kind="stable")
        v = np.take_along_axis(vals, order, -1)
        wt = np.take_along_axis(wts, order, -1)
        cum = np.cumsum(wt, axis=-1)
        target = (1 - q) * wt[..., 0] + q * cum[..., -1]
        above = cum > target[..., None]
        hit = np.where(above.any(-1), above.argmax(-1), (~np.isnan(v)).sum(-1) - 1)
        prev = np.maximum(hit - 1, 0)
        take = lambda a, j: np.take_along_axis(a, j[..., None], -1)[..., 0]
        v_hit, v_prev, c_hit, c_prev = take(v, hit), take(v, prev), take(cum, hit), take(cum, prev)
        with np.errstate(invalid="ignore", divide="ignore"):
            res = np.where(hit == 0, v_hit, v_prev + (v_hit - v_prev) * ((target - c_prev) / (c_hit - c_prev)))
        if q == 0:
            res = v[..., 0]
        elif q == 1:
            res = take(v, np.maximum((~np.isnan(v)).sum(-1) - 1, 0))
        res = np.where(enough[k] & ~np.isnan(cdfv[pos[k] + i]), res, np.nan)
        out[pos[k] + i] = res
    return out


def calc(stat, merge_step, window, df, cdf=None, ref_df=None, ref_cdf=None, q=None):
    """The interpolated rolling statistic `stat` (or the lr tuple)."""
    if cdf is None:
        cdf = df
    if ref_cdf is None:
        ref_cdf = ref_df
    if stat in ("ewm", "mean", "max", "min", "quantile", "maxtime", "mintime"):
        return core.interpolated(df, cdf, stat, merge_step, window, q, DTI, NAN_LIMIT,
                                 quantile_kernel=QUANTILE_KERNEL or rolling_weighted_quantile_np)

    if stat == "std":
        ref_df, ref_cdf = df, cdf
    mx, my, var_x, var_y, cov = core.moments(df, ref_df, cdf, ref_cdf, merge_step, window, True, DTI, NAN_LIMIT)
    if stat == "std":
        return var_x.clip(lower=0) ** 0.5
    if stat == "corr":
        return (cov / (var_x * var_y) ** 0.5).clip(-1, 1)
    slope = cov / var_x
    return slope, my - slope * mx, (cov * cov / (var_x * var_y)).clip(upper=1)


def adjust(ts, ts0, merge_step, tables):
    length = merge_step * DTI * 1e9
    origin = (ts0 // length) * length
    norm_ts = ts - origin
    factor = norm_ts / length - ((norm_ts - 1) // length)
    return [t / factor for t in tables]


# ------------------------------------------------------------------- families
def _bar(fm, em, piece, merge_step):
    return fm[f"{em}.{piece}_{DTI * merge_step}s"]


def aligned(tables, index, columns):
    """The tables on the union of their rows and symbols and the given axes,
    as table arithmetic aligns them (missing values NaN); tables already on
    those axes are returned as they are."""
    for t in tables:
        if not t.index.equals(index):
            index = index.union(t.index)
        if not t.columns.equals(columns):
            columns = columns.union(t.columns)
    return [t if t.index.equals(index) and t.columns.equals(columns) else t.reindex(index=index, columns=columns)
            for t in tables]


def macd(fm, merge_step, fast_step, slow_step, signal_step, exchange_market):
    em = short_name(exchange_market)
    price = fm[exchange_market + ".price"]
    mclose, cmclose = _bar(fm, exchange_market, "mclose", merge_step), _bar(fm, exchange_market, "cmclose", merge_step)
    price, mclose, cmclose = aligned([price, mclose, cmclose], price.index, price.columns)
    fast = calc("ewm", merge_step, fast_step, mclose, cmclose)
    slow = calc("ewm", merge_step, slow_step, mclose, cmclose)
    line = fast - slow
    signal = calc("ewm", merge_step, signal_step, line)
    diff = line - signal
    tail = f"{merge_step}-{fast_step}-{slow_step}-{signal_step}-{em}"
    fm[f"macd|macd0|{tail}"] = line / price
    fm[f"macd|macd1|{tail}"] = signal / price
    fm[f"macd|macd2|{tail}"] = diff / price
    return fm


def rsi(fm, merge_step, signal_step, exchange_market):
    em = short_name(exchange_market)
    g = lambda p: _bar(fm, exchange_market, p, merge_step)
    mopen, mclose, cmopen, cmclose = g("mopen"), g("mclose"), g("cmopen"), g("cmclose")
    r = np.log(mclose / mopen)
    cr = np.log(cmclose / cmopen)
    up, down = (r > 0).astype(float), (r < 0).astype(float)
    cup, cdown = (cr > 0).astype(float), (cr < 0).astype(float)
    mean = lambda a, b: calc("mean", merge_step, signal_step, a, b)
    up_count = mean(up, cup)
    down_count = mean(down, cdown)
    total_up = mean(r * up, cr * cup)
    total_down = -1 * mean(r * down, cr * cdown)
    rsi0 = total_up / (total_up + total_down)
    a = total_up / (up_count + 1e-9)
    b = total_down / (down_count + 1e-9)
    tail = f"{merge_step}-{signal_step}-{em}"
    fm[f"rsi|rsi0|{tail}"] = rsi0
    fm[f"rsi|rsi1|{tail}"] = a / (a + b)
    return fm


def price_move_range(fm, merge_step, signal_time, exchange_market):
    em = short_name(exchange_market)
    price = fm[exchange_market + ".price"]
    g = lambda p: _bar(fm, exchange_market, p, merge_step)
    mhigh, mlow, cmhigh, cmlow = g("mhigh"), g("mlow"), g("cmhigh"), g("cmlow")
    step = signal_time // (DTI * merge_step)
    price_diff = (price - price.shift(merge_step * step)) / step
    r_range = calc("mean", merge_step, step, mhigh - mlow, cmhigh - cmlow)
    tail = f"{merge_step}-{signal_time}-{em}"
    fm[f"price_move_range|range0|{tail}"] = r_range / price
    fm[f"price_move_range|range1|{tail}"] = price_diff / r_range
    return fm


def price_trend(fm, merge_step, signal_time, exchange_market):
    em = short_name(exchange_market)
    mclose = _bar(fm, exchange_market, "mclose", merge_step)
    cmclose = _bar(fm, exchange_market, "cmclose", merge_step)
    ts = time_table(mclose)
    time = (ts - ts.iloc[0]) / 1e9 / 3600
    step = signal_time // (DTI * merge_step)
    r_mclose = calc("mean", merge_step, step, mclose, cmclose)
    slope, intercept, r2 = calc("lr", merge_step, step, time, time, mclose / r_mclose, cmclose / r_mclose)
    tail = f"{merge_step}-{signal_time}-{em}"
    fm[f"price_trend|slope|{tail}"] = slope
    fm[f"price_trend|r2|{tail}"] = r2
    fm[f"price_trend|prediction|{tail}"] = slope * time + intercept
    return fm


def price_volume_corr(fm, merge_step, signal_time, exchange_market):
    em = short_name(exchange_market)
    g = lambda p: _bar(fm, exchange_market, p, merge_step)
    mclose, cmclose, bpq, spq, cbpq, cspq = (g(p) for p in ("mclose", "cmclose", "bpq", "spq", "cbpq", "cspq"))
    cbpq, cspq = adjust(time_table(mclose), mclose.index.values[0], merge_step, [cbpq, cspq])
    step = signal_time // (DTI * merge_step)
    mclose_diff = mclose - mclose.shift(merge_step)
    cmclose_diff = cmclose - mclose
    volume = np.log(bpq + spq + 1)
    cvolume = np.log(cbpq + cspq + 1)
    tail = f"{merge_step}-{signal_time}-{em}"
    fm[f"price_volume_corr|corr0|{tail}"] = calc("corr", merge_step, step, mclose, cmclose, volume, cvolume)
    fm[f"price_volume_corr|corr1|{tail}"] = calc("corr", merge_step, step, mclose_diff, cmclose_diff, volume, cvolume)
    return fm


def ohlcv(fm, merge_step, signal_time, trade_exchange_market, ref_exchange_market=""):
    trade_em = short_name(trade_exchange_market)
    em_ = trade_exchange_market
    price = fm[em_ + ".price"]
    g = lambda e, p: _bar(fm, e, p, merge_step)
    open_, high, low, bq, sq, bpq, spq = (g(em_, p) for p in ("open", "high", "low", "bq", "sq", "bpq", "spq"))
    copen, chigh, clow, cbq, csq, cbpq, cspq = (g(em_, p) for p in ("copen", "chigh", "clow", "cbq", "csq", "cbpq", "cspq"))
    index, symbols = price.index, price.columns
    # every table on the union of the trade tables' axes, rescaled from the
    # first row of the trade price
    (price, open_, high, low, bq, sq, bpq, spq, copen, chigh, clow, cbq, csq, cbpq, cspq) = aligned(
        [price, open_, high, low, bq, sq, bpq, spq, copen, chigh, clow, cbq, csq, cbpq, cspq], index, symbols)
    ts = time_table(cbq)
    cbq, csq, cbpq, cspq = adjust(ts, index.values[0], merge_step, [cbq, csq, cbpq, cspq])
    step = signal_time // (DTI * merge_step)
    r_open = calc("mean", merge_step, step, open_, copen)
    r_high = calc("max", merge_step, step, high, chigh)
    r_low = calc("min", merge_step, step, low, clow)
    tail = f"{merge_step}-{signal_time}"
    fm[f"ohlcv|open|{tail}-{trade_em}"] = np.log(r_open / price)
    fm[f"ohlcv|high|{tail}-{trade_em}"] = np.log(r_high / price)
    fm[f"ohlcv|low|{tail}-{trade_em}"] = np.log(r_low / price)
    r_q = calc("mean", merge_step, step, bq + sq, cbq + csq)
    r_pq = calc("mean", merge_step, step, bpq + spq, cbpq + cspq)
    norm_vwap = np.log((r_pq / r_q) / price)
    fm[f"ohlcv|vwap|{tail}-{trade_em}"] = norm_vwap
    if not ref_exchange_market:
        return fm
    ref_em = short_name(ref_exchange_market)
    e = ref_exchange_market
    ref_price = fm[e + ".price"]
    rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq = (
        g(e, p) for p in ("bq", "sq", "bpq", "spq", "cbq", "csq", "cbpq", "cspq"))
    # the reference tables on the union of their axes and the trade price's
    ref_price, rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq = aligned(
        [ref_price, rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq], index, symbols)
    ts = time_table(rcbq)
    rcbq, rcsq, rcbpq, rcspq = adjust(ts, index.values[0], merge_step, [rcbq, rcsq, rcbpq, rcspq])
    ref_r_q = calc("mean", merge_step, step, rbq + rsq, rcbq + rcsq)
    ref_r_pq = calc("mean", merge_step, step, rbpq + rspq, rcbpq + rcspq)
    ref_norm_vwap = np.log((ref_r_pq / ref_r_q) / ref_price)
    fm[f"ohlcv|vwap|{tail}-{ref_em}"] = ref_norm_vwap
    fm[f"ohlcv|vwap_diff|{tail}-{trade_em}-{ref_em}"] = norm_vwap - ref_norm_vwap
    return fm


def high_low_quantile(fm, merge_step, signal_time, quantiles, exchange_market):
    em = short_name(exchange_market)
    price = fm[exchange_market + ".price"]
    g = lambda p: _bar(fm, exchange_market, p, merge_step)
    high, low, chigh, clow = g("high"), g("low"), g("chigh"), g("clow")
    step = signal_time // (DTI * merge_step)
    tail = f"{merge_step}-{signal_time}-{em}"
    for quantile in quantiles:
        d = len(str(quantile).split(".", 1)[1])
        q_l = round(1 - quantile, d)
        r_high = calc("quantile", merge_step, step, high, chigh, q=quantile)
        r_low = calc("quantile", merge_step, step, low, clow, q=q_l)
        fm[f"high_low_quantile|high_{quantile}|{tail}"] = np.log(r_high / price)
        fm[f"high_low_quantile|low_{q_l}|{tail}"] = np.log(r_low / price)
    return fm


def volatility(fm, merge_step, signal_time, exchange_market):
    em = short_name(exchange_market)
    price = fm[exchange_market + ".price"]
    g = lambda p: _bar(fm, exchange_market, p, merge_step)
    high, low, close, chigh, clow, cclose = (g(p) for p in ("high", "low", "close", "chigh", "clow", "cclose"))
    step = signal_time // (DTI * merge_step)
    close_return = np.log(close / close.shift(merge_step))
    cclose_return = np.log(cclose / close)
    tail = f"{merge_step}-{signal_time}-{em}"
    fm[f"volatility|ret_std|{tail}"] = calc("std", merge_step, step, close_return, cclose_return)
    r_high = calc("max", merge_step, step, high, chigh)
    r_low = calc("min", merge_step, step, low, clow)
    r_close_std = calc("std", merge_step, step, close, cclose)
    fm[f"volatility|std_norm_high|{tail}"] = (r_high - price) / (r_close_std + 0.1 * price)
    fm[f"volatility|std_norm_low|{tail}"] = (r_low - price) / (r_close_std + 0.1 * price)
    return fm


def high_low_time(fm, merge_step, signal_time, exchange_market):
    em = short_name(exchange_market)
    g = lambda p: _bar(fm, exchange_market, p, merge_step)
    high, low, chigh, clow = g("high"), g("low"), g("chigh"), g("clow")
    ts = time_table(high)
    step = signal_time // (DTI * merge_step)
    r_high_time = (ts - calc("maxtime", merge_step, step, high, chigh)) / 1e9 / signal_time
    r_low_time = (ts - calc("mintime", merge_step, step, low, clow)) / 1e9 / signal_time
    tail = f"{merge_step}-{signal_time}-{em}"
    fm[f"high_low_time|high_time0|{tail}"] = r_high_time
    fm[f"high_low_time|low_time0|{tail}"] = r_low_time
    fm[f"high_low_time|high_low_time_diff|{tail}"] = np.exp(-r_high_time) - np.exp(-r_low_time)
    rr_high = calc("mean", merge_step, step, r_high_time)
    rr_low = calc("mean", merge_step, step, r_low_time)
    fm[f"high_low_time|high_time1|{tail}"] = r_high_time / rr_high
    fm[f"high_low_time|low_time1|{tail}"] = r_low_time / rr_low
    return fm


FAMILIES = {
    "macd": macd,
    "rsi": rsi,
    "price_move_range": price_move_range,
    "price_trend": price_trend,
    "price_volume_corr": price_volume_corr,
    "ohlcv": ohlcv,
    "high_low_quantile": high_low_quantile,
    "volatility": volatility,
    "high_low_time": high_low_time,
}


# ------------------------------------------------------------- input builders
TRADE_BARS = ("open", "high", "low", "close", "bq", "sq", "bpq", "spq", "mopen", "mhigh", "mlow", "mclose")
AGG = {"open": "first", "mopen": "first", "high": "max", "mhigh": "max", "low": "min", "mlow": "min",
       "close": "last", "mclose": "last"}


def merge_bars(raw, agg, merge_step):
    """(last-complete-bar table, open-bar table) of one raw column."""
    n = row_numbers(raw.index)
    bar = (n - 1) // merge_step
    prev = n // merge_step - 1
    grouped = raw.groupby(bar)
    how = {"first": "first", "max": "max", "min": "min", "last": "last"}.get(agg, "sum")
    per_bar = getattr(grouped, how)(min_count=1)
    new_df = per_bar.reindex(prev)
    new_df.index = raw.index
    if how == "first":
        seen = raw.notna().astype(np.int64).groupby(bar).cumsum() > 0
        run = grouped.transform("first").where(seen)
    elif how == "max":
        run = grouped.cummax().groupby(bar).ffill()
    elif how == "min":
        run = grouped.cummin().groupby(bar).ffill()
    elif how == "last":
        run = grouped.ffill()
    else:
        run = grouped.cumsum().where(raw.notna())
    sidx = first_closing_position(raw.index, merge_step)
    run = run.copy()
    run.iloc[sidx::merge_step] = new_df.iloc[sidx::merge_step].to_numpy()
    return new_df, run


def random_features_map(days=2, symbols=("AUSDT", "BUSDT", "CUSDT"), merge_steps=(6,),
                        markets=("Binance_LinearSwap", "Binance_Spot"), start="2024-03-01",
                        nan_share=0.08, seed=0, offset_rows=0, other_columns=()):
    """A features map of random trade and mid bars with NaN gaps, and the merged
    bars of every merge step, starting `offset_rows` rows into the first day.
    `other_columns` (raw names) get one shared random table per feed, and then
    the basic keys are added too, so the map can go through add_features."""
    rng = np.random.default_rng(seed)
    t0 = pd.Timestamp(start).value + (offset_rows + 1) * DTI * 10**9
    rows = days * 86400 // DTI - offset_rows
    index = pd.Index(t0 + np.arange(rows, dtype=np.int64) * DTI * 10**9, name="ts")
    columns = pd.Index(list(symbols), name="symbol")
    fm = {}
    for e, em in enumerate(markets):
        mid = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, (rows, len(symbols))), axis=0)) * (1 + 0.01 * e)
        spread = np.abs(rng.normal(0, 5e-4, (rows, len(symbols)))) * mid
        raw = {
            "mopen": mid + rng.normal(0, 1, mid.shape) * spread,
            "mclose": mid,
            "open": mid + rng.normal(0, 1, mid.shape) * spread,
            "close": mid + rng.normal(0, 1, mid.shape) * spread,
        }
        raw["mhigh"] = np.maximum(raw["mopen"], raw["mclose"]) + spread
        raw["mlow"] = np.minimum(raw["mopen"], raw["mclose"]) - spread
        raw["high"] = np.maximum(raw["open"], raw["close"]) + spread
        raw["low"] = np.minimum(raw["open"], raw["close"]) - spread
        for side in ("b", "s"):
            q = rng.exponential(2.0, mid.shape) * (rng.random(mid.shape) > 0.3)
            raw[side + "q"] = q
            raw[side + "pq"] = q * mid
        gaps = rng.random((rows, len(symbols))) < nan_share
        # whole-bar outages as well as single rows
        for c in range(len(symbols)):
            s = int(rng.integers(0, rows - 40))
            gaps[s:s + 36, c] = True
        for name in TRADE_BARS:
            arr = raw[name].copy()
            arr[gaps] = np.nan
            table = pd.DataFrame(arr, index=index, columns=columns)
            fm[f"{em}.{name}_{DTI}s"] = table
            fm[f"{em}.c{name}_{DTI}s"] = table.copy()
        fm[f"{em}.price"] = fm[f"{em}.mclose_{DTI}s"].ffill()
        if other_columns:
            filler = pd.DataFrame(np.random.default_rng(seed + 1000 + e).random((rows, len(symbols))) + 0.5, index=index, columns=columns)
            for name in other_columns:
                fm.setdefault(f"{em}.{name}_{DTI}s", filler)
                fm.setdefault(f"{em}.c{name}_{DTI}s", filler)
    if other_columns:
        fm["price"] = fm[f"{markets[0]}.price"]
        for name in ("move", "funding_rate", "funding_time"):
            fm[name] = pd.DataFrame(np.random.default_rng(seed + 2000).random((rows, len(symbols))), index=index,
                                    columns=columns)
    for em in markets:
        for name in TRADE_BARS:
            for m in merge_steps:
                if m == 1:
                    continue
                new_df, new_cdf = merge_bars(fm[f"{em}.{name}_{DTI}s"], AGG.get(name, "sum"), m)
                fm[f"{em}.{name}_{DTI * m}s"] = new_df
                fm[f"{em}.c{name}_{DTI * m}s"] = new_cdf
    return fm
