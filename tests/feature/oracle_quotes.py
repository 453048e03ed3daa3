"""The quote, order-book, premium, fixed-start and funding families written
with pandas/numpy, rule for rule, on whole tables, with the merged bars and
the interpolated rolling mean of the core oracle; and random features maps
holding every raw column those families read.

Used as the reference by the tests and by the day benchmark. Every function
takes plain DataFrames (index `ts` in nanoseconds, one column per symbol).
"""
import numpy as np
import pandas as pd

from . import oracle as core
from .oracle_volume import adjust, mean, short_name, ts_table

DTI = 10


def _key(family, name, *parts):
    return f"{family}|{name}|" + "-".join(str(p) for p in parts)


def _bars(fm, em, pieces, merge_step, dti):
    n = dti * merge_step
    return [fm[f"{em}.{p}_{n}s"] for p in pieces]


def _adjusted(tables, anchor, merge_step, dti):
    index, symbols = anchor.index, anchor.columns
    return adjust(ts_table(index, symbols), index.values[0], merge_step, tables, dti)


# ----------------------------------------------------------------------------
# quotes
# ----------------------------------------------------------------------------
def _relative(bid, ask):
    return (ask - bid) / ((bid + ask) / 2)


def spread(fm, merge_step, signal_time, em, dti=DTI):
    s = short_name(em)
    bid_p, ask_p, cbid_p, cask_p = _bars(fm, em, ["bid_p", "ask_p", "cbid_p", "cask_p"], merge_step, dti)
    bid_p0, ask_p0 = cbid_p.ffill(), cask_p.ffill()
    step = signal_time // (dti * merge_step)
    spread0 = _relative(bid_p0, ask_p0)
    r_spread = mean(_relative(bid_p, ask_p), _relative(cbid_p, cask_p), merge_step, step, dti)
    fm[_key("spread", "spread0", s)] = spread0
    fm[_key("spread", "spread1", merge_step, signal_time, s)] = r_spread
    fm[_key("spread", "spread2", merge_step, signal_time, s)] = spread0 - r_spread
    return fm


def bbo_idq(fm, merge_step, signal_time, em, dti=DTI):
    s = short_name(em)
    bid, ask, cbid, cask = _bars(fm, em, ["bid_idq", "ask_idq", "cbid_idq", "cask_idq"], merge_step, dti)
    cbid, cask = _adjusted([cbid, cask], bid, merge_step, dti)
    step = signal_time // (dti * merge_step)
    r_bid = mean(bid, cbid, merge_step, step, dti)
    r_ask = mean(ask, cask, merge_step, step, dti)
    fm[_key("bbo_idq", "imbalance", merge_step, signal_time, s)] = (r_bid - r_ask) / (r_bid.abs() + r_ask.abs())
    return fm


def bbo_count(fm, merge_step, signal_time, em, dti=DTI):
    s = short_name(em)
    mclose, cmclose, mc, cmc = _bars(fm, em, ["mclose", "cmclose", "mc", "cmc"], merge_step, dti)
    (cmc,) = _adjusted([cmc], mclose, merge_step, dti)
    step = signal_time // (dti * merge_step)
    before = mclose.shift(merge_step)
    is_up, is_down = (mclose > before).astype(float), (mclose < before).astype(float)
    is_cup, is_cdown = (cmclose > mclose).astype(float), (cmclose < mclose).astype(float)
    up = mean(mc * is_up, cmc * is_cup, merge_step, step, dti)
    down = mean(mc * is_down, cmc * is_cdown, merge_step, step, dti)
    fm[_key("bbo_count", "imbalance", merge_step, signal_time, s)] = (up - down) / (up + down)
    return fm


def bbo_move(fm, merge_step, signal_time, em, dti=DTI):
    s = short_name(em)
    mclose, move, cmclose, cmove = _bars(fm, em, ["mclose", "bbo_mid_move", "cmclose", "cbbo_mid_move"],
                                         merge_step, dti)
    step = signal_time // (dti * merge_step)
    net_move = np.abs(np.log(mclose / mclose.shift(merge_step)))
    net_cmove = np.abs(np.log(cmclose / mclose))
    r_net_ratio = mean(net_move / move, net_cmove / cmove, merge_step, step, dti)
    fm[_key("bbo_move", "net_ratio", merge_step, signal_time, s)] = r_net_ratio
    (cmove,) = _adjusted([cmove], mclose, merge_step, dti)
    fm[_key("bbo_move", "move", merge_step, signal_time, s)] = mean(move, cmove, merge_step, step, dti)
    return fm


