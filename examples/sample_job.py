"""The sample job: a driver script for the dataset build.

It generates a small market-data tree, sets the run's constants, builds the features-and-labels table
of three days in two worker processes (with a progress bar), and saves the run's records.

    python examples/sample_job.py OUTPUT_DIR

Outputs below OUTPUT_DIR: data/ (the generated market data), and sample/ holding
full_features_df.feather (the long table, its (ts, symbol) index as the first two columns) and
results/meta/ with task_runs.json (when and in which process each day ran, time per stage) and
data_issues.json (only written when a day reported a data issue).
"""
import functools
import os
import sys

import pandas as pd

from market_data import generate_market_data  # examples/market_data.py, next to this script

from velmora._ext import parallel, tools

MODEL_NAME = "sample"
DAYS = ["20240101", "20240102", "20240103", "20240104", "20240105"]  # written to the data tree
DATES = ["20240102", "20240103", "20240104"]  # built: each needs one day before and one after
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "1000PEPEUSDT"]
N_JOBS = 2
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
CONSTANTS = {"DATES": DATES}

DATA_PARAMS = {
    "data_dir": None,  # set from OUTPUT_DIR
    "look_back_days": 1, "look_ahead_days": 1,
    "static_symbols": ["1000PEPEUSDT"], "dynamic_symbols": {"rule": "top_turnover", "count": 3}, "symbol_mode": "any",
    "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
              {"exchange": "Binance", "market": "Spot", "is_trade": False}],
    "sources": ["primary"], "is_sources_combined": False, "mapping": "default",
}
# The feature plan: family -> argument lists (merge step first, then the family's own arguments).
FEATURE_PARAMS = {
    "features": {
        "time": [[]],
        "macd": [[1, 12, 26, 9, SWAP]],
        "rsi": [[6, 14, SWAP]],
        "price_trend": [[6, 3600, SWAP]],
        "ohlcv": [[6, 1800, SWAP, SPOT]],
        "volatility": [[1, 600, SWAP], [6, 3600, SWAP]],
        "volume": [[6, 1800, SWAP, SPOT]],
    },
    "selector": {"method": "drop", "patterns": ["time_of_day1"]},
    "is_validating": False,
}
# Forward log returns over 1 and 5 minutes, with decayed copies at twice the horizon.
RETURN_PARAMS = {
    "pred_horizons": [60, 300], "decay_multipliers": [2], "return_type": "time", "is_inner_move": False,
    "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [1, 1], "n_multi": 1,
    "multi_limits": [1, 1], "half_life": 0, "duration_handling_method": "", "duration_vlimits": None,
    "duration_qlimits": [0, 1], "is_duration_qlimits_shared": False, "target_time_selection_method": "",
    "candidate_significance": 1, "candidate_compression_side": "", "deduplication_method": "",
    "is_funding_adjusting": False, "is_horizon_adjusting": False, "is_discrete": False, "neutralization_method": "",
}
# A sample row per symbol at least every 2 minutes, or after 20 bp of price travel; later days denser.
SAMPLER_PARAMS = {"recency_method": "linear", "recency_limit": 2, "is_move_shared": False, "trigger_mode": "any",
                  "min_time": 120, "min_move": 20}


def main(argv):
    out_dir = os.path.abspath(argv[0] if argv else "sample_run")
    data_dir = os.path.join(out_dir, "data")
    tree = generate_market_data(data_dir, DAYS, SYMBOLS, seed=7)
    print(f"data tree: {data_dir} ({len(DAYS)} days, symbols {', '.join(SYMBOLS)}, map {tree['symbol_map']})")

    # The constants go to this process and, through the initializer, to every worker process.
    tools.set_constants(CONSTANTS)
    initializer = functools.partial(tools.set_constants, CONSTANTS)
    print(f"building {len(DATES)} days ({DATES[0]} .. {DATES[-1]}) with {N_JOBS} workers")
    full_features_df, vorn_full_features_df, vorn_feature_plan, data_issues, task_runs = \
        parallel.prepare_full_features_df(initializer, parallel.prepare_daily_full_features_df,
                                          {**DATA_PARAMS, "data_dir": data_dir}, FEATURE_PARAMS, RETURN_PARAMS,
                                          SAMPLER_PARAMS, N_JOBS)

    run_dir = os.path.join(out_dir, MODEL_NAME)
    meta_dir = os.path.join(run_dir, "results", "meta")
    os.makedirs(meta_dir, exist_ok=True)
    table_path = os.path.join(run_dir, "full_features_df.feather")
    tools.save_data(full_features_df.reset_index(), "features table", "dataframe", table_path)
    tools.save_data_issues_and_task_runs(out_dir, MODEL_NAME, data_issues, task_runs)

    # Training and reports: the model run takes `full_features_df` here and its evaluations go to
    # the results tree below `run_dir`.

    labels = [c for c in full_features_df.columns if c.startswith("ret")]
    features = [c for c in full_features_df.columns if "|" in c]
    symbols = sorted(set(full_features_df.index.get_level_values("symbol")))
    per_day = full_features_df.groupby(
        pd.to_datetime(full_features_df.index.get_level_values("ts")).strftime("%Y%m%d")).size()
    print(f"\nfeatures table: {len(full_features_df)} sampled rows x {full_features_df.shape[1]} columns "
          f"({len(features)} features, labels {labels}), symbols {symbols}")
    print(f"rows per day (a day's last row is stamped at the next midnight): {per_day.to_dict()}")
    print(f"engine table: {len(vorn_full_features_df)} rows (engine plan: {vorn_feature_plan})")
    print("time per day: " + ", ".join(f"{d} {task_runs[d]['total']:.2f} s (pid {task_runs[d]['pid']})"
                                        for d in DATES) + f"; run {task_runs['overall']['total']:.2f} s")
    print(f"\noutputs in {out_dir}:")
    rows = [("data/", f"generated market data of {len(DAYS)} days"),
            (f"{MODEL_NAME}/full_features_df.feather", "the features-and-labels table (ts, symbol first)"),
            (f"{MODEL_NAME}/results/meta/task_runs.json", "start, end, process and time per stage of each day")]
    if data_issues:
        rows.append((f"{MODEL_NAME}/results/meta/data_issues.json", f"data issues by day and key: {data_issues}"))
    for path, what in rows:
        print(f"  {path:<40} {what}")
    if not data_issues:
        print("  (no day reported a data issue, so there is no data_issues.json)")

if __name__ == "__main__":
    main(sys.argv[1:])
