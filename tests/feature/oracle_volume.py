"""The trade-volume families written with pandas/numpy, rule for rule, on whole
tables: the open-bar rescaling and the six families, on the merged bars, the
interpolated rolling mean and the located extremes of the core oracle.

Used as the reference by the tests and by the day benchmark. Every function
takes plain DataFrames (index `ts` in nanoseconds, one column per symbol).
"""
import numpy as np
import pandas as pd

from . import oracle as core

DTI = 10
NAN_LIMIT = 0.1
SHORT = {"Binance": "Bi", "Bybit": "By", "Okex": "Ok", "LinearSwap": "Sw", "Spot": "Sp"}


def short_name(em):
    exchange, market = em.split("_")
    return SHORT[exchange] + "_" + SHORT[market]


# ----------------------------------------------------------------------------
# merged bars
# ----------------------------------------------------------------------------
AGG = {"open": "first", "high": "max", "low": "min", "close": "last"}
RAW = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]


def add_merged(features_map, em, merge_step, dti=DTI):
    """Merged keys of the trade columns of one feed (the map's raw keys are
    the base-step tables)."""
    for raw in RAW:
        base = features_map[f"{em}.{raw}_{dti}s"]
        new_df, new_cdf = core.merge(base, AGG.get(raw, "sum"), merge_step, dti)
        n = dti * merge_step
        features_map[f"{em}.{raw}_{n}s"] = new_df
        features_map[f"{em}.c{raw}_{n}s"] = new_cdf
    return features_map


# ----------------------------------------------------------------------------
# open-bar rescaling
# ----------------------------------------------------------------------------
def ts_table(index, columns):
    values = np.repeat(np.asarray(index, dtype=np.int64)[:, None], len(columns), axis=1)
    return pd.DataFrame(values, index=index, columns=columns)


def adjust(ts, ts0, merge_step, features, dti=DTI):
    length = merge_step * dti * 1e9
    origin = ts0 // length * length
    norm_ts = ts - origin
    factor = norm_ts / length - (norm_ts - 1) // length
    return [f / factor for f in features]


# ----------------------------------------------------------------------------
# rolling statistics (interpolated): the core rolling rules
# ----------------------------------------------------------------------------
def located(df, cdf, ref_df, ref_cdf, stat, m, rs, dti=DTI):
    """Value of (df, cdf) where (ref_df, ref_cdf) reaches its rolling extreme."""
    return core.derived(df, ref_df, cdf, ref_cdf, stat, m, rs, True, dti=dti, limit=NAN_LIMIT)


def mean(df, cdf, m, rs, dti=DTI):
    return core.interpolated(df, cdf, "mean", m, rs, dti=dti, limit=NAN_LIMIT)


# ----------------------------------------------------------------------------
# families
# ----------------------------------------------------------------------------
def _key(family, name, *parts):
    return f"{family}|{name}|" + "-".join(str(p) for p in parts)


def _ref_axes(tables, index, columns):
    """Reference tables on the union of both markets' rows and symbols."""
    cols = tables[0].columns.union(columns) if not tables[0].columns.equals(columns) else columns
    idx = tables[0].index.union(index) if not tables[0].index.equals(index) else index
    return [t.reindex(index=idx, columns=cols) for t in tables]


def ref_ts(table):
    """Row times for rescaling the reference sums: the trade market's rows
    (the reference tables are on them), one column per reference symbol; the
    rescaling depends on the row time alone."""
    return ts_table(table.index, table.columns)


def _get(fm, em, pieces, n):
    return [fm[f"{em}{p}{n}s"] for p in pieces]