# ----------------------------------------------------------------------------
# order book
# ----------------------------------------------------------------------------
def ob_volume(fm, merge_step, signal_time, levels, em, dti=DTI):
    s = short_name(em)
    step = signal_time // (dti * merge_step)
    for level in levels:
        if level == 1:
            bp, bq, ap, aq, cbp, cbq, cap, caq = _bars(
                fm, em, ["bid_p", "bid_q", "ask_p", "ask_q", "cbid_p", "cbid_q", "cask_p", "cask_q"], merge_step, dti)
            bid, ask, cbid, cask = bp * bq, ap * aq, cbp * cbq, cap * caq
        else:
            bid, ask, cbid, cask = _bars(fm, em, [f"{side}_l{level}_pq" for side in ("bid", "ask", "cbid", "cask")],
                                         merge_step, dti)
        imbalance = (bid - ask) / (bid + ask)
        cimbalance = (cbid - cask) / (cbid + cask)
        fm[_key("ob_volume", f"imbalance_l{level}", merge_step, signal_time, s)] = mean(
            imbalance, cimbalance, merge_step, step, dti)
    return fm


def ob_center(fm, merge_step, signal_time, levels, em, dti=DTI):
    s = short_name(em)
    price = fm[f"{em}.price"]
    step = signal_time // (dti * merge_step)
    for level in levels:
        if level == 1:
            bq, aq, bp, ap, cbq, caq, cbp, cap = _bars(
                fm, em, ["bid_q", "ask_q", "bid_p", "ask_p", "cbid_q", "cask_q", "cbid_p", "cask_p"], merge_step, dti)
            bpq, apq, cbpq, capq = bp * bq, ap * aq, cbp * cbq, cap * caq
        else:
            bq, aq, bpq, apq, cbq, caq, cbpq, capq = _bars(
                fm, em, [f"{side}_l{level}_{kind}" for kind in ("q", "pq") for side in ("bid", "ask")]
                + [f"{side}_l{level}_{kind}" for kind in ("q", "pq") for side in ("cbid", "cask")], merge_step, dti)
        center = (bpq + apq) / (bq + aq)
        ccenter = (cbpq + capq) / (cbq + caq)
        r_center = mean(center, ccenter, merge_step, step, dti)
        fm[_key("ob_center", f"center_l{level}", merge_step, signal_time, s)] = np.log(r_center / price)
    return fm


# ----------------------------------------------------------------------------
# premiums
# ----------------------------------------------------------------------------
def _premium(fm, family, price, ref_price, bars, merge_step, signal_time, names, dti):
    mclose, cmclose, ref_mclose, ref_cmclose = bars
    step = signal_time // (dti * merge_step)
    basis0 = price / ref_price - 1
    r_basis = mean(mclose / ref_mclose - 1, cmclose / ref_cmclose - 1, merge_step, step, dti)
    fm[_key(family, "basis0", *names)] = basis0
    fm[_key(family, "basis1", merge_step, signal_time, *names)] = r_basis
    fm[_key(family, "basis2", merge_step, signal_time, *names)] = basis0 - r_basis
    return fm


def basis(fm, merge_step, signal_time, trade_em, ref_em, dti=DTI):
    names = (short_name(trade_em), short_name(ref_em))
    price, ref_price = fm[f"{trade_em}.price"], fm[f"{ref_em}.price"]
    mclose, cmclose = _bars(fm, trade_em, ["mclose", "cmclose"], merge_step, dti)
    ref_mclose, ref_cmclose = _bars(fm, ref_em, ["mclose", "cmclose"], merge_step, dti)
    return _premium(fm, "basis", price, ref_price, (mclose, cmclose, ref_mclose, ref_cmclose), merge_step,
                    signal_time, names, dti)


