import copy

import lightgbm as lgb
import numpy as np
import pytest

from tests.loss import oracle
from tests.loss.conftest import CUSTOM, holder
from velmora._ext import loss

NAMES = list(oracle.BUILTIN_L2) + ["huber", "fair"] + list(oracle.BUILTIN_L1) + ["quantile"]


def builtin(objective, alpha=0.9, fair_c=1.0, shared=True):
    return loss.BuiltinLoss({"objective": objective, "alpha": alpha, "fair_c": fair_c}, shared)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("weighted", [False, True])
def test_builtin_loss_and_initial_score_match_numpy(rng, name, weighted):
    y = rng.normal(size=200)
    x = rng.normal(size=200)
    w = rng.uniform(0.5, 2.0, size=200) if weighted else None
    lo = builtin(name.upper(), alpha=0.7, fair_c=0.8)
    assert lo.name == name and lo.objective == name.upper() and lo.feval is None
    assert lo.calculate_loss(x, holder(y, w)) == pytest.approx(oracle.builtin_loss(name, 0.7, 0.8, x, y, w), rel=1e-12)
    got = lo.calculate_init_score(y, None, w)
    assert got == {"overall": pytest.approx(oracle.builtin_init(name, 0.7, y, w), rel=1e-12)}


@pytest.mark.parametrize("name,alpha,residual,want", [
    ("huber", 1.0, 1.0, 0.5), ("huber", 1.0, 3.0, 2.5), ("quantile", 0.9, 1.0, 0.9),
    ("quantile", 0.9, -1.0, 0.1), ("fair", 0.9, 0.0, 0.0), ("rmse", 0.9, 3.0, 9.0),
])
def test_builtin_worked_losses(name, alpha, residual, want):
    lo = builtin(name, alpha=alpha)
    assert lo.calculate_loss(np.zeros(1), holder(np.array([residual]), np.ones(1))) == pytest.approx(want)


def test_builtin_l1_median_and_unknown_name():
    assert builtin("l1").calculate_init_score(np.array([1.0, 2.0]), None, np.ones(2)) == {"overall": [1.5]}
    with pytest.raises(ValueError, match="^only support regression, .* mae and quantile$"):
        builtin("poisson").calculate_init_score(np.ones(2), None, None)


def test_builtin_quantile_goes_through_the_overridable_static():
    class Fixed(loss.BuiltinLoss):
        @staticmethod
        def calculate_weighted_quantile(values, weight, quantile):
            return 42.0

    lo = Fixed({"objective": "quantile", "alpha": 0.2, "fair_c": 1.0}, False)
    assert lo.calculate_init_score(np.ones(4), np.array(list("abab")), None) == {"a": [42.0], "b": [42.0]}


TRAIN = {"objective": "huber", "alpha": 0.9, "fair_c": 1.0, "num_class": 5, "verbose": -1}


def loss_params(name, **over):
    return {"name": name, "init_method": "analytical", "is_init_score_shared": True, "dof": 4, "fee": 0.01,
            "sensitivity": 2.0, **over}


def test_setup_loss_builtin():
    params, signal_count, init, feval, calc_loss, signals = loss.setup_loss(TRAIN, loss_params(None))
    assert params["objective"] == "huber" and params["num_class"] == 1 and TRAIN["num_class"] == 5
    assert signal_count == 1 and feval is None
    assert init(np.array([1.0, 3.0]), None, None) == {"overall": [2.0]}


@pytest.mark.parametrize("name,count", [("normal_nll", 2), ("t_nll", 2), ("pnl", 1), ("soft_pnl", 1),
                                        ("normalized_pnl", 1)])
def test_setup_loss_custom(name, count):
    params, signal_count, init, feval, calc_loss, signals = loss.setup_loss(TRAIN, loss_params(name))
    assert callable(params["objective"]) and params["num_class"] == count == signal_count
    assert params["alpha"] == 0.9 and params["fair_c"] == 1.0
    assert feval.__self__ is params["objective"].__self__ is init.__self__
    assert feval.__self__.name == name


@pytest.mark.parametrize("missing", ["dof", "sensitivity"])
def test_setup_loss_requires_every_key(missing):
    lp = loss_params("pnl")
    del lp[missing]
    with pytest.raises(KeyError) as info:
        loss.setup_loss(TRAIN, lp)
    assert info.value.args == (missing,) and info.value.__notes__ == ["in loss_sub_params"]
    with pytest.raises(KeyError) as info:
        loss.setup_loss({k: v for k, v in TRAIN.items() if k != "fair_c"}, loss_params("pnl"))
    assert info.value.args == ("fair_c",) and info.value.__notes__ == ["in training_sub_params"]


def test_setup_loss_rejects_builtin_names():
    with pytest.raises(ValueError, match="^only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl$"):
        loss.setup_loss(TRAIN, loss_params("mse"))


@pytest.mark.parametrize("name", [None] + CUSTOM)
@pytest.mark.parametrize("init_method", ["analytical", "numerical"])
def test_lightgbm_trains_with_every_loss(rng, name, init_method):
    n = 400
    X = rng.normal(size=(n, 3))
    y = (0.05 * X[:, 0] + 0.1 * rng.normal(size=n))
    w = rng.uniform(0.5, 1.5, size=n)
    train = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1, "num_leaves": 7,
             "learning_rate": 0.1}
    params, signal_count, init, feval, calc_loss, signals = loss.setup_loss(
        train, loss_params(name, init_method=init_method))
    score = init(y, None, w)["overall"]
    k = params["num_class"]
    init_rows = np.tile(score, (n, 1)) if k == 2 else np.full(n, score[0], float)
    dtrain = lgb.Dataset(X, label=y, weight=w, init_score=init_rows)
    dvalid = lgb.Dataset(X, label=y, reference=dtrain, init_score=init_rows)
    record = {}
    booster = lgb.train(copy.deepcopy(params), dtrain, num_boost_round=4, valid_sets=[dtrain, dvalid],
                        valid_names=["train", "valid"], feval=feval,
                        callbacks=[lgb.record_evaluation(record)])
    raw = booster.predict(X) + init_rows
    assert raw.shape == ((n, 2) if k == 2 else (n,))
    sig = signals(raw)
    assert sig.shape == raw.shape and np.isfinite(sig).all()
    value = calc_loss(raw, lgb.Dataset(None, label=y, weight=np.ones(n)))
    assert np.isfinite(value)
    if name:
        assert len(record["train"][name]) == 4 and len(record["valid"]["l2"]) == 4
        assert record["train"][name][-1] <= record["train"][name][0] + 1e-12
