"""The sample job: a complete driver script, and the template for your own.

It builds the features-and-labels table of three days in two worker processes (with a progress bar), saves
it and the run's records, trains one LightGBM model per label on the first two days, evaluates it on the
third and writes the results tree of meta files, boosters and report plots. Without a data folder
(`DATA_PARAMS["data_dir"]` None) it first generates a small market-data tree of five days and four symbols.

    python examples/sample_job.py [OUTPUT_DIR]        (OUTPUT_DIR defaults to sample_run)

Outputs below OUTPUT_DIR: data/ (the generated market data, only when it generates them), and sample/ holding
full_features_df.feather (the features-and-labels table, its (ts, symbol) index as the first two columns),
scripts/ (a copy of this script) and results/: meta/ with task_runs.json (when and in which process each day
ran, time per stage), data_issues.json (only written when a day reported a data issue) and the model run's
statistics, scaler limits, initial scores, metrics and importances, and one folder per label with the
boosters and plots. The job creates the folders below OUTPUT_DIR/sample first and stops at once, before the
build, when it cannot write there. Nothing is deleted: a second run into the same OUTPUT_DIR leaves the files
of the first beside its own and warns of them; remove OUTPUT_DIR/sample before the run to start clean.

For your own data: copy this file, drop the data generation (the function `generate_sample_data` and the two
lines in `main` that call it), point `DATA_PARAMS["data_dir"]` at your data folder, and change DATES, NEXT_DAY
and the mappings to your days, symbols and plan.
"""
import functools
import os
import shutil
import sys
import tempfile

import pandas as pd

from velmora._ext import model, parallel, tools

MODEL_NAME = "sample"
DAYS = ["20240101", "20240102", "20240103", "20240104", "20240105"]  # written to the data tree
DATES = ["20240102", "20240103", "20240104"]  # built: each needs one day before and one after
NEXT_DAY = "20240105"
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "1000PEPEUSDT"]
N_JOBS = 2
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
CONSTANTS = {"DATES": DATES}

DATA_PARAMS = {
    "data_dir": None,  # your data folder; None: the sample's own data, generated below OUTPUT_DIR/data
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

# The model run: LightGBM's regression objective, clipped features and labels, a shared initial score.
_SCALER = {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
           "inner_scale": 1.0, "outer_scale": 1.0}
MODEL_PARAMS = {
    "sample_split_date": "2024-01-04", "stats_percentiles": [0.25, 0.5, 0.75], "num_boost_round": 40,
    "log_evaluation_period": 20, "num_iterations": [0], "signal_idxs": None, "neutralization_method": "mean",
    "X_scaler_sub_params": dict(_SCALER), "y_scaler_sub_params": dict(_SCALER),
    "loss_sub_params": {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 3.0,
                        "fee": 0.0, "sensitivity": 1.0},
    "weight_sub_params": {"recency_method": None, "recency_limit": 2, "max_min_ratio": 1, "vlimits": None,
                          "qlimits": None, "is_qlimits_shared": True, "is_clipped": False,
                          "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
    "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.1,
                            "num_leaves": 7, "min_data_in_leaf": 20, "verbosity": -1, "seed": 1,
                            "deterministic": True, "num_threads": 1},
}


def generate_sample_data(out_dir):
    """Writes the sample's market data below OUT_DIR/data and returns that folder."""
    from market_data import generate_market_data  # examples/market_data.py, next to this script

    data_dir = os.path.join(out_dir, "data")
    tree = generate_market_data(data_dir, DAYS, SYMBOLS, seed=7)
    print(f"data tree: {data_dir} ({len(DAYS)} days, symbols {', '.join(SYMBOLS)}, map {tree['symbol_map']})")
    return data_dir


def make_run_folders(run_dir):
    """Creates the run's folders below RUN_DIR (results/meta, dump, scripts) and writes a trial file there, so
    that an output folder this job cannot write stops it before the build rather than losing the built table."""
    try:
        for sub in (os.path.join("results", "meta"), "dump", "scripts"):
            os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
        with tempfile.TemporaryFile(dir=run_dir):
            pass
    except OSError as e:
        sys.exit(f"cannot write the output folder {run_dir}: {e}")


def main(argv):
    out_dir = os.path.abspath(argv[0] if argv else "sample_run")
    run_dir = os.path.join(out_dir, MODEL_NAME)
    make_run_folders(run_dir)  # before the build: a folder that cannot be written stops the job here
    data_params = dict(DATA_PARAMS)
    if data_params["data_dir"] is None:  # no data folder given: generate the sample's own data
        data_params["data_dir"] = generate_sample_data(out_dir)

    # The constants go to this process and, through the initializer, to every worker process.
    tools.set_constants(CONSTANTS)
    initializer = functools.partial(tools.set_constants, CONSTANTS)
    print(f"building {len(DATES)} days ({DATES[0]} .. {DATES[-1]}) with {N_JOBS} workers")
    full_features_df, vorn_full_features_df, vorn_feature_plan, data_issues, task_runs = \
        parallel.prepare_full_features_df(initializer, parallel.prepare_daily_full_features_df, data_params,
                                          FEATURE_PARAMS, RETURN_PARAMS, SAMPLER_PARAMS, N_JOBS)

    table_path = os.path.join(run_dir, "full_features_df.feather")
    tools.save_data(full_features_df.reset_index(), "features table", "dataframe", table_path)
    tools.save_data_issues_and_task_runs(out_dir, MODEL_NAME, data_issues, task_runs)

    # Training and reports: one model per label, trained on the first two days and evaluated on the
    # third; the results tree goes below `run_dir`, whose folders the driver created above.
    shutil.copy(os.path.abspath(__file__), os.path.join(run_dir, "scripts"))
    # A day's last row is stamped at the next midnight, so the model run's dates hold that day too.
    tools.set_constants({"DATES": DATES + [NEXT_DAY]})
    model_evaluations = model.run_model(out_dir, MODEL_NAME, False, full_features_df, MODEL_PARAMS)
    model.summarize_and_save_results(out_dir, MODEL_NAME, model_evaluations)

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
    rows = [("data/", f"generated market data of {len(DAYS)} days")] if DATA_PARAMS["data_dir"] is None else []
    rows += [(f"{MODEL_NAME}/full_features_df.feather", "the features-and-labels table (ts, symbol first)"),
            (f"{MODEL_NAME}/results/meta/task_runs.json", "start, end, process and time per stage of each day"),
            (f"{MODEL_NAME}/results/", "the model run's meta files, boosters and report plots"),
            (f"{MODEL_NAME}/scripts/", "a copy of this driver")]
    if data_issues:
        rows.append((f"{MODEL_NAME}/results/meta/data_issues.json", f"data issues by day and key: {data_issues}"))
    for path, what in rows:
        print(f"  {path:<40} {what}")
    if not data_issues:
        print("  (no day reported a data issue, so there is no data_issues.json)")


if __name__ == "__main__":
    main(sys.argv[1:])