def volume(fm, merge_step, signal_time, trade_em, ref_em="", dti=DTI):
    n = dti * merge_step
    tem = short_name(trade_em)
    pieces = [".bpq_", ".spq_", ".cbpq_", ".cspq_"]
    bpq, spq, cbpq, cspq = _get(fm, trade_em, pieces, n)
    index, symbols = bpq.index, bpq.columns
    ts = ts_table(index, symbols)
    cbpq, cspq = adjust(ts, index.values[0], merge_step, [cbpq, cspq], dti)
    step = signal_time // n
    r_b = mean(bpq, cbpq, merge_step, step, dti)
    r_s = mean(spq, cspq, merge_step, step, dti)
    imb = (r_b - r_s) / (r_b + r_s)
    tail = (merge_step, signal_time)
    fm[_key("volume", "imbalance", *tail, tem)] = imb
    if not ref_em:
        return fm
    rem = short_name(ref_em)
    rb, rsp, rcb, rcs = _ref_axes(_get(fm, ref_em, pieces, n), index, symbols)
    rcb, rcs = adjust(ref_ts(rcb), index.values[0], merge_step, [rcb, rcs], dti)
    rr_b = mean(rb, rcb, merge_step, step, dti)
    rr_s = mean(rsp, rcs, merge_step, step, dti)
    rimb = (rr_b - rr_s) / (rr_b + rr_s)
    fm[_key("volume", "imbalance", *tail, rem)] = rimb
    fm[_key("volume", "imbalance_diff", *tail, tem, rem)] = imb - rimb
    fm[_key("volume", "ref_trade_ratio", *tail, tem, rem)] = (rr_b + rr_s) / (r_b + r_s)
    return fm


def _directions(open_, close, copen, cclose):
    """1.0 where the bar (then the open bar) rose, and where it fell."""
    return ((close > open_).astype(float), (close < open_).astype(float),
            (cclose > copen).astype(float), (cclose < copen).astype(float))


def _directional(tables, ts, ts0, merge_step, step, dti):
    open_, close, bpq, spq, copen, cclose, cbpq, cspq = tables
    cbpq, cspq = adjust(ts, ts0, merge_step, [cbpq, cspq], dti)
    is_up, is_down, is_cup, is_cdown = _directions(open_, close, copen, cclose)
    pq = bpq + spq
    cpq = cbpq + cspq
    up = mean(pq * is_up, cpq * is_cup, merge_step, step, dti)
    down = mean(pq * is_down, cpq * is_cdown, merge_step, step, dti)
    return (up - down) / (up + down)


def _trade_ref(fm, family, names, pieces, anchor, rule, merge_step, signal_time, trade_em, ref_em, dti):
    """A family whose every output has a reference difference: `rule` gives
    one table per name from the tables of `pieces` (rows and symbols of
    pieces[anchor]); the reference market's on the union of both markets'
    axes, and trade minus reference as name_diff."""
    n = dti * merge_step
    tem = short_name(trade_em)
    tables = _get(fm, trade_em, pieces, n)
    index, symbols = tables[anchor].index, tables[anchor].columns
    step = signal_time // n
    outs = rule(tables, ts_table(index, symbols), index.values[0], merge_step, step, dti)
    tail = (merge_step, signal_time)
    for name, t in zip(names, outs):
        fm[_key(family, name, *tail, tem)] = t
    if not ref_em:
        return fm
    rem = short_name(ref_em)
    rtables = _ref_axes(_get(fm, ref_em, pieces, n), index, symbols)
    routs = rule(rtables, ref_ts(rtables[0]), index.values[0], merge_step, step, dti)
    for name, r in zip(names, routs):
        fm[_key(family, name, *tail, rem)] = r
    for name, t, r in zip(names, outs, routs):
        fm[_key(family, name + "_diff", *tail, tem, rem)] = t - r
    return fm


def directional_volume(fm, merge_step, signal_time, trade_em, ref_em="", dti=DTI):
    pieces = [".open_", ".close_", ".bpq_", ".spq_", ".copen_", ".cclose_", ".cbpq_", ".cspq_"]
    return _trade_ref(fm, "directional_volume", ["imbalance"], pieces, 1, lambda *a: [_directional(*a)],
                      merge_step, signal_time, trade_em, ref_em, dti)


