"""A small model-evaluations record, built by hand in the layout a model run
returns, for the report writer's tests and benchmark."""

import lightgbm as lgb
import numpy as np
import pandas as pd

PERCENTILES = [0.01, 0.05, 0.1, 0.5, 0.9, 0.95, 0.99]
MULTIPLIERS = ["0.5", "1.0", "2.0"]


def train_booster(seed, rounds=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(80, 3))
    y = x[:, 0] + 0.1 * rng.normal(size=80)
    params = {"objective": "regression", "num_leaves": 3, "min_data_in_leaf": 5, "verbose": -1, "seed": seed}
    return lgb.train(params, lgb.Dataset(x, y, feature_name=["f_a", "f_b", "f_c"]), num_boost_round=rounds)


def stats(values):
    s = pd.Series(values, dtype=float)
    d = s.describe(percentiles=PERCENTILES)
    d["skew"], d["kurt"] = s.skew(), s.kurt()
    return {k: (None if pd.isna(v) else float(v)) for k, v in d.items()}


def scores(y_true, y_pred):
    if len(y_true) == 0:
        return {k: None for k in ("loss", "mse", "mae", "corr", "cos")}
    t, p = np.asarray(y_true, float), np.asarray(y_pred, float)
    return {"loss": float(np.mean((t - p) ** 2)), "mse": float(np.mean((t - p) ** 2)),
            "mae": float(np.mean(np.abs(t - p))), "corr": float(np.corrcoef(t, p)[0, 1]),
            "cos": float(t @ p / np.linalg.norm(t) / np.linalg.norm(p))}


def side(rng, ts, symbols, tags, signals, keys):
    index = pd.MultiIndex.from_product([ts, symbols], names=["ts", "symbol"])
    y_true = pd.Series(rng.normal(size=len(index)), index=index, name="y_true")
    decay = pd.DataFrame({"y_true_decay-" + m: y_true * float(m) + rng.normal(size=len(index)) * 0.1
                          for m in MULTIPLIERS}, index=index)
    out = {"y_true": y_true, "y_true_decay": decay, "y_true_stats": {}, "y_pred": {}, "y_pred_stats": {}}
    for key in keys:
        rows = y_true if key == "overall" else y_true[y_true.index.get_level_values("symbol") == key]
        out["y_true_stats"][key] = stats(rows)
    for t in tags:
        out["y_pred"][t], out["y_pred_stats"][t] = {}, {}
        for s in signals:
            y_pred = pd.Series(y_true.to_numpy() * 0.5 + rng.normal(size=len(index)), index=index, name="y_pred")
            out["y_pred"][t][s] = y_pred
            out["y_pred_stats"][t][s] = {}
            for key in keys:
                sel = slice(None) if key == "overall" else (y_true.index.get_level_values("symbol") == key)
                yt, yp = y_true[sel], y_pred[sel]
                out["y_pred_stats"][t][s][key] = {**stats(yp), **scores(yt, yp)}
    return out


def make_record(labels=("ret-60", "ret-300"), symbols=("BTCUSDT", "ETHUSDT"), counts=(2, 0), signal_idxs=(0,),
                shared=True, scalers=True, n_in=150, n_out=60, metrics=("l2", "l1"), seed=0):
    """`n_out` 0 gives a label trained without out-of-sample rows."""
    rng = np.random.default_rng(seed)
    tags = ["ni%d" % k for k in dict.fromkeys(counts)]
    sigs = ["s%d" % j for j in signal_idxs]
    keys = ["overall", *symbols]
    base = 1_700_000_000 * 10**9
    ts_in = base + np.arange(n_in, dtype=np.int64) * 10**10
    ts_out = base + (n_in + np.arange(n_out, dtype=np.int64)) * 10**10
    sides_symbols = list(symbols) or ["BTCUSDT", "ETHUSDT"]
    record = {"basic": {"ret_cols": list(labels), "num_iterations": list(counts), "signal_idxs": list(signal_idxs),
                        "evaluated_symbols": list(symbols)}, "details": {}}
    for n, label in enumerate(labels):
        raw = train_booster(seed + n)
        models = {k: raw for k in keys} if shared else {s: train_booster(seed + 10 + i) for i, s in enumerate(symbols)}
        n_iter = 6
        test = {m: (rng.random(n_iter).tolist() if n_out else []) for m in metrics}
        lim = {"lower": {"overall": {"f_a": -1.0}}, "upper": {"overall": {"f_a": 1.0}}} if scalers else {}
        record["details"][label] = {
            "full_features_stats": {"feature": {"f_a": {"overall": {"insample": {"count": 1.0}}}},
                                    "label": {"overall": {"insample": {"count": 1.0, "mean": float("nan")}}},
                                    "prediction": {}},
            "X_scaler_stats": lim,
            "y_scaler_stats": {},
            "raw_model": raw,
            "init_score": {"overall": [0.25]} if shared else {s: [0.1] for s in symbols},
            "model": models,
            "metric_over_iterations": {"train": {m: rng.random(n_iter).tolist() for m in metrics}, "test": test},
            "importance": {t: {f: {"gain": float(rng.random() * 10), "split": int(rng.integers(1, 9))}
                               for f in ("f_a", "f_b", "f_c")} for t in tags},
            "insample": side(rng, ts_in, sides_symbols, tags, sigs, keys),
            "outsample": side(rng, ts_out, sides_symbols, tags, sigs, keys),
        }
    return record
