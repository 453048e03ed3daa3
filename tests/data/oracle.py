"""The market-data rules written the straightforward pandas way: read_csv per file, pandas series
operations, one outer concat per key, and the long table by stacking every table whole.
Used by the tests as the reference and by the benchmarks as the baseline."""
import json

import numpy as np
import pandas as pd

RAW_TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
RAW_BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq", "mc",
           "bbo_mid_move"]
RAW_OB = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q", "bid_l5_pq", "ask_l5_pq",
          "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]
MULTIPLIED = RAW_TRADE[:4] + RAW_BBO[:6]
DIVIDED = RAW_TRADE[6:8] + RAW_BBO[6:10] + RAW_OB[:6]


def raw_names(market):
    names = RAW_TRADE + RAW_BBO + RAW_OB
    return names + ["funding_rate", "funding_time_sec", "index_price"] if market == "LinearSwap" else names


def raw_path(data_dir, source, exchange, market, symbol, date, interval=10):
    return (f"{data_dir}/{source}/{exchange.lower()}/{market.lower()}_rkvd/{interval}s/{date}/"
            f"{exchange}_{market}_{symbol}_{date}.csv.zst")


def empty_day(date, exchange, market, symbol, interval=10):
    start = pd.Timestamp(date).value
    n = 86400 // interval
    df = pd.DataFrame({"ts": start + np.arange(1, n + 1, dtype=np.int64) * interval * 10**9})
    for name in raw_names(market):
        df[f"{exchange}_{market}_{symbol}.{name}_{interval}s"] = np.nan
    return df


def read_raw(data_dir, sources, combined, exchange, market, symbol, dates, interval=10, float_precision="round_trip"):
    """raw_features_map of one feed and symbol; later sources fill missing cells at the same ts."""
    days = []
    for date in dates:
        table = None
        for source in sources:
            try:
                df = pd.read_csv(raw_path(data_dir, source, exchange, market, symbol, date, interval),
                                 float_precision=float_precision)
            except Exception:
                continue
            if table is None:
                table = df.copy()
                if not combined:
                    break
            else:
                aligned = df.drop_duplicates("ts").set_index("ts").reindex(table["ts"].to_numpy())
                for c in table.columns:
                    if c != "ts" and c in aligned.columns:
                        table[c] = table[c].where(table[c].notna(), aligned[c].to_numpy())
        days.append(table if table is not None else empty_day(date, exchange, market, symbol, interval))
    stacked = pd.concat(days, ignore_index=True).set_index("ts").astype("float64")
    return {c: stacked[c] for c in stacked.columns}


def funding_hours(next_funding, fill):
    nxt = next_funding.ffill() if fill else next_funding.copy()
    hours = (nxt - nxt.index.to_numpy() / 1e9) / 3600
    return hours.where(~(hours < 0))


def process(raw, is_trade, multiplier, interval=10):
    first = next(k for k in raw if k.rsplit(".", 1)[-1] == f"mclose_{interval}s")
    exchange, market, symbol = first.split(".", 1)[0].split("_")
    em, sfx = f"{exchange}_{market}", f"_{interval}s"
    out = {f"{em}.{f}{sfx}": raw[f"{em}_{symbol}.{f}{sfx}"] for f in raw_names(market)}
    for f in MULTIPLIED + (["index_price"] if market == "LinearSwap" else []):
        out[f"{em}.{f}{sfx}"] = out[f"{em}.{f}{sfx}"] * multiplier
    for f in DIVIDED:
        out[f"{em}.{f}{sfx}"] = out[f"{em}.{f}{sfx}"] / multiplier
    for f in raw_names(market):
        if f != "funding_time_sec":
            out[f"{em}.c{f}{sfx}"] = out[f"{em}.{f}{sfx}"].copy()
    out[f"{em}.price"] = out[f"{em}.mclose{sfx}"].ffill()
    if market == "LinearSwap":
        out[f"{em}.funding_rate"] = out[f"{em}.funding_rate{sfx}"].ffill()
        out[f"{em}.funding_time"] = funding_hours(out[f"{em}.funding_time_sec{sfx}"], True)
        out[f"{em}.index_price"] = out[f"{em}.index_price{sfx}"].ffill()
    if is_trade:
        out["price"] = out[f"{em}.mclose{sfx}"].copy()
        out["move"] = out[f"{em}.bbo_mid_move{sfx}"].cumsum()
        out["funding_rate"] = out[f"{em}.funding_rate{sfx}"].copy()
        out["funding_time"] = funding_hours(out[f"{em}.funding_time_sec{sfx}"], False)
    return out


def features_map(data_dir, feeds, trade_symbols, symbol_map, sources, combined, dates, interval=10,
                 float_precision="round_trip"):
    """The day's features map from given trade symbols and symbol map, joined once per key."""
    lists = {}
    for feed in feeds:
        for ts in trade_symbols:
            ref = symbol_map[ts]
            if ref == "NULL" or (ref == "" and not feed["is_trade"]):
                continue
            if feed["is_trade"]:
                symbol, mult = ts, 1
            else:
                symbol, mult = ref, (1 if ref == ts else int(ts.replace(ref, "")))
            raw = read_raw(data_dir, sources, combined, feed["exchange"], feed["market"], symbol, dates, interval,
                           float_precision)
            for k, s in process(raw, feed["is_trade"], mult, interval).items():
                lists.setdefault(k, []).append(s.rename(ts))
    out = {}
    for k, series in lists.items():
        table = pd.concat(series, axis=1)
        table.columns.name = "symbol"
        out[k] = table
    return out


def required_cols(keys):
    def key(name):
        return [float(x) for x in name.split("-")[1].split(",")]
    feats = sorted(k for k in keys if "|" in k)
    labels = sorted((k for k in keys if k.startswith("ret-")), key=key)
    decays = sorted((k for k in keys if k.startswith("ret_decay-")), key=key)
    return feats, labels, decays


def long_table(fm):
    """Stack every table whole, join, keep the rows with a label."""
    feats, labels, decays = required_cols(list(fm))
    cols = ["price", "move", "funding_rate", "funding_time"] + feats + labels + decays
    stacked = {k: fm[k].stack(future_stack=True) for k in cols}
    df = pd.concat(stacked, axis=1)
    df = df[df[labels].notna().any(axis=1)] if labels else df.iloc[:0]
    return df.sort_index()


def load_json(path):
    with open(path) as f:
        return json.load(f)
