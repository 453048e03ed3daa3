import numpy as np
import pytest

from tests.loss import oracle
from tests.loss.conftest import CUSTOM, PARAMS, TWO_OUTPUTS, holder, make_loss
from velmora._ext import loss

Q = loss.Loss.calculate_weighted_quantile


@pytest.mark.parametrize("values,weight,q,want", [
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.25, 2),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.5, 2.5),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.75, 3),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.3, 2),
    ([3, 1, 2], [1, 1, 2], 0.5, 2),
    ([1, 2, 3], [1, 1, 0], 1.0, 2),
    ([2, 1, 2, 1], [5, 1, 0, 1], 0.6, 2),  # equal values keep their own weights
    ([1, 2, 3], [0.1, 0.2, 0.7], 1.0, 3),  # rounding past the last running sum is clamped
    ([5.0], [2.0], 0.0, 5),
    ([5.0], [2.0], 0.5, 5),  # boundary at the last value: no value after it
])
def test_weighted_quantile(values, weight, q, want):
    got = Q(np.array(values, float), np.array(weight, float), q)
    assert got == want and isinstance(got, float)
    assert got == oracle.weighted_quantile(np.array(values, float), np.array(weight, float), q)


@pytest.mark.parametrize("values,weight", [([], []), ([1, 2], [0, 0]), ([1, 2], [1, -2])])
def test_weighted_quantile_rejects_empty_or_weightless_input(values, weight):
    with pytest.raises(ValueError, match="^only support"):
        Q(np.array(values, float), np.array(weight, float), 0.5)


def test_weighted_quantile_random_against_numpy(rng):
    for _ in range(50):
        n = int(rng.integers(1, 40))
        v = np.round(rng.normal(size=n), 1)
        w = rng.integers(0, 4, size=n).astype(float)
        if w.sum() == 0:
            continue
        for q in (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0):
            assert Q(v, w, q) == oracle.weighted_quantile(v, w, q)


def labels(rng, n=400):
    return rng.normal(0.1, 0.5, size=n), rng.uniform(0.2, 3.0, size=n)


@pytest.mark.parametrize("name", CUSTOM)
@pytest.mark.parametrize("weighted", [False, True])
def test_analytical_scores_match_numpy(rng, name, weighted):
    y, w = labels(rng)
    w = w if weighted else None
    got = make_loss(name).calculate_init_score_analytical(y, w)
    np.testing.assert_allclose(got, oracle.analytical(name, PARAMS, y, w), rtol=1e-12)


@pytest.mark.parametrize("name,y,want", [
    ("normal_nll", [0.0, 2.0], [1, 0]),
    ("pnl", [0.01, -0.03], [-0.5]),
    ("soft_pnl", [0.01, -0.03], [np.arctanh(-0.5) / 2]),
    ("normalized_pnl", [0.01, -0.03], [-0.25]),
    ("pnl", [0.01, -0.01], [0]),
    ("pnl", [0.03, 0.01], [1]),
    ("soft_pnl", [0.03, 0.01], [2.5]),  # rho = 1 gives the upper bound 5 / s, not infinity
    ("soft_pnl", [-0.03, -0.01], [-2.5]),
    ("normalized_pnl", [0.03, 0.01], [0.5]),
])
def test_worked_initial_scores(name, y, want):
    lo = make_loss(name, fee=0.005, sensitivity=2)
    assert lo.calculate_init_score_analytical(np.array(y), np.ones(len(y))) == pytest.approx(want, abs=1e-12)


def test_pnl_fee_at_the_mean_gives_integer_zero():
    got = make_loss("pnl", fee=0.01).calculate_init_score_analytical(np.array([0.01, -0.03]), None)
    assert got == [0] and isinstance(got[0], int)


@pytest.mark.parametrize("dof,want", [(3, [1, np.log(1 / 3)]), (2, [1, 0]), (1.5, [1, 0])])
def test_t_scores(dof, want):
    got = make_loss("t_nll", dof=dof).calculate_init_score_analytical(np.array([0.0, 2.0]), np.ones(2))
    assert got == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("name", ["normal_nll", "t_nll"])
