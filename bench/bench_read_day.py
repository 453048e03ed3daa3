"""Reading and assembling one day, and flattening a features map to the long table.

Day: 20 symbols, 2 look-back days, 2 feeds (LinearSwap trade feed, Spot reference feed), one source.
Ours: `read_data_to_features_map` and `transform_features_map_to_full_features_df`.
Reference: the straightforward pandas forms (read_csv per file and one concat per key; stacking
every table whole and joining). Each measurement runs in its own process so that its peak memory
(maximum resident set above the process's size before the run) can be told apart.

    python bench/bench_read_day.py [--data DIR] [--repeat 3]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "1000PEPEUSDT", "1000SHIBUSDT", "ADAUSDT",
           "AVAXUSDT", "LINKUSDT", "DOTUSDT", "LTCUSDT", "BCHUSDT", "UNIUSDT", "ATOMUSDT", "NEARUSDT", "APTUSDT",
           "ARBUSDT", "OPUSDT", "FILUSDT"]
DAYS = ["20240101", "20240102", "20240103"]
FEEDS = [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "Binance", "market": "Spot", "is_trade": False}]


def params(data_dir):
    return {"data_dir": data_dir, "look_back_days": 2, "look_ahead_days": 0, "static_symbols": SYMBOLS,
            "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any", "feeds": FEEDS,
            "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": DAYS[-1]}


def labelled_map(fm):
    """The day's map with 40 feature tables, 3 labels and 2 decay labels on the day window."""
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(0)
    day = fm["price"].index[-8640:]
    cols = fm["price"].columns
    out = dict(fm)
    for i in range(40):
        out[f"fam{i % 5}|feat{i}|{i}-Bi_Sw"] = pd.DataFrame(rng.normal(size=(len(day), len(cols))), index=day,
                                                             columns=cols)
    for key in ("ret-30", "ret-300", "ret-3600", "ret_decay-30,0.5", "ret_decay-300,0.5"):
        v = rng.normal(size=(len(day), len(cols)))
        v[rng.random(v.shape) < 0.7] = np.nan  # sampled rows only
        out[key] = pd.DataFrame(v, index=day, columns=cols)
    return out


def child(kind, data_dir, repeat):
    import velmora._ext as ext  # noqa: F401  (module load outside the measurement)
    from velmora._ext import data
    from tests.data import oracle
    p = params(data_dir)
    prepared = None
    if kind.startswith("flat"):
        prepared = labelled_map(data.read_data_to_features_map(p)[0])
        symbol_map = None
    else:
        with open(f"{data_dir}/meta_info/overall/Binance_overall.json") as f:
            symbol_map = json.load(f)["default_symbol_map"]
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        if kind == "read":
            out = data.read_data_to_features_map(p)
        elif kind == "read_ref":
            out = oracle.features_map(data_dir, FEEDS, sorted(SYMBOLS), symbol_map, ["primary"], False, DAYS,
                                      float_precision=None)
        elif kind == "flat":
            out = data.transform_features_map_to_full_features_df(prepared)
        else:
            out = oracle.long_table(prepared)
        times.append(time.perf_counter() - t0)
        del out
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(json.dumps({"time": min(times), "peak_mb": peak / 1024}))


def run(kind, data_dir, repeat):
    res = subprocess.run([sys.executable, __file__, "--child", kind, "--data", data_dir, "--repeat", str(repeat)],
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(ROOT, "bench", ".data_read_day"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.data, a.repeat)
    if not os.path.exists(os.path.join(a.data, "meta_info", "overall", "Binance_overall.json")):
        from tests.fixtures.market_data import generate_market_data
        t0 = time.perf_counter()
        generate_market_data(a.data, DAYS, SYMBOLS, seed=5)
        print(f"generated {a.data} in {time.perf_counter() - t0:.1f} s")
    print("one day: 20 symbols, 2 look-back days, 2 feeds (120 files)")
    for ours, ref, what in (("read", "read_ref", "read + assemble"), ("flat", "flat_ref", "flatten to long table")):
        o, r = run(ours, a.data, a.repeat), run(ref, a.data, a.repeat)
        print(f"{what:24s} ours {o['time']:7.3f} s  peak +{o['peak_mb']:7.1f} MB | pandas {r['time']:7.3f} s  "
              f"peak +{r['peak_mb']:7.1f} MB | speed-up {r['time'] / o['time']:5.1f}x  "
              f"memory {r['peak_mb'] / max(o['peak_mb'], 1e-9):4.1f}x less")


if __name__ == "__main__":
    main()