def _count(tables, ts, ts0, merge_step, step, dti):
    bc, sc, bpq, spq, cbc, csc, cbpq, cspq = tables
    cbc, csc, cbpq, cspq = adjust(ts, ts0, merge_step, [cbc, csc, cbpq, cspq], dti)
    r_bc = mean(bc, cbc, merge_step, step, dti)
    r_sc = mean(sc, csc, merge_step, step, dti)
    r_bpq = mean(bpq, cbpq, merge_step, step, dti)
    r_spq = mean(spq, cspq, merge_step, step, dti)
    imb0 = (r_bc - r_sc) / (r_bc + r_sc)
    imb1 = (r_bpq / r_bc - r_spq / r_sc) / (r_bpq / r_bc + r_spq / r_sc)
    return imb0, imb1


def count_volume(fm, merge_step, signal_time, trade_em, ref_em="", dti=DTI):
    pieces = [".bc_", ".sc_", ".bpq_", ".spq_", ".cbc_", ".csc_", ".cbpq_", ".cspq_"]
    return _trade_ref(fm, "count_volume", ["imbalance0", "imbalance1"], pieces, 0, _count,
                      merge_step, signal_time, trade_em, ref_em, dti)


def _price_hl(tables, ts, ts0, merge_step, step, dti):
    high, low, bq, sq, bpq, spq, chigh, clow, cbq, csq, cbpq, cspq = tables
    cbq, csq, cbpq, cspq = adjust(ts, ts0, merge_step, [cbq, csq, cbpq, cspq], dti)
    q = bq + sq
    pq = bpq + spq
    cq = cbq + csq
    cpq = cbpq + cspq
    vwap = pq / q
    cvwap = cpq / cq
    hh = located(pq, cpq, high, chigh, "maxref", merge_step, step, dti)
    ll = located(pq, cpq, low, clow, "minref", merge_step, step, dti)
    vh = located(pq, cpq, vwap, cvwap, "maxref", merge_step, step, dti)
    vl = located(pq, cpq, vwap, cvwap, "minref", merge_step, step, dti)
    return (hh - ll) / (hh + ll), (vh - vl) / (vh + vl)


def price_hl_volume(fm, merge_step, signal_time, trade_em, ref_em="", dti=DTI):
    pieces = [".high_", ".low_", ".bq_", ".sq_", ".bpq_", ".spq_",
              ".chigh_", ".clow_", ".cbq_", ".csq_", ".cbpq_", ".cspq_"]
    return _trade_ref(fm, "price_hl_volume", ["imbalance0", "imbalance1"], pieces, 0, _price_hl,
                      merge_step, signal_time, trade_em, ref_em, dti)


