"""A generated long features table for the model-run tests: index (ts, symbol), basic columns, feature columns
"fam|name|..." (one of them planted: the labels are built from it), labels "ret-<h>" with gaps and a decay label."""
import numpy as np
import pandas as pd

DATES = ["20240101", "20240102", "20240103", "20240104", "20240105"]
SPLIT = "2024-01-04"
SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT"]
PLANTED = "price|planted|5-Bi_Sw"
NOISE = ["bar|noise_a|5-Bi_Sw", "volume|noise_b|10-Bi_Sw", "volume|noise_c|20-Bi_Sw"]


def make_table(rows_per_day=40, seed=3, symbols=SYMBOLS, signal=0.6):
    rng = np.random.default_rng(seed)
    start = pd.Timestamp(DATES[0]).value
    step = 86_400 * 10 ** 9 // rows_per_day
    ts = start + step * np.arange(1, rows_per_day * (len(DATES) - 1) + 1)
    index = pd.MultiIndex.from_product([ts, symbols], names=["ts", "symbol"])
    n = len(index)
    df = pd.DataFrame({"price": rng.uniform(1, 2, n), "move": rng.normal(0, 1, n),
                       "funding_rate": rng.normal(0, 1e-4, n), "funding_time": rng.uniform(0, 1, n)}, index=index)
    planted = rng.normal(0, 1, n)
    for name in sorted(NOISE + [PLANTED]):
        df[name] = planted if name == PLANTED else rng.normal(0, 1, n)
    df.loc[df.index[rng.choice(n, n // 50, replace=False)], NOISE[0]] = np.nan
    ret30 = signal * planted + rng.normal(0, 1, n)
    ret60 = signal * planted + rng.normal(0, 1, n)
    ret60[rng.choice(n, n // 5, replace=False)] = np.nan  # a label present on some rows only
    df["ret-30"] = ret30
    df["ret-60"] = ret60
    df["ret_decay-30,0.5"] = 0.5 * ret30
    return df


def make_params(**over):
    scaler = {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False,
              "inner_scale": 1.0, "outer_scale": 1.0}
    params = {
        "sample_split_date": SPLIT,
        "stats_percentiles": [0.25, 0.5, 0.75],
        "num_boost_round": 20,
        "log_evaluation_period": 10,
        "num_iterations": [0, 5],
        "signal_idxs": None,
        "neutralization_method": "mean",
        "X_scaler_sub_params": dict(scaler),
        "y_scaler_sub_params": dict(scaler),
        "loss_sub_params": {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 3.0,
                            "fee": 0.0, "sensitivity": 1.0},
        "weight_sub_params": {"recency_method": None, "recency_limit": 2, "max_min_ratio": 1, "vlimits": None,
                              "qlimits": None, "is_qlimits_shared": True, "is_clipped": False,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.1,
                                "num_leaves": 7, "min_data_in_leaf": 5, "verbosity": -1, "seed": 1,
                                "deterministic": True, "num_threads": 1},
    }
    params.update(over)
    return params
