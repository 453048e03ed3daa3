"""The model run's rules written with pandas/numpy: statistics records, scores and raw predictions."""
import math

import numpy as np
import pandas as pd


def describe(series, percentiles):
    """calculate_descriptive_stats: describe, skew, kurt; NaN as None."""
    with np.errstate(all="ignore"):
        d = series.describe(percentiles=percentiles)
        d["skew"] = series.skew()
        d["kurt"] = series.kurt()
    return {k: (None if isinstance(v, float) and math.isnan(v) else float(v)) for k, v in d.items()}


EXACT = ("count", "min", "max")
CLOSE = ("mean", "std", "skew", "kurt")


def assert_stats_equal(got, want, tol=1e-12):
    """count, min, max and percentiles bit-equal; mean, std, skew, kurt within tol (relative to 1)."""
    assert list(got) == list(want)
    for key, w in want.items():
        g = got[key]
        if w is None or g is None:
            assert g is None and w is None, key
        elif key in CLOSE and g != w:
            assert abs(g - w) <= tol * max(1.0, abs(w)), (key, g, w)
        else:
            assert g == w, (key, g, w)


def scores(y_true, y_pred, y_preds_raw=None, calculate_loss=None, is_prediction=True):
    import lightgbm as lgb
    names = ["loss", "mse", "mae", "corr", "cos"] if is_prediction else ["corr", "cos"]
    out = dict.fromkeys(names)
    y_true, y_pred = np.asarray(y_true), np.asarray(y_pred)
    if len(y_true) == 0:
        return out
    with np.errstate(all="ignore"):
        if is_prediction:
            out["loss"] = float(calculate_loss(y_preds_raw, lgb.Dataset(None, label=y_true,
                                                                        weight=np.ones(len(y_true)))))
            out["mse"] = float(np.mean((y_true - y_pred) ** 2))
            out["mae"] = float(np.mean(np.abs(y_true - y_pred)))
        out["corr"] = float(np.corrcoef(y_true, y_pred)[0, 1])
        out["cos"] = float(np.dot(y_true, y_pred) / (np.linalg.norm(y_true) * np.linalg.norm(y_pred)))
    return out


def raw_predictions(booster, init_score_dict, X, num_iteration):
    """Booster prediction plus each row's initial scores."""
    pred = booster.predict(X, num_iteration=num_iteration)
    if "overall" in init_score_dict:
        return pred + np.asarray(init_score_dict["overall"], dtype=float)
    rows = np.array([init_score_dict[s] for s in X.index.get_level_values(1)], dtype=float)
    return pred + (rows[:, 0] if pred.ndim == 1 else rows)


def neutralized(signals, method):
    """Per ts: minus the mean of the values carried forward; 0 at a ts where some symbol has no value yet."""
    table = signals.unstack()
    ref = table.ffill()
    centre = ref.mean(axis=1, skipna=False) if method == "mean" else ref.median(axis=1, skipna=False)
    out = table.sub(centre, axis=0)
    incomplete = ref.isna().any(axis=1)
    out[incomplete.values] = out[incomplete.values].where(ref[incomplete.values].isna(), 0.0)
    return out.stack(future_stack=True).reindex(signals.index)