def index(fm, merge_step, signal_time, em, dti=DTI):
    price, index_price0 = fm[f"{em}.price"], fm[f"{em}.index_price"]
    mclose, cmclose, index_price, cindex_price = _bars(
        fm, em, ["mclose", "cmclose", "index_price", "cindex_price"], merge_step, dti)
    return _premium(fm, "index", price, index_price0, (mclose, cmclose, index_price, cindex_price), merge_step,
                    signal_time, (short_name(em),), dti)


# ----------------------------------------------------------------------------
# fixed start
# ----------------------------------------------------------------------------
def fixedstart(fm, merge_step, em, dti=DTI):
    s = short_name(em)
    price = fm[f"{em}.price"]
    open_, high, low, copen, chigh, clow, bpq, spq, cbpq, cspq = _bars(
        fm, em, ["open", "high", "low", "copen", "chigh", "clow", "bpq", "spq", "cbpq", "cspq"], merge_step, dti)
    for name, bar in (("open0", open_), ("open1", copen), ("high0", high), ("high1", chigh),
                      ("low0", low), ("low1", clow)):
        fm[_key("fixedstart", name, merge_step, s)] = np.log(bar / price)
    fm[_key("fixedstart", "imbalance0", merge_step, s)] = (bpq - spq) / (bpq + spq)
    fm[_key("fixedstart", "imbalance1", merge_step, s)] = (cbpq - cspq) / (cbpq + cspq)
    fm[_key("fixedstart", "imbalance2", merge_step, s)] = (bpq + cbpq - spq - cspq) / (bpq + cbpq + spq + cspq)
    return fm


# ----------------------------------------------------------------------------
# funding
# ----------------------------------------------------------------------------
def funding_rate(fm, merge_step, signal_time, em, dti=DTI):
    s = short_name(em)
    rate0 = fm[f"{em}.funding_rate"]
    rate, crate = _bars(fm, em, ["funding_rate", "cfunding_rate"], merge_step, dti)
    step = signal_time // (dti * merge_step)
    r_rate = mean(rate, crate, merge_step, step, dti)
    fm[_key("funding_rate", "rate0", s)] = rate0
    fm[_key("funding_rate", "rate1", merge_step, signal_time, s)] = r_rate
    fm[_key("funding_rate", "rate2", merge_step, signal_time, s)] = rate0 - r_rate
    return fm


def funding_time(fm, em):
    s = short_name(em)
    countdown = fm[f"{em}.funding_time"]
    period = countdown.mask(~(countdown.diff() > 0)).round(0).ffill()
    fm[_key("funding_time", "time0", s)] = countdown
    fm[_key("funding_time", "time1", s)] = countdown / period
    return fm


FAMILIES = {
    "spread": spread,
    "bbo_idq": bbo_idq,
    "bbo_count": bbo_count,
    "bbo_move": bbo_move,
    "ob_volume": ob_volume,
    "ob_center": ob_center,
    "basis": basis,
    "index": index,
    "fixedstart": fixedstart,
    "funding_rate": funding_rate,
    "funding_time": funding_time,
}


# ----------------------------------------------------------------------------
# random features maps
# ----------------------------------------------------------------------------
DEPTH_LEVELS = (5, 15)
AGG = {"open": "first", "high": "max", "low": "min"}
SUMMED = {"bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"}


def _agg(raw):
    return AGG.get(raw, "sum" if raw in SUMMED else "last")