def volume_spike_ohlcv(fm, merge_step, signal_time, trade_em, ref_em="", dti=DTI):
    n = dti * merge_step
    tem = short_name(trade_em)
    price = fm[f"{trade_em}.price"]
    pieces = [".open_", ".high_", ".low_", ".close_", ".bq_", ".sq_", ".bpq_", ".spq_",
              ".copen_", ".chigh_", ".clow_", ".cclose_", ".cbq_", ".csq_", ".cbpq_", ".cspq_"]
    (open_, high, low, close, bq, sq, bpq, spq,
     copen, chigh, clow, cclose, cbq, csq, cbpq, cspq) = _get(fm, trade_em, pieces, n)
    index, symbols = price.index, price.columns
    ts = ts_table(index, symbols)
    cbq, csq, cbpq, cspq = adjust(ts, index.values[0], merge_step, [cbq, csq, cbpq, cspq], dti)
    step = signal_time // n
    q, pq, cq, cpq = bq + sq, bpq + spq, cbq + csq, cbpq + cspq
    tail = (merge_step, signal_time)
    for name, a, ca in (("open", open_, copen), ("high", high, chigh),
                        ("low", low, clow), ("close", close, cclose)):
        vs = located(a, ca, pq, cpq, "maxref", merge_step, step, dti)
        fm[_key("volume_spike_ohlcv", name, *tail, tem)] = np.log(vs / price)
    vs_q = located(q, cq, pq, cpq, "maxref", merge_step, step, dti)
    vs_pq = located(pq, cpq, pq, cpq, "maxref", merge_step, step, dti)
    norm_vwap = np.log((vs_pq / vs_q) / price)
    fm[_key("volume_spike_ohlcv", "vwap", *tail, tem)] = norm_vwap
    if not ref_em:
        return fm
    rem = short_name(ref_em)
    ref_price = fm[f"{ref_em}.price"]
    rpieces = [".bq_", ".sq_", ".bpq_", ".spq_", ".cbq_", ".csq_", ".cbpq_", ".cspq_"]
    rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq = _ref_axes(
        _get(fm, ref_em, rpieces, n), index, symbols)
    rcbq, rcsq, rcbpq, rcspq = adjust(ref_ts(rcbq), index.values[0], merge_step,
                                      [rcbq, rcsq, rcbpq, rcspq], dti)
    rq, rpq, rcq, rcpq = rbq + rsq, rbpq + rspq, rcbq + rcsq, rcbpq + rcspq
    r_vs_q = located(rq, rcq, rpq, rcpq, "maxref", merge_step, step, dti)
    r_vs_pq = located(rpq, rcpq, rpq, rcpq, "maxref", merge_step, step, dti)
    ref_norm_vwap = np.log((r_vs_pq / r_vs_q) / ref_price)
    fm[_key("volume_spike_ohlcv", "vwap", *tail, rem)] = ref_norm_vwap
    fm[_key("volume_spike_ohlcv", "vwap_diff", *tail, tem, rem)] = norm_vwap - ref_norm_vwap
    return fm


def kline_engulfing(fm, merge_step, kline_step, signal_step, em, dti=DTI):
    n = dti * merge_step
    short = short_name(em)
    pieces = [".open_", ".high_", ".low_", ".close_", ".bpq_", ".spq_",
              ".copen_", ".cclose_", ".cbpq_", ".cspq_"]
    open_, high, low, close, bpq, spq, copen, cclose, cbpq, cspq = _get(fm, em, pieces, n)
    index, symbols = open_.index, open_.columns
    cbpq, cspq = adjust(ts_table(index, symbols), index.values[0], merge_step, [cbpq, cspq], dti)
    is_up, is_down, is_cup, is_cdown = _directions(open_, close, copen, cclose)
    pq = bpq + spq
    cpq = cbpq + cspq
    r_pq = mean(pq, cpq, merge_step, kline_step, dti) * kline_step
    up_oc = down_oc = up_hl = down_hl = cup_oc = cdown_oc = cup_hl = cdown_hl = 0
    for i in range(kline_step):
        k = i * merge_step
        ratio = pq.shift(k) / r_pq
        ho, hc, hh, hl = open_.shift(k), close.shift(k), high.shift(k), low.shift(k)
        up_oc = up_oc + ratio * is_up * (open_ < ho) * (open_ < hc) * (close > ho) * (close > hc)
        down_oc = down_oc + ratio * is_down * (open_ > ho) * (open_ > hc) * (close < ho) * (close < hc)
        up_hl = up_hl + ratio * is_up * (open_ < hl) * (close > hh)
        down_hl = down_hl + ratio * is_down * (open_ > hh) * (close < hl)
        cup_oc = cup_oc + ratio * is_cup * (copen < ho) * (copen < hc) * (cclose > ho) * (cclose > hc)
        cdown_oc = cdown_oc + ratio * is_cdown * (copen > ho) * (copen > hc) * (cclose < ho) * (cclose < hc)
        cup_hl = cup_hl + ratio * is_cup * (copen < hl) * (cclose > hh)
        cdown_hl = cdown_hl + ratio * is_cdown * (copen > hh) * (cclose < hl)
    r_up_oc = mean(up_oc, cup_oc, merge_step, signal_step, dti)
    r_down_oc = mean(down_oc, cdown_oc, merge_step, signal_step, dti)
    r_up_hl = mean(up_hl, cup_hl, merge_step, signal_step, dti)
    r_down_hl = mean(down_hl, cdown_hl, merge_step, signal_step, dti)
    tail = (merge_step, kline_step, signal_step, short)
    fm[_key("kline_engulfing", "oc_imbalance", *tail)] = r_up_oc - r_down_oc
    fm[_key("kline_engulfing", "hl_imbalance", *tail)] = r_up_hl - r_down_hl
    return fm