def test_constant_labels_floor_the_variance_at_float32_tiny(name):
    mu, v = make_loss(name).calculate_init_score_analytical(np.full(5, 0.25), np.ones(5))
    assert mu == 0.25 and v == np.log(np.float64(np.finfo(np.float32).tiny)) and v > -87.34
    grad, hess = make_loss(name).objective(np.array([[mu, v]]), holder(np.array([0.25], np.float32)))
    assert np.isfinite(hess.astype(np.float32)).all()


def test_normal_numerical_score_is_the_analytical_minimum(rng):
    y, w = labels(rng)
    for weight in (None, w):
        lo = make_loss("normal_nll", "numerical")
        start = lo.calculate_init_score_analytical(y, weight)
        got = lo.calculate_init_score(y, np.array(["a"] * len(y)), weight)["overall"]
        np.testing.assert_allclose(got, start, atol=1e-5)


@pytest.mark.parametrize("name", ["t_nll", "pnl", "soft_pnl", "normalized_pnl"])
@pytest.mark.parametrize("weighted", [False, True])
def test_numerical_scores_stay_in_bounds_and_do_not_lose(rng, name, weighted):
    y, w = labels(rng)
    w = w if weighted else None
    lo = make_loss(name, "numerical", fee=0.01)
    start = lo.calculate_init_score_analytical(y, w)
    got = lo.calculate_init_score(y, None, w)["overall"]
    assert len(got) == len(start) and all(isinstance(v, float) for v in got)
    for v, (low, high) in zip(got, lo.init_score_bounds):
        assert (low is None or v >= low) and (high is None or v <= high)

    def mean_loss(x):
        row = np.tile(x, (len(y), 1)) if len(x) == 2 else np.full(len(y), x[0], float)
        return lo.feval(row, holder(y, w))[0][1]

    assert mean_loss(got) <= mean_loss(start) + 1e-12


def test_failed_search_keeps_the_analytical_start(rng):
    class Uphill(loss.PNLLoss):
        def objective(self, y_pred, dataset):
            grad, hess = super().objective(y_pred, dataset)
            return -grad, hess

    lo = Uphill("pnl", "numerical", True, 0.0)
    y = rng.normal(0.05, 0.1, size=200)
    start = lo.calculate_init_score_analytical(y, None)
    assert lo.calculate_init_score(y, None, None) == {"overall": start}


@pytest.mark.parametrize("name", CUSTOM)
def test_per_symbol_scores_by_ascending_symbol(rng, name):
    y, w = labels(rng, n=300)
    symbol = np.array(["c", "a", "b"] * 100)
    got = make_loss(name, shared=False).calculate_init_score(y, symbol, w)
    assert list(got) == ["a", "b", "c"]
    for s in "abc":
        m = symbol == s
        np.testing.assert_allclose(got[s], oracle.analytical(name, PARAMS, y[m], w[m]), rtol=1e-12)


@pytest.mark.parametrize("method", [None, ""])
@pytest.mark.parametrize("name", CUSTOM)
def test_no_init_method_gives_integer_zeros(name, method):
    got = make_loss(name, method, shared=False).calculate_init_score(np.ones(3), np.array(list("abc")), None)
    assert got == {"overall": [0] * (2 if name in TWO_OUTPUTS else 1)}
    assert all(type(v) is int for v in got["overall"])


def test_unknown_init_method_fails_at_the_first_score():
    lo = make_loss("pnl", "exact")
    with pytest.raises(ValueError, match="^only support analytical and numerical$"):
        lo.calculate_init_score(np.ones(3), None, None)


def test_zero_total_weight_reaches_the_caller():
    with pytest.raises(ZeroDivisionError):
        make_loss("normal_nll").calculate_init_score_analytical(np.ones(3), np.zeros(3))


def test_base_loss_operations():
    base = loss.Loss("x", None, [(None, None)], True, 1, 1)
    assert base.objective(None, None) is None and base.feval(None, None) is None
    assert base.calculate_init_score_analytical(None, None) is None
    assert [base.name, base.init_method, base.pred_count, base.signal_count] == ["x", None, 1, 1]
