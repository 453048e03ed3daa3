"""The sample job: generates a small market-data tree, builds one day's features map from it and
flattens the map to the long features table.

    python examples/sample_job.py OUTPUT_DIR
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from tests.fixtures.market_data import generate_market_data  # noqa: E402

from velmora._ext import data  # noqa: E402

DAYS = ["20240101", "20240102", "20240103"]
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "1000PEPEUSDT"]


def main(argv):
    out_dir = argv[0] if argv else "sample_run"
    data_dir = os.path.join(out_dir, "data")
    tree = generate_market_data(data_dir, DAYS, SYMBOLS, seed=7)
    print(f"data tree: {data_dir} ({len(DAYS)} days, symbols {', '.join(SYMBOLS)}, map {tree['symbol_map']})")

    params = {"data_dir": data_dir, "look_back_days": 1, "look_ahead_days": 1, "static_symbols": ["1000PEPEUSDT"],
              "dynamic_symbols": {"rule": "top_turnover", "count": 2}, "symbol_mode": "any",
              "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                        {"exchange": "Binance", "market": "Spot", "is_trade": False}],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": "20240102"}
    features_map, data_issues = data.read_data_to_features_map(params)
    price = features_map["price"]
    print(f"features map of {params['date']}: {len(features_map)} keys, trade symbols {list(price.columns)}, "
          f"{len(price)} rows from {pd.Timestamp(price.index[0])} to {pd.Timestamp(price.index[-1])}")
    print(f"data issues: {data_issues or 'none'}")

    # Driver-side label (the label stage is not part of this job): the 30-second forward move on
    # the day's rows, kept every 30 seconds.
    move = features_map["move"]
    day = move.index[(move.index > pd.Timestamp(params["date"]).value)
                     & (move.index <= (pd.Timestamp(params["date"]) + pd.Timedelta("1d")).value)]
    ret = (move.shift(-3) - move).loc[day]
    ret[np.arange(len(ret)) % 3 != 0] = np.nan
    features_map["ret-30"] = ret * 10000

    full_features_df = data.transform_features_map_to_full_features_df(features_map)
    print(f"long table: {full_features_df.shape[0]} rows x {full_features_df.shape[1]} columns "
          f"{list(full_features_df.columns)}, index {list(full_features_df.index.names)}")
    with pd.option_context("display.width", 120, "display.max_columns", 10):
        print(full_features_df.head(6))


if __name__ == "__main__":
    main(sys.argv[1:])
