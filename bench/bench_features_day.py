"""One day's direct features for a plan with every direct family of the price,
bar and trade-volume set and of the quote, order-book, premium, fixed-start
and funding set, at two merge steps, 50 symbols and two look-back days: the
compiled plan's wall time and peak memory, then every family call compiled
and in its pandas transcription one after the other (both meet the same load
of the machine): seconds and ratio overall, per set and per family.

    .venv/bin/python bench/bench_features_day.py [--symbols 50] [--days 3]

Families are listed in FAMILIES: (family, its plan arguments at a merge step
or None to skip that step, its pandas transcription). Raw columns the families
read are RAW_NAMES (SWAP_NAMES for the swap feed alone).
"""
import argparse
import ctypes
import gc
import os
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from tests.feature import oracle_price, oracle_quotes, oracle_volume  # noqa: E402
from velmora import _ext  # noqa: E402

SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
MERGE_STEPS = (1, 6)
DTI = 10


def window(m):
    """signal_time of 60 bars at merge step m."""
    return 60 * DTI * m


FAMILIES = [
    ("macd", lambda m: (m, 12, 26, 9, SWAP), oracle_price.macd),
    ("rsi", lambda m: (m, 14, SWAP), oracle_price.rsi),
    ("price_move_range", lambda m: (m, window(m), SWAP), oracle_price.price_move_range),
    ("price_trend", lambda m: (m, window(m), SWAP), oracle_price.price_trend),
    ("price_volume_corr", lambda m: (m, window(m), SWAP), oracle_price.price_volume_corr),
    ("ohlcv", lambda m: (m, window(m), SWAP, SPOT), oracle_price.ohlcv),
    ("high_low_quantile", lambda m: (m, window(m), [0.9, 0.95], SWAP), oracle_price.high_low_quantile),
    ("volatility", lambda m: (m, window(m), SWAP), oracle_price.volatility),
    ("high_low_time", lambda m: (m, window(m), SWAP), oracle_price.high_low_time),
    ("volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.volume),
    ("directional_volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.directional_volume),
    ("count_volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.count_volume),
    ("price_hl_volume", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.price_hl_volume),
    ("volume_spike_ohlcv", lambda m: (m, window(m), SWAP, SPOT), oracle_volume.volume_spike_ohlcv),
    ("kline_engulfing", lambda m: (m, 5, 60, SWAP), oracle_volume.kline_engulfing),
]
SUBSYSTEM_5 = len(FAMILIES)
BOOK_LEVELS = [1, 5, 15]
FAMILIES += [
    ("spread", lambda m: (m, window(m), SWAP), oracle_quotes.spread),
    ("bbo_idq", lambda m: (m, window(m), SWAP), oracle_quotes.bbo_idq),
    ("bbo_count", lambda m: (m, window(m), SWAP), oracle_quotes.bbo_count),
    ("bbo_move", lambda m: (m, window(m), SWAP), oracle_quotes.bbo_move),
    ("ob_volume", lambda m: (m, window(m), BOOK_LEVELS, SWAP), oracle_quotes.ob_volume),
    ("ob_center", lambda m: (m, window(m), BOOK_LEVELS, SWAP), oracle_quotes.ob_center),
    ("basis", lambda m: (m, window(m), SWAP, SPOT), oracle_quotes.basis),
    ("fixedstart", lambda m: (m, SWAP), oracle_quotes.fixedstart),
    ("funding_rate", lambda m: (m, window(m), SWAP), oracle_quotes.funding_rate),
    ("funding_time", lambda m: (SWAP,) if m == MERGE_STEPS[0] else None, oracle_quotes.funding_time),
    ("index", lambda m: (m, window(m), SWAP), oracle_quotes.index),
]

# the raw columns the families read
RAW_NAMES = list(oracle_price.TRADE_BARS) + ["bc", "sc", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq",
                                             "mc", "bbo_mid_move"]
RAW_NAMES += [f"{side}_l{level}_{kind}" for level in BOOK_LEVELS[1:] for side in ("bid", "ask") for kind in ("q", "pq")]
SWAP_NAMES = ["funding_rate", "funding_time_sec", "index_price"]


def simulated_columns(symbols, grid, seed):
    """{(feed, raw name): rows x symbols array} from the fixture generator's feeds."""
    from tests.fixtures.market_data import simulate_feed

    out = {}
    for em in (SWAP, SPOT):
        market = em.split("_")[1]
        feeds = [simulate_feed(s, market, grid, seed) for s in symbols]
        for name in set(RAW_NAMES + (SWAP_NAMES if em == SWAP else [])):
            out[em, name] = np.column_stack([f[name] for f in feeds])
    return out


def build_map(n_symbols, days, seed=0):
    """Base-step tables of two feeds (the open-bar copy of a base-step table
    is the same table), their level tables, and the merged bars of every merge
    step, merged by the feature core."""
    rows = days * 86400 // DTI
    t0 = pd.Timestamp("2024-03-01").value + DTI * 10**9
    grid = t0 + np.arange(rows, dtype=np.int64) * DTI * 10**9
    index = pd.Index(grid, name="ts")
    symbols = [f"S{j:03d}USDT" for j in range(n_symbols)]
    columns = pd.Index(symbols, name="symbol")
    raw = simulated_columns(symbols, grid, seed)
    fm = {}
    for em in (SWAP, SPOT):
        for name in RAW_NAMES + (SWAP_NAMES if em == SWAP else []):
            table = pd.DataFrame(np.asfortranarray(raw.pop((em, name))), index=index, columns=columns)
            fm[f"{em}.{name}_{DTI}s"] = fm[f"{em}.c{name}_{DTI}s"] = table
            for m in MERGE_STEPS:
                if m > 1:
                    agg = _ext.tools.Constants.get_agg_type(name)
                    df, cdf = _ext.feature.MergedIntervalFeatureCalculator(agg, m).calculate(table)
                    fm[f"{em}.{name}_{DTI * m}s"], fm[f"{em}.c{name}_{DTI * m}s"] = df, cdf
        fm[em + ".price"] = column_major(fm[f"{em}.mclose_{DTI}s"].ffill())
    level = {k: fm[f"{SWAP}.{k}_{DTI}s"] for k in SWAP_NAMES}
    fm[SWAP + ".funding_rate"] = column_major(level["funding_rate"].ffill())
    fm[SWAP + ".index_price"] = column_major(level["index_price"].ffill())
    hours = (level["funding_time_sec"].ffill() - (grid // 10**9)[:, None]) / 3600
    fm[SWAP + ".funding_time"] = column_major(hours.mask(hours < 0))
    return fm


def column_major(table):
    """The level tables column by column, as market-data access stores them."""
    return pd.DataFrame(np.asfortranarray(table.to_numpy()), index=table.index, columns=table.columns)


def table_bytes(tables):
    seen, total = set(), 0
    for t in tables:
        if id(t) not in seen:
            seen.add(id(t))
            total += t.to_numpy().nbytes
    return total


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(fn):
    """Wall time and peak resident memory above the start of fn()."""
    gc.collect()
    try:  # hand freed heap back, so the high-water mark counts fresh pages only
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/clear_refs", "w") as f:  # resets the high-water mark
        f.write("5")
    base = rss_kb("VmRSS")
    t = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t
    return result, elapsed, (rss_kb("VmHWM") - base) * 1024


def run_plan(fm):
    """The compiled plan alone: its outputs."""
    calc = _ext.feature.PYFeatureCalculator()
    out = dict(fm)
    for m in MERGE_STEPS:
        for family, args_of, _ in FAMILIES:
            args = args_of(m)
            if args is not None:
                getattr(calc, f"add_{family}_features")(out, *args)
    return {k: v for k, v in out.items() if "|" in k}


def run_side_by_side(fm):
    """Each family call of the plan, compiled then pandas, one after the other
    (so both meet the same load of the machine), each into its own map: keys
    of both and seconds per family."""
    calc = _ext.feature.PYFeatureCalculator()
    ours, ref = dict(fm), dict(fm)
    our_s, ref_s = {}, {}
    for m in MERGE_STEPS:
        for family, args_of, reference in FAMILIES:
            args = args_of(m)
            if args is None:
                continue
            t = time.perf_counter()
            getattr(calc, f"add_{family}_features")(ours, *args)
            our_s[family] = our_s.get(family, 0.0) + time.perf_counter() - t
            t = time.perf_counter()
            reference(ref, *args)
            ref_s[family] = ref_s.get(family, 0.0) + time.perf_counter() - t
    return [k for k in ours if "|" in k], [k for k in ref if "|" in k], our_s, ref_s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=50)
    ap.add_argument("--days", type=int, default=3, help="look-back days plus the day")
    ap.add_argument("--skip-reference", action="store_true")
    a = ap.parse_args()
    # the reference's open-bar quantile is the numpy-vectorised kernel

    fm = build_map(a.symbols, a.days)
    in_bytes = table_bytes(fm.values())
    rows = next(iter(fm.values())).shape[0]
    print(f"{a.symbols} symbols, {rows} rows, merge steps {MERGE_STEPS}, {len(FAMILIES)} families; "
          f"input map {len(fm)} keys, {in_bytes / 2**20:.0f} MiB")

    ours, our_t, our_mem = measure(lambda: run_plan(fm))
    out_bytes = table_bytes(ours.values())
    print(f"compiled plan: {our_t:7.2f} s  peak +{our_mem / 2**20:6.0f} MiB "
          f"({our_mem / in_bytes:.2f}x input; outputs {len(ours)} tables, {out_bytes / 2**20:.0f} MiB)")
    del ours
    if a.skip_reference:
        return
    our_keys, ref_keys, our_fam, ref_fam = run_side_by_side(fm)
    assert our_keys == ref_keys
    our_t, ref_t = sum(our_fam.values()), sum(ref_fam.values())
    print(f"side by side: compiled {our_t:.2f} s, pandas {ref_t:.2f} s, speed-up {ref_t / our_t:.1f}x "
          "(goal >= 10x, no family below 2x; extra peak memory goal < 1.5x input)")
    print(f"{'family':20s} {'compiled s':>10s} {'pandas s':>10s} {'ratio':>7s}")
    sets = [("price, bar, trade volume", FAMILIES[:SUBSYSTEM_5]), ("quotes, book, premiums, funding",
                                                                   FAMILIES[SUBSYSTEM_5:])]
    for title, families in sets:
        ours_s = sum(our_fam[f] for f, _, _ in families)
        ref_s = sum(ref_fam[f] for f, _, _ in families)
        print(f"-- {title}: {ours_s:.3f} s against {ref_s:.3f} s, {ref_s / ours_s:.1f}x")
        for family, _, _ in families:
            print(f"{family:20s} {our_fam[family]:10.3f} {ref_fam[family]:10.3f} "
                  f"{ref_fam[family] / our_fam[family]:7.1f}")


if __name__ == "__main__":
    main()
