"""Deterministic generator of a small market-data tree.

Writes, below an output folder, what the data reader expects to find:

- meta_info/overall/<exchange>_overall.json: the symbol map under "<mapping>_symbol_map";
- meta_info/<day>/<exchange>_<day>.json: each market's symbols with their turnover, one file per
  day (and one for the day before the first, which the first day's selection reads);
- <source>/<exchange lower>/<market lower>_rkvd/<interval>s/<day>/<exchange>_<market>_<symbol>_<day>.csv.zst:
  one zstd CSV per source, exchange, market, symbol and day, holding `ts` and every raw column.

Prices follow a random walk per symbol across all days; quotes sit around the mid, trade bars have
quiet rows, order-book depth grows with the level, funding rate and next funding time are given on
LinearSwap, with an index price. A trade symbol with a leading number (1000PEPEUSDT) is recorded on
Spot under the symbol without it (PEPEUSDT), at 1/1000 of the price and 1000 times the quantities.

Faults can be planted: missing or unreadable raw files in a source, missing daily meta files,
delisted symbols ("NULL" trade symbol or "" reference symbol in the map), and blank cells in one
source so that another source can fill them.

Usable from driver scripts, tests and benchmarks (`generate_market_data`) and as a command:

    python examples/market_data.py OUT_DIR --days 20240101 20240102 --symbols BTCUSDT ETHUSDT --seed 7
"""
from __future__ import annotations

import argparse
import json
import math
import os
import re
import zlib
from datetime import datetime, timedelta, timezone

import numpy as np
import zstandard

TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq", "mc",
       "bbo_mid_move"]
ORDERBOOK = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q", "bid_l5_pq", "ask_l5_pq",
             "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]
FUNDING = ["funding_rate", "funding_time_sec"]
INDEX = ["index_price"]
DAY_SECONDS = 86400
FUNDING_PERIOD = 8 * 3600

_BASE_PRICES = {"BTCUSDT": 42000.0, "ETHUSDT": 2300.0, "SOLUSDT": 95.0, "XRPUSDT": 0.62, "DOGEUSDT": 0.09}


def raw_names(market: str) -> list[str]:
    """Raw column names (without the interval ending) of a market."""
    names = TRADE + BBO + ORDERBOOK
    return names + FUNDING + INDEX if market == "LinearSwap" else names


def split_multiplier(symbol: str) -> tuple[str, int]:
    """1000PEPEUSDT -> (PEPEUSDT, 1000); BTCUSDT -> (BTCUSDT, 1)."""
    m = re.match(r"^(\d+)(\D.*)$", symbol)
    return (m.group(2), int(m.group(1))) if m else (symbol, 1)


def day_start_ns(day: str) -> int:
    d = datetime.strptime(day, "%Y%m%d").replace(tzinfo=timezone.utc)
    return int(d.timestamp()) * 10**9


def day_grid(day: str, interval: int = 10) -> np.ndarray:
    """The day's time grid: from midnight plus one interval to the next midnight, in ns."""
    n = DAY_SECONDS // interval
    return day_start_ns(day) + np.arange(1, n + 1, dtype=np.int64) * interval * 10**9


def raw_file_path(data_dir, source, exchange, market, symbol, day, interval=10) -> str:
    return (f"{data_dir}/{source}/{exchange.lower()}/{market.lower()}_rkvd/{interval}s/{day}/"
            f"{exchange}_{market}_{symbol}_{day}.csv.zst")


def daily_meta_path(data_dir, exchange, day) -> str:
    return f"{data_dir}/meta_info/{day}/{exchange}_{day}.json"


def overall_meta_path(data_dir, exchange) -> str:
    return f"{data_dir}/meta_info/overall/{exchange}_overall.json"


def previous_day(day: str) -> str:
    return (datetime.strptime(day, "%Y%m%d") - timedelta(days=1)).strftime("%Y%m%d")


def _rng(seed: int, *parts: str) -> np.random.Generator:
    key = zlib.crc32("|".join(parts).encode())
    return np.random.default_rng([seed, key])


def _decimals(price: float) -> int:
    """Price decimals giving about six significant digits."""
    return int(min(10, max(0, 5 - math.floor(math.log10(price)))))


def _round(x: np.ndarray, decimals: int) -> np.ndarray:
    return np.round(x, decimals)


