import collections
import json
import os
import re
import subprocess
import sys
import types

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

from tests.limits import HANG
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


def linear_booster(rounds, rng):
    """A booster with linear leaves, trained with an initial score; every third row misses a leaf feature, so
    those rows take the leaf value instead of the leaf's constant and coefficients."""
    n = 400
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a|x", "b|y", "c|z"])
    y = X["a|x"].to_numpy() * 2 + X["b|y"].to_numpy() + 0.1 * rng.normal(size=n)
    X.iloc[::3, 1] = np.nan
    params = dict(TRAINING, linear_tree=True, num_leaves=4, min_data_in_leaf=20)
    booster = lgb.train(params, lgb.Dataset(X, label=y, init_score=np.full(n, 0.7)), num_boost_round=rounds)
    return booster, X


@pytest.mark.parametrize("rounds,scores", [
    (1, {"overall": [0.7]}),
    (4, {"overall": [0.7]}),
    (4, {"s1": [-1.25], "s2": [3.5]}),
])
def test_linear_tree_fold_predicts_raw_plus_score(rounds, scores):
    booster, X = linear_booster(rounds, np.random.default_rng(rounds))
    text = booster.model_to_string()
    assert text.count("is_linear=1") == rounds and (rounds == 1 or re.search(r"leaf_coeff=\S", text))
    folded = model.integrate_init_score_into_raw_model(booster, scores)
    for key, score in scores.items():
        own = lgb.Booster(model_str=folded[key].model_to_string())
        for ni in (0, 1, 3):
            want = booster.predict(X, num_iteration=ni) + score[0]
            np.testing.assert_allclose(folded[key].predict(X, num_iteration=ni), want, rtol=0, atol=1e-12)
            np.testing.assert_allclose(own.predict(X, num_iteration=ni), want, rtol=0, atol=1e-12)
        tree0 = blocks(folded[key].model_to_string())[0].split("\n")
        before = blocks(text)[0].split("\n")
        for field in ("leaf_value=", "leaf_const="):
            old = next(l for l in before if l.startswith(field)).split("=")[1].split()
            assert next(l for l in tree0 if l.startswith(field)) == field + " ".join(
                format(float(v) + score[0], ".17g") for v in old)


def forest(rng):
    X = rng.normal(size=(200, 3))
    params = dict(TRAINING, boosting="rf", bagging_freq=1, bagging_fraction=0.5)
    return lgb.train(params, lgb.Dataset(X, label=X[:, 0]), num_boost_round=3)


class Text:
    def __init__(self, text):
        self.text = text

    def model_to_string(self):
        return self.text


def without_leaf_const(rng):
    text = linear_booster(3, rng)[0].model_to_string()
    return Text("\n".join(l for l in text.split("\n") if not l.startswith("leaf_const=")))


@pytest.mark.parametrize("make,message", [
    (lambda rng: Text("tree\nversion=v4\n"), "only support LightGBM model text with a 'max_feature_idx='"),
    (forest, "only support LightGBM model text that sums its trees, not 'average_output'"),
    (without_leaf_const, "only support linear trees with a 'leaf_const=' line: tree 0 has none"),
])
def test_texts_the_fold_cannot_shift_are_refused(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        model.integrate_init_score_into_raw_model(make(np.random.default_rng(0)), {"overall": [0.1]})


def test_initial_scores_in_any_mapping():
    booster, _, X = train(1, 3, True, np.random.default_rng(5))
    want = booster.predict(X) + 0.3
    for scores in (types.MappingProxyType({"overall": [0.3]}), collections.UserDict({"overall": [0.3]})):
        folded = model.integrate_init_score_into_raw_model(booster, scores)
        assert list(folded) == ["overall"]
        np.testing.assert_allclose(folded["overall"].predict(X), want, rtol=0, atol=1e-12)
    with pytest.raises(TypeError, match="only support a mapping for init_score_dict, got list"):
        model.integrate_init_score_into_raw_model(booster, [("overall", [0.3])])


CORRUPT = r'''
import json, sys
import lightgbm as lgb, numpy as np
from velmora._ext import model

rng = np.random.default_rng(0)
X = rng.normal(size=(300, 3))
booster = lgb.train({"objective": "regression", "num_leaves": 5, "verbosity": -1, "num_threads": 1},
                    lgb.Dataset(X, label=X[:, 0] + rng.normal(size=300)), num_boost_round=4)
text = booster.model_to_string()
lines = text.split("\n")
sizes = next(i for i, l in enumerate(lines) if l.startswith("tree_sizes="))
leaves = [i for i, l in enumerate(lines) if l.startswith("num_leaves=")]
weights = [i for i, l in enumerate(lines) if l.startswith("leaf_weight=")]

def edited(at, line):
    out = list(lines)
    out[at] = line
    return "\n".join(out)

entries = lines[sizes].split("=")[1].split()
corrupt = {
    "tree size": edited(sizes, "tree_sizes=" + " ".join(entries[:1] + [str(int(entries[1]) + 7)] + entries[2:])),
    "leaf count": edited(leaves[2], "num_leaves=9"),
    "bytes": edited(weights[1], lines[weights[1]][:-1]),
}

class Text:
    def __init__(self, text):
        self.text = text

    def model_to_string(self):
        return self.text

if sys.argv[1] == "fold":
    out = {}
    for name, bad in corrupt.items():
        try:
            model.integrate_init_score_into_raw_model(Text(bad), {"overall": [0.25]})
            out[name] = None
        except Exception as e:
            out[name] = [type(e).__module__ + "." + type(e).__name__, str(e).strip()]
    print(json.dumps(out))
else:
    lgb.Booster(model_str=corrupt[sys.argv[1]])
'''


def test_corrupt_model_text_raises_lightgbm_error_instead_of_aborting():
    """LightGBM alone ends the process on these texts; its message, printed as it aborts, is the oracle."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", CORRUPT, "fold"], capture_output=True, text=True, timeout=HANG,
                         env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout.strip().splitlines()[-1])
    for name, (kind, message) in got.items():
        alone = subprocess.run([sys.executable, "-c", CORRUPT, name], capture_output=True, text=True, timeout=HANG,
                               env=env)
        fatal = [l for l in alone.stderr.splitlines() if l.startswith("[LightGBM] [Fatal] ")]
        assert kind == "lightgbm.basic.LightGBMError"
        assert message == fatal[0][len("[LightGBM] [Fatal] "):].strip(), name
    assert got["tree size"][1].startswith("Model format error, expect a tree here. met ")
    assert got["leaf count"][1].startswith("Check failed: (strs.size()) == (static_cast<size_t>(n))")