FAMILIES = {
    "volume": volume,
    "directional_volume": directional_volume,
    "count_volume": count_volume,
    "price_hl_volume": price_hl_volume,
    "volume_spike_ohlcv": volume_spike_ohlcv,
    "kline_engulfing": kline_engulfing,
}


# ----------------------------------------------------------------------------
# random features maps
# ----------------------------------------------------------------------------
def random_feed(rng, index, symbols, nan_share=0.05):
    """Raw base-step trade tables of one feed: a price walk, bars around it,
    counts, quantities and turnovers, with missing cells here and there."""
    rows, cols = len(index), len(symbols)
    mid = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, (rows, cols)), axis=0))
    spread = np.abs(rng.normal(0, 2e-4, (rows, cols))) * mid
    open_ = mid + rng.normal(0, 1, (rows, cols)) * spread
    close = mid + rng.normal(0, 1, (rows, cols)) * spread
    high = np.maximum(open_, close) + spread
    low = np.minimum(open_, close) - spread
    bc = rng.poisson(3, (rows, cols)).astype(float)
    sc = rng.poisson(3, (rows, cols)).astype(float)
    bq = bc * rng.gamma(2.0, 1.0, (rows, cols))
    sq = sc * rng.gamma(2.0, 1.0, (rows, cols))
    tables = {"open": open_, "high": high, "low": low, "close": close, "bc": bc, "sc": sc,
              "bq": bq, "sq": sq, "bpq": bq * mid, "spq": sq * mid}
    out = {}
    for name, values in tables.items():
        values = values.copy()
        values[rng.random((rows, cols)) < nan_share] = np.nan
        out[name] = pd.DataFrame(values, index=index, columns=symbols)
    out["price"] = pd.DataFrame(mid, index=index, columns=symbols)
    return out


def random_map(seed=0, rows=720, symbols=("AAA", "BBB", "CCC", "DDD"), feeds=None, merge_steps=(1, 6),
               first_time=1_700_000_030, nan_share=0.05, dti=DTI):
    """A features map with the raw, level and merged trade keys of some feeds.
    `feeds` maps a feed name to its symbols (default: Binance_LinearSwap with
    every symbol, Bybit_LinearSwap without the second one)."""
    rng = np.random.default_rng(seed)
    symbols = list(symbols)
    if feeds is None:
        feeds = {"Binance_LinearSwap": symbols, "Bybit_LinearSwap": symbols[:1] + symbols[2:]}
    index = pd.Index(np.int64(first_time) * 10**9 + np.arange(rows, dtype=np.int64) * dti * 10**9, name="ts")
    fm = {}
    for em, syms in feeds.items():
        cols = pd.Index(list(syms), name="symbol")
        feed = random_feed(rng, index, cols, nan_share)
        fm[f"{em}.price"] = feed.pop("price").ffill()
        for raw, table in feed.items():
            fm[f"{em}.{raw}_{dti}s"] = table
            fm[f"{em}.c{raw}_{dti}s"] = table
        for m in merge_steps:
            if m != 1:
                add_merged(fm, em, m, dti)
    # column-major tables, as the calculator's merged tables are
    for k, v in fm.items():
        fm[k] = pd.DataFrame(np.asfortranarray(v.to_numpy()), index=v.index, columns=v.columns)
    return fm