def mid_path_length(start: np.ndarray, high: np.ndarray, low: np.ndarray, close: np.ndarray) -> np.ndarray:
    """The distance the mid travels in log terms within each bar (bbo_mid_move): from the bar's start (the
    last mid before it) to its close by way of its high and its low, whichever order is shorter. Never
    negative, and never less than the net move |log(close / start)|; missing where the bar has no quote."""
    a, c = np.log(start), np.log(close)
    hi = np.fmax(np.log(high), np.fmax(a, c))
    lo = np.fmin(np.log(low), np.fmin(a, c))
    path = (hi - lo) + np.minimum(np.abs(a - hi) + np.abs(lo - c), np.abs(a - lo) + np.abs(hi - c))
    return np.where(np.isnan(c) | np.isnan(a), np.nan, path)


def simulate_feed(symbol: str, market: str, grid: np.ndarray, seed: int, interval: int = 10,
                  multiplier: int = 1, trade_symbol: str | None = None) -> dict[str, np.ndarray]:
    """Raw columns (names without interval ending) of one symbol and market over the grid.

    The mid path is shared by the markets of one instrument (keyed by the trade symbol); a Spot
    symbol mapped from a scaled swap symbol is priced at 1/multiplier of it.
    """
    trade_symbol = trade_symbol or symbol
    n = len(grid)
    path_rng = _rng(seed, "path", trade_symbol)
    plain_symbol, scale = split_multiplier(trade_symbol)
    low, high = (-10.0, -6.0) if scale > 1 else (-1.0, 5.0)  # scaled contracts list tiny-priced coins
    base = _BASE_PRICES.get(plain_symbol, float(np.exp(path_rng.uniform(low, high)))) * scale
    vol = path_rng.uniform(1.0e-4, 3.0e-4)
    log_mid = np.log(base) + np.cumsum(path_rng.normal(0.0, vol, n))
    rng = _rng(seed, "feed", market, symbol)
    if market != "LinearSwap":
        # spot trades near the swap, with a slowly moving basis
        basis = np.cumsum(rng.normal(0.0, 2.0e-5, n))
        log_mid = log_mid - np.log(multiplier) + 2.0e-4 + basis - basis.mean()
    mid = np.exp(log_mid)
    dec = _decimals(float(mid[0]))
    tick = 10.0**-dec
    qty_scale = 50000.0 / float(mid[0])  # about 50k of quote currency per unit quantity

    spread_ticks = rng.integers(1, 4, n)
    bid = _round(np.floor(mid / tick) * tick - np.floor((spread_ticks - 1) / 2) * tick, dec)
    ask = _round(bid + spread_ticks * tick, dec)
    mclose = (bid + ask) / 2.0
    mopen = np.concatenate([[mclose[0]], mclose[:-1]])
    wiggle = np.abs(rng.normal(0.0, vol / 2.0, n))
    mhigh = _round(np.maximum(mopen, mclose) * (1.0 + wiggle), dec + 1)
    mlow = _round(np.minimum(mopen, mclose) * (1.0 - wiggle), dec + 1)
    bid_q = _round(rng.lognormal(0.0, 0.8, n) * qty_scale * 0.2, 3)
    ask_q = _round(rng.lognormal(0.0, 0.8, n) * qty_scale * 0.2, 3)
    bid_idq = _round(rng.lognormal(0.0, 1.0, n) * qty_scale * 0.5, 3)
    ask_idq = _round(rng.lognormal(0.0, 1.0, n) * qty_scale * 0.5, 3)
    mc = rng.poisson(4.0, n).astype(float)

    # rare rows without any quote
    quiet_quotes = rng.random(n) < 0.002
    for a in (mopen, mhigh, mlow, mclose, bid, ask, bid_q, ask_q, bid_idq, ask_idq):
        a[quiet_quotes] = np.nan
    mc[quiet_quotes] = 0.0
    last_valid = np.where(quiet_quotes, np.nan, mclose)
    idx = np.where(~np.isnan(last_valid), np.arange(n), 0)
    np.maximum.accumulate(idx, out=idx)
    prev_valid = np.concatenate([[mclose[0]], last_valid[idx][:-1]])
    move = mid_path_length(prev_valid, mhigh, mlow, mclose)

    # trade bars, with quiet rows
    intensity = rng.uniform(0.5, 6.0)
    count = rng.poisson(intensity, n)
    bc = rng.binomial(count, 0.5).astype(float)
    sc = count - bc
    quiet = count == 0
    spread = np.nan_to_num(ask - bid, nan=tick)
    pmid = np.nan_to_num(mclose, nan=np.exp(log_mid))
    p1 = pmid + rng.uniform(-1.0, 1.0, n) * spread
    p2 = pmid + rng.uniform(-1.0, 1.0, n) * spread
    open_ = _round(p1, dec)
    close = _round(p2, dec)
    high = _round(np.maximum(p1, p2) + np.abs(rng.normal(0.0, 0.5, n)) * spread, dec)
    low = _round(np.minimum(p1, p2) - np.abs(rng.normal(0.0, 0.5, n)) * spread, dec)
    bq = _round(bc * rng.lognormal(0.0, 1.0, n) * qty_scale * 0.02, 3)
    sq = _round(sc * rng.lognormal(0.0, 1.0, n) * qty_scale * 0.02, 3)
    vwap = (high + low) / 2.0
    bpq = _round(bq * vwap, 2)
    spq = _round(sq * vwap, 2)
    for a in (open_, high, low, close):
        a[quiet] = np.nan

    cols = {"open": open_, "high": high, "low": low, "close": close, "bc": bc, "sc": sc, "bq": bq, "sq": sq,
            "bpq": bpq, "spq": spq, "mopen": mopen, "mhigh": mhigh, "mlow": mlow, "mclose": mclose,
            "bid_p": bid, "ask_p": ask, "bid_q": bid_q, "ask_q": ask_q, "bid_idq": bid_idq, "ask_idq": ask_idq,
            "mc": mc, "bbo_mid_move": move}

    # order-book depth: cumulative quantity grows with the level
    for side, ref in (("bid", bid), ("ask", ask)):
        prev = bid_q if side == "bid" else ask_q
        for level in (5, 15, 25):
            add = rng.lognormal(0.0, 0.5, n) * qty_scale * level * 0.1
            q = _round(prev + add, 3)
            px = np.nan_to_num(ref, nan=pmid) * (1.0 - level * 1.0e-4 if side == "bid" else 1.0 + level * 1.0e-4)
            cols[f"{side}_l{level}_q"] = q
            cols[f"{side}_l{level}_pq"] = _round(q * px, 2)
            prev = q

    if market == "LinearSwap":
        rate = 1.0e-4 + np.cumsum(rng.normal(0.0, 2.0e-7, n))
        cols["funding_rate"] = np.round(rate, 8)
        secs = grid // 10**9
        cols["funding_time_sec"] = ((secs // FUNDING_PERIOD + 1) * FUNDING_PERIOD).astype(float)
        cols["index_price"] = _round(np.exp(log_mid) * (1.0 + rng.normal(0.0, 5.0e-5, n)), dec)
    return {name: cols[name] for name in raw_names(market)}


def _format_column(values: np.ndarray, name: str) -> list[str]:
    if name in ("bc", "sc", "mc", "funding_time_sec"):
        return ["" if v != v else str(int(v)) for v in values.tolist()]
    if name == "bbo_mid_move":  # a path length: written exactly, so that no bar reads shorter than its net move
        fmt = repr
    else:
        fmt = "{:.10g}".format
    return ["" if v != v else fmt(v) for v in values.tolist()]


def format_csv(columns: dict[str, np.ndarray], ts: np.ndarray) -> bytes:
    """CSV text of a raw day table: header, then one line per row; missing values as empty fields."""
    header = ",".join(["ts"] + list(columns))
    texts = [[str(t) for t in ts.tolist()]] + [_format_column(v, k.rsplit(".", 1)[1].rsplit("_", 1)[0])
                                                for k, v in columns.items()]
    body = "\n".join(map(",".join, zip(*texts)))
    return (header + "\n" + body + "\n").encode()


def write_zst(path: str, payload: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(zstandard.ZstdCompressor(level=3).compress(payload))


def write_json(path: str, obj) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(obj, f, indent=1)


def generate_market_data(out_dir, days, symbols, seed=0, *, interval=10, exchange="Binance",
                         markets=("LinearSwap", "Spot"), sources=("primary",), mapping="default",
                         missing_files=(), unreadable_files=(), missing_daily_meta=(), delisted=None,
                         blank_cells=None) -> dict:
    """Writes a data tree and returns its description.

    days: day texts "%Y%m%d" to write raw files for (sorted; the random walk runs across them).
    symbols: trade symbols (LinearSwap names); Spot files use the reference symbol.
    sources: source folders; every source holds a copy of the recordings.
    missing_files / unreadable_files: (source, market, symbol, day) tuples not written / written as
        bytes that are no zstd data (symbol as recorded in that market).
    missing_daily_meta: day texts whose daily meta file is not written (it is the file read when
        building the following day).
    delisted: trade symbol -> "NULL" (trade symbol delisted) or "" (reference symbol delisted; its
        Spot files are not written).
    blank_cells: source -> share of value cells left empty in that source's copy.
    """
    out_dir = str(out_dir)
    days = sorted(days)
    delisted = dict(delisted or {})
    blank_cells = dict(blank_cells or {})
    missing_files = {tuple(x) for x in missing_files}
    unreadable_files = {tuple(x) for x in unreadable_files}
    symbol_map = {}
    for s in symbols:
        symbol_map[s] = delisted.get(s, split_multiplier(s)[0])
    grid = np.concatenate([day_grid(d, interval) for d in days])
    rows = DAY_SECONDS // interval
    turnover = {d: {m: [] for m in markets} for d in days}
    for market in markets:
        for trade_symbol in symbols:
            ref = symbol_map[trade_symbol]
            if market == "LinearSwap":
                symbol, mult = trade_symbol, 1
            else:
                if ref in ("", "NULL"):
                    continue
                symbol, mult = ref, split_multiplier(trade_symbol)[1] if ref != trade_symbol else 1
            cols = simulate_feed(symbol, market, grid, seed, interval, mult, trade_symbol)
            for i, day in enumerate(days):
                sl = slice(i * rows, (i + 1) * rows)
                day_cols = {f"{exchange}_{market}_{symbol}.{k}_{interval}s": v[sl] for k, v in cols.items()}
                turnover[day][market].append(
                    {"symbol": symbol, "turnover": float(np.nansum(cols["bpq"][sl]) + np.nansum(cols["spq"][sl])),
                     "volume": float(np.nansum(cols["bq"][sl]) + np.nansum(cols["sq"][sl]))})
                plain = None
                for source in sources:
                    key = (source, market, symbol, day)
                    if key in missing_files:
                        continue
                    path = raw_file_path(out_dir, source, exchange, market, symbol, day, interval)
                    if key in unreadable_files:
                        write_zst_garbage(path)
                        continue
                    share = blank_cells.get(source, 0.0)
                    if share > 0:
                        brng = _rng(seed, "blank", source, market, symbol, day)
                        blanked = {}
                        for k, v in day_cols.items():
                            v = v.copy()
                            v[brng.random(len(v)) < share] = np.nan
                            blanked[k] = v
                        payload = format_csv(blanked, grid[sl])
                    else:
                        plain = plain if plain is not None else format_csv(day_cols, grid[sl])
                        payload = plain
                    write_zst(path, payload)

    write_json(overall_meta_path(out_dir, exchange), {f"{mapping}_symbol_map": symbol_map})
    for i, day in enumerate([previous_day(days[0])] + days):
        if day in missing_daily_meta:
            continue
        src = turnover[day if day in turnover else days[0]]
        write_json(daily_meta_path(out_dir, exchange, day), {"symbols_info": src})
    return {"data_dir": out_dir, "days": days, "symbols": list(symbols), "symbol_map": symbol_map,
            "sources": list(sources), "mapping": mapping, "exchange": exchange, "markets": list(markets),
            "interval": interval}


def write_zst_garbage(path: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"this is not zstd data\n")


def main(argv=None):
    p = argparse.ArgumentParser(description="Write a deterministic sample market-data tree.")
    p.add_argument("out_dir")
    p.add_argument("--days", nargs="+", required=True, help="day texts YYYYMMDD")
    p.add_argument("--symbols", nargs="+", required=True, help="trade symbols, e.g. BTCUSDT 1000PEPEUSDT")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--interval", type=int, default=10)
    p.add_argument("--exchange", default="Binance")
    p.add_argument("--sources", nargs="+", default=["primary"])
    p.add_argument("--mapping", default="default")
    a = p.parse_args(argv)
    tree = generate_market_data(a.out_dir, a.days, a.symbols, a.seed, interval=a.interval, exchange=a.exchange,
                                sources=a.sources, mapping=a.mapping)
    print(f"wrote {len(tree['days'])} days of {len(tree['symbols'])} symbols to {tree['data_dir']}")


if __name__ == "__main__":
    main()
