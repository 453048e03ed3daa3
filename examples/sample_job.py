"""The sample job: generates a small market-data tree, builds one day's features map from it,
computes a feature plan on it with the direct calculator and flattens the result to the long
features table.

    python examples/sample_job.py OUTPUT_DIR
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.fixtures.market_data import generate_market_data  # noqa: E402

from velmora._ext import data, feature  # noqa: E402

DAYS = ["20240101", "20240102", "20240103"]
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "1000PEPEUSDT"]
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
# The feature plan: family -> argument lists (merge step first, then the family's own arguments).
FEATURES = {
    "time": [[]],
    "macd": [[1, 12, 26, 9, SWAP], [6, 12, 26, 9, SWAP]],
    "rsi": [[6, 14, SWAP]],
    "price_move_range": [[1, 600, SWAP]],
    "price_trend": [[6, 3600, SWAP]],
    "ohlcv": [[6, 1800, SWAP, SPOT]],
    "high_low_quantile": [[6, 3600, [0.9, 0.95], SWAP]],
    "volatility": [[1, 600, SWAP], [6, 3600, SWAP]],
    "high_low_time": [[6, 3600, SWAP]],
    "volume": [[6, 1800, SWAP, SPOT]],
    "directional_volume": [[6, 1800, SWAP, SPOT]],
    "volume_spike_ohlcv": [[6, 3600, SWAP, SPOT]],
    "kline_engulfing": [[6, 5, 60, SWAP]],
}
SELECTOR = {"method": "drop", "patterns": ["time_of_day1"]}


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

    day_start = pd.Timestamp(params["date"]).value
    start_time, end_time = day_start + 10 * 10**9, day_start + 86400 * 10**9
    day_map = feature.PYFeatureCalculator().add_features(features_map, FEATURES, SELECTOR, start_time, end_time)
    n_features = sum("|" in key for key in day_map)
    print(f"features: {n_features} from {len(FEATURES)} families on {len(day_map['time|day_of_week'])} rows, "
          f"for example {[key for key in day_map if '|' in key][1:4]}")

    # Driver-side label (the label stage is not part of this job): the 30-second forward move on
    # the day's rows, kept every 30 seconds.
    move = day_map["move"]
    day = move.index[(move.index > pd.Timestamp(params["date"]).value)
                     & (move.index <= (pd.Timestamp(params["date"]) + pd.Timedelta("1d")).value)]
    ret = (move.shift(-3) - move).loc[day]
    ret[np.arange(len(ret)) % 3 != 0] = np.nan
    day_map["ret-30"] = ret * 10000

    full_features_df = data.transform_features_map_to_full_features_df(day_map)
    print(f"long table: {full_features_df.shape[0]} rows x {full_features_df.shape[1]} columns "
          f"(basic, features, label), index {list(full_features_df.index.names)}")
    with pd.option_context("display.width", 160, "display.max_columns", 8):
        print(full_features_df.iloc[:4, [0, 5, 20, -1]])


if __name__ == "__main__":
    main(sys.argv[1:])
