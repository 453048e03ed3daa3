import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

from velmora._ext import loss, model

TRAINING = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "learning_rate": 0.2, "num_leaves": 5,
            "min_data_in_leaf": 5, "verbosity": -1, "seed": 3, "num_threads": 1}


def train(outputs, rounds, shared, rng):
    n = 300
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a|x", "b|y", "c|z"])
    y = X["a|x"].to_numpy() * 0.5 + rng.normal(size=n)
    symbols = rng.choice(["s1", "s2"], n)
    if outputs == 1:
        params = dict(TRAINING)
        scores = {"overall": [0.3]} if shared else {"s1": [0.25], "s2": [-0.4]}
    else:
        sub = {"name": "normal_nll", "init_method": "analytical", "is_init_score_shared": shared, "dof": 3.0,
               "fee": 0.0, "sensitivity": 1.0}
        params = loss.setup_loss(dict(TRAINING), sub)[0]
        scores = {"overall": [0.1, -0.2]} if shared else {"s1": [0.1, -0.3], "s2": [-0.2, 0.05]}
    rows = np.array([scores["overall"] if shared else scores[s] for s in symbols])
    init = rows[:, 0] if outputs == 1 else rows
    booster = lgb.train(params, lgb.Dataset(X, label=y, init_score=init), num_boost_round=rounds)
    return booster, scores, X


@pytest.mark.parametrize("outputs", [1, 2])
@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("rounds", [1, 5])
def test_folded_boosters_predict_raw_plus_score(outputs, shared, rounds):
    booster, scores, X = train(outputs, rounds, shared, np.random.default_rng(outputs * 10 + rounds))
    folded = model.integrate_init_score_into_raw_model(booster, scores)
    assert list(folded) == list(scores)
    for key, score in scores.items():
        reloaded = lgb.Booster(model_str=folded[key].model_to_string())
        for ni in (0, 1, 3):
            want = booster.predict(X, num_iteration=ni) + np.asarray(score)
            got = folded[key].predict(X, num_iteration=ni)
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
            np.testing.assert_array_equal(reloaded.predict(X, num_iteration=ni), got)


def blocks(text):
    """Tree blocks of a model text by tree number, each up to the next tree or the end of trees."""
    body = text[text.index("Tree=0"):text.index("end of trees")]
    parts = body.split("Tree=")[1:]
    return ["Tree=" + p for p in parts]


def test_model_text_edits():
    booster, scores, X = train(2, 3, True, np.random.default_rng(1))
    before = booster.model_to_string()
    after = folded_text = model.integrate_init_score_into_raw_model(booster, scores)["overall"].model_to_string()
    lines = folded_text.split("\n")
    assert "[objective: custom]" in before.split("\n")
    assert "objective=regression" in lines and "[objective: custom]" not in lines
    b_before, b_after = blocks(before), blocks(after)
    sizes = [int(v) for v in next(l for l in lines if l.startswith("tree_sizes=")).split("=")[1].split()]
    assert sizes == [len(b.encode()) for b in b_after]
    assert b_after[2:] == b_before[2:]
    for i, score in enumerate(scores["overall"]):
        leaf = next(l for l in b_after[i].split("\n") if l.startswith("leaf_value="))
        old = next(l for l in b_before[i].split("\n") if l.startswith("leaf_value="))
        want = " ".join(format(float(v) + score, ".17g") for v in old.split("=")[1].split())
        assert leaf == "leaf_value=" + want
        assert "shrinkage=1" in b_after[i].split("\n")


def test_builtin_regression_text_gets_no_second_objective_and_zero_scores_keep_predictions():
    booster, _, X = train(1, 3, True, np.random.default_rng(4))
    folded = model.integrate_init_score_into_raw_model(booster, {"overall": [0]})["overall"]
    assert folded.model_to_string().split("\n").count("objective=regression") == 1
    np.testing.assert_allclose(folded.predict(X), booster.predict(X), rtol=0, atol=1e-12)


def test_text_without_needed_lines_is_refused():
    class Fake:
        def model_to_string(self):
            return "tree\nversion=v4\n"
    with pytest.raises(ValueError, match="only support"):
        model.integrate_init_score_into_raw_model(Fake(), {"overall": [0.1]})
