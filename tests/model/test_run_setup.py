import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

from tests.model import oracle_run
from velmora._ext import model

MIDNIGHT = pd.Timestamp("2024-02-01").value


def test_split_instant_and_model_columns():
    assert model.resolve_sample_ts("2024-02-01") == (MIDNIGHT, MIDNIGHT + 1)
    cols = ["price", "ret-60", "b|x", "ret-30", "a|y", "ret_decay-30,0.5", "ret_decay-30.0,0.5",
            "ret_decay-30,0.25", "ret_decay-60,2"]
    df = pd.DataFrame(columns=cols)
    features, labels, decays = model.resolve_model_cols(df)
    assert features == ["a|y", "b|x"] and labels == ["ret-30", "ret-60"]
    assert decays == {"ret-30": ["ret_decay-30,0.25", "ret_decay-30,0.5"], "ret-60": ["ret_decay-60,2"]}
    assert model.resolve_model_cols(pd.DataFrame(columns=["ret-5"]))[2] == {"ret-5": []}


def table(rows):
    idx = pd.MultiIndex.from_tuples(rows, names=["ts", "symbol"])
    return pd.DataFrame({"ret-30": np.arange(len(rows), dtype=float)}, index=idx)


@pytest.mark.parametrize("rows, split, forced, evaluated", [
    ([(MIDNIGHT, "b"), (MIDNIGHT, "a"), (MIDNIGHT + 10, "a")], MIDNIGHT, False, ["b", "a"]),
    ([(MIDNIGHT, "b"), (MIDNIGHT + 10, "a"), (MIDNIGHT + 10, "b")], MIDNIGHT, True, []),
    ([(MIDNIGHT, "a"), (MIDNIGHT + 10, "a")], MIDNIGHT - 1, True, []),      # no in-sample rows
    ([(MIDNIGHT, "a"), (MIDNIGHT + 10, "b")], MIDNIGHT + 10, False, ["a", "b"]),  # no out-of-sample rows
])
def test_resolve_symbols_forces_sharing_for_unseen_symbols(rows, split, forced, evaluated):
    X, y, lo = {"is_limits_shared": False}, {}, {"is_init_score_shared": False}
    got = model.resolve_symbols(table(rows), split, split + 1, X, y, lo)
    assert got[0] is X and got[1] is y and got[2] is lo and got[3] == evaluated
    assert X.get("is_limits_shared", False) is forced and y.get("is_limits_shared", False) is forced
    assert lo["is_init_score_shared"] is forced


def test_signal_idxs_and_alignment():
    given = [1]
    assert model.get_signal_idxs(given, 1) is given
    assert model.get_signal_idxs([], 2) == [0, 1] and model.get_signal_idxs(None, 2) == [0, 1]
    shared = [0.5]
    out = model.align_to_symbols({"overall": shared, "x": [1]}, ["a", "b"])
    assert list(out) == ["a", "b"] and out["a"] is shared and out["b"] is shared
    per_symbol = {"x": [1]}
    assert model.align_to_symbols(per_symbol, ["a", "b"]) is per_symbol
    assert list(model.align_to_symbols({"overall": 1}, ["overall", "a"])) == ["overall", "a"]


def booster(outputs=1):
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(200, 2)), columns=["a|x", "b|y"])
    params = {"objective": "regression", "verbosity": -1, "num_leaves": 4, "min_data_in_leaf": 5}
    if outputs == 2:
        params.update(objective="multiclass", num_class=2)
        return lgb.train(params, lgb.Dataset(X, label=rng.integers(0, 2, 200)), num_boost_round=3)
    return lgb.train(params, lgb.Dataset(X, label=X["a|x"] + rng.normal(size=200)), num_boost_round=3)


def features(rows):
    idx = pd.MultiIndex.from_tuples(rows, names=["ts", "symbol"])
    return pd.DataFrame(np.random.default_rng(len(rows)).normal(size=(len(rows), 2)), index=idx,
                        columns=["a|x", "b|y"])


@pytest.mark.parametrize("method", [None, "mean"])
def test_predictions_without_rows_skip_neutralization(method):
    raw, preds = model.calculate_predictions(booster(), {"overall": [0.1]}, features([]).iloc[:0], 0,
                                             lambda r: r.copy(), method)
    assert raw.shape == (0,) and preds.empty
    raw2, _ = model.calculate_predictions(booster(2), {"overall": [0.1, 0.2]}, features([]).iloc[:0], 0,
                                          lambda r: r.copy(), method)
    assert raw2.shape == (0, 2)


def test_predictions_add_scores_and_neutralize():
    rows = [(t, s) for t in (10, 20, 30) for s in ("a", "b", "c")][1:]  # "a" has no value at ts 10
    X = features(rows)
    b = booster()
    raw, preds = model.calculate_predictions(b, {"a": [0.5], "b": [-1.0], "c": [2.0]}, X, 2,
                                             lambda r: np.column_stack([r, -r]), "mean")
    np.testing.assert_array_equal(raw, oracle_run.raw_predictions(b, {"a": [0.5], "b": [-1.0], "c": [2.0]}, X, 2))
    assert list(preds.columns) == [0, 1]
    for j, sign in ((0, 1), (1, -1)):
        want = oracle_run.neutralized(pd.Series(sign * raw, index=X.index), "mean")
        np.testing.assert_allclose(preds[j].to_numpy(), want.to_numpy(), rtol=0, atol=1e-12)
    assert (preds.loc[10] == 0).all().all()
    b2 = booster(2)
    raw2, _ = model.calculate_predictions(b2, {"overall": [0.1, 0.2]}, X, 0, lambda r: r[:, 0], None)
    np.testing.assert_array_equal(raw2, b2.predict(X) + np.array([0.1, 0.2]))
    with pytest.raises(KeyError):
        model.calculate_predictions(b, {"a": [0.5]}, X, 0, lambda r: r, None)
    with pytest.raises(ValueError, match="only support multiple symbols"):
        model.calculate_predictions(b, {"overall": [0.0]}, X.xs("b", level=1, drop_level=False), 0,
                                    lambda r: r, "mean")