def random_feed(rng, index, symbols, swap, nan_share=0.05):
    """Raw base-step tables of one feed: quotes around a mid walk, quote counts
    and moves, book depth, trade bars and notionals, and for a swap funding
    and index columns; missing cells here and there."""
    rows, cols = len(index), len(symbols)
    shape = (rows, cols)
    mid = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, shape), axis=0))
    half = np.abs(rng.normal(0, 2e-4, shape)) * mid
    half[rng.random(shape) < 0.03] = 0.0  # locked quotes
    t = {"mclose": mid, "bid_p": mid - half, "ask_p": mid + half,
         "bid_q": rng.gamma(2.0, 1.0, shape), "ask_q": rng.gamma(2.0, 1.0, shape)}
    for side in ("bid", "ask"):
        idq = rng.gamma(1.5, 2.0, shape) - 0.5  # signed quantity changes, zero now and then
        idq[rng.random(shape) < 0.05] = 0.0
        t[side + "_idq"] = idq
    t["mc"] = rng.poisson(4, shape).astype(float)
    t["bbo_mid_move"] = np.abs(rng.normal(0, 1e-3, shape)) * (rng.random(shape) > 0.05)
    for level in DEPTH_LEVELS:
        for side, sign in (("bid", -1), ("ask", 1)):
            q = rng.gamma(3.0, level / 2, shape)
            t[f"{side}_l{level}_q"] = q
            t[f"{side}_l{level}_pq"] = q * mid * (1 + sign * level * 1e-4 * rng.random(shape))
    trade = mid + rng.normal(0, 1, shape) * half
    t["open"] = trade
    t["high"] = trade + np.abs(rng.normal(0, 1, shape)) * half
    t["low"] = trade - np.abs(rng.normal(0, 1, shape)) * half
    t["bpq"] = rng.exponential(50.0, shape) * (rng.random(shape) > 0.2)
    t["spq"] = rng.exponential(50.0, shape) * (rng.random(shape) > 0.2)
    if swap:
        seconds = np.asarray(index, dtype=np.int64) // 10**9
        hours = rng.choice([1, 2], cols)  # funding period per symbol
        period = hours * 3600
        nxt = (seconds[:, None] // period + 1) * period
        t["funding_time_sec"] = nxt.astype(float)
        funding_no = seconds[:, None] // period
        t["funding_rate"] = np.sin(funding_no * 1.7 + np.arange(cols)) * 1e-4
        t["index_price"] = mid * (1 + rng.normal(0, 5e-4, shape))
    out = {}
    for name, values in t.items():
        values = np.array(values, dtype=float)
        values[rng.random(shape) < nan_share] = np.nan
        out[name] = pd.DataFrame(values, index=index, columns=symbols)
    return out


def add_levels(fm, em, feed, swap):
    """The level keys market-data access writes for a feed."""
    fm[f"{em}.price"] = feed["mclose"].ffill()
    if swap:
        fm[f"{em}.funding_rate"] = feed["funding_rate"].ffill()
        fm[f"{em}.index_price"] = feed["index_price"].ffill()
        seconds = np.asarray(feed["funding_time_sec"].index, dtype=np.int64) // 10**9
        hours = (feed["funding_time_sec"].ffill() - seconds[:, None]) / 3600
        fm[f"{em}.funding_time"] = hours.mask(hours < 0)


def random_map(seed=0, rows=900, symbols=("AAA", "BBB", "CCC", "DDD"), feeds=None, merge_steps=(1, 6, 30),
               first_time=1_700_000_030, nan_share=0.05, dti=DTI):
    """A features map with the raw, level and merged keys of some feeds.
    `feeds` maps a feed name to its symbols (default: Binance_LinearSwap with
    every symbol, Binance_Spot without the second one)."""
    rng = np.random.default_rng(seed)
    symbols = list(symbols)
    if feeds is None:
        feeds = {"Binance_LinearSwap": symbols, "Binance_Spot": symbols[:1] + symbols[2:]}
    index = pd.Index(np.int64(first_time) * 10**9 + np.arange(rows, dtype=np.int64) * dti * 10**9, name="ts")
    fm = {}
    for em, syms in feeds.items():
        swap = em.endswith("_LinearSwap")
        feed = random_feed(rng, index, pd.Index(list(syms), name="symbol"), swap, nan_share)
        add_levels(fm, em, feed, swap)
        for raw, table in feed.items():
            fm[f"{em}.{raw}_{dti}s"] = table
            fm[f"{em}.c{raw}_{dti}s"] = table
            for m in merge_steps:
                if m != 1:
                    fm[f"{em}.{raw}_{dti * m}s"], fm[f"{em}.c{raw}_{dti * m}s"] = core.merge(table, _agg(raw), m, dti)
    # column-major tables, as the calculator's merged tables are
    for k, v in fm.items():
        fm[k] = pd.DataFrame(np.asfortranarray(v.to_numpy()), index=v.index, columns=v.columns)
    return fm
