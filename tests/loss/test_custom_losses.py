import copy

import numpy as np
import pytest

from tests.loss import oracle
from tests.loss.conftest import CUSTOM, PARAMS, TWO_OUTPUTS, holder, make_loss

RTOL = 1e-12


def sample(rng, name, n=301):
    y = (rng.normal(size=n) * 0.5).astype(np.float32)
    if name in TWO_OUTPUTS:
        # LightGBM's layout: an n x 2 view of a column-major buffer.
        x = rng.normal(size=2 * n).reshape(n, 2, order="F")
    else:
        x = rng.normal(size=n)
        x = np.where(np.abs(x) < 0.05, 0.3, x)
    return y, x


@pytest.mark.parametrize("name", CUSTOM)
@pytest.mark.parametrize("weight_kind", [None, "float32", "float64"])
def test_objective_and_feval_match_numpy(rng, name, weight_kind):
    y, x = sample(rng, name)
    w = None if weight_kind is None else rng.uniform(0.2, 3.0, size=len(y)).astype(weight_kind)
    lo = make_loss(name)
    grad, hess = lo.objective(x, holder(y, w))
    og, oh = oracle.objective(name, PARAMS, x, y)
    assert grad.shape == og.shape and hess.shape == oh.shape
    np.testing.assert_allclose(grad, og, rtol=RTOL, atol=1e-15)
    np.testing.assert_allclose(hess, oh, rtol=RTOL, atol=1e-15)
    got = lo.feval(x, holder(y, w))
    want = oracle.feval(name, PARAMS, x, y, w)
    assert [(a, c) for a, _, c in got] == [(a, c) for a, _, c in want] == [(name, False), ("l2", False)]
    np.testing.assert_allclose([v for _, v, _ in got], [v for _, v, _ in want], rtol=RTOL)
    assert lo.calculate_loss(x, holder(y, w)) == got[0][1]


@pytest.mark.parametrize("name", CUSTOM)
def test_strided_and_float64_inputs_read_in_place(rng, name):
    y, x = sample(rng, name, n=64)
    base = make_loss(name).objective(x, holder(y))
    wide_y = np.repeat(y.astype(np.float64), 3)[::3]
    wide_x = np.repeat(x, 2, axis=0)[::2]
    again = make_loss(name).objective(wide_x, holder(wide_y))
    for a, b in zip(base, again):
        np.testing.assert_array_equal(a, b)


def row_loss(name, y, x):
    loss, *_ = oracle.PARTS[name](y, x, PARAMS)
    return loss


@pytest.mark.parametrize("name", CUSTOM)
def test_gradients_and_hessians_against_finite_differences(rng, name):
    y, x = sample(rng, name, n=50)
    y = y.astype(np.float64)
    grad, hess = make_loss(name).objective(x, holder(y))
    h = 1e-6
    outputs = 2 if name in TWO_OUTPUTS else 1
    for j in range(outputs):
        step = np.zeros_like(x)
        if outputs == 2:
            step[:, j] = h
        else:
            step[:] = h
        fd = (row_loss(name, y, x + step) - row_loss(name, y, x - step)) / (2 * h)
        g = grad[:, j] if outputs == 2 else grad
        np.testing.assert_allclose(g, fd, rtol=1e-5, atol=1e-7)
        if outputs == 2:
            fd2 = (row_loss(name, y, x + step) - 2 * row_loss(name, y, x) + row_loss(name, y, x - step)) / h ** 2
            np.testing.assert_allclose(hess[:, j], fd2, rtol=2e-3, atol=2e-3)
        else:
            np.testing.assert_array_equal(hess, np.ones(len(y)))


LN4 = np.log(4.0)
# (loss, label, raw row, gradient, hessian, per-row loss); dof 3, fee 0.005, sensitivity 2 where used.
WORKED = [
    ("normal_nll", 0.3, [0.3, 0.0], [0, 0.5], [1, 0], 0.0),
    ("normal_nll", 1.0, [0.0, 0.0], [-1, 0], [1, 0.5], 0.5),
    ("normal_nll", 2.0, [0.0, LN4], [-0.5, 0], [0.25, 0.5], (1 + LN4) / 2),
    ("t_nll", 0.3, [0.3, 0.0], [0, 0.5], [4 / 3, 0], None),
    ("t_nll", 1.0, [0.0, 0.0], [-1, 0], [0.5, 3 / 8], 2 * LN4),
    ("t_nll", 2.0, [0.0, 0.0], None, [-4 / 49, None], None),
    ("pnl", 0.02, [1.0], [-0.015], [1], -0.015),
    ("pnl", 0.02, [0.0], [-0.02], [1], None),
    ("soft_pnl", 0.02, [0.0], [-0.04], [1], None),
    ("normalized_pnl", 0.02, [0.0], [-0.02], [1], None),
    ("normalized_pnl", 0.02, [0.5], [0.0], [1], None),
    ("normalized_pnl", -0.7, [-0.5], [0.0], [1], None),
]


@pytest.mark.parametrize("name,y,row,grad,hess,ell", WORKED)
def test_worked_values(name, y, row, grad, hess, ell):
    lo = make_loss(name, dof=3, fee=0.005, sensitivity=2)
    x = np.array([row]) if len(row) == 2 else np.array(row)
    g, h = lo.objective(x, holder(np.array([y])))
    for got, want in ((g.ravel(), grad), (h.ravel(), hess)):
        if want is not None:
            for a, b in zip(got, want):
                if b is not None:
                    assert a == pytest.approx(b, abs=1e-12)
    if ell is not None:
        assert lo.feval(x, holder(np.array([y])))[0][1] == pytest.approx(ell, abs=1e-12)


def test_pnl_squared_error_and_l2_shared_by_the_pnl_losses():
    y, x = np.array([0.02, -0.01]), np.array([1.0, 0.5])
    l2 = {make_loss(n, fee=0.005).feval(x, holder(y))[1][1] for n in ("pnl", "soft_pnl", "normalized_pnl")}
    assert l2 == {(0.9604 + 0.2601) / 2}


@pytest.mark.parametrize("name", ["normal_nll", "t_nll"])
def test_signals_of_the_two_output_losses(name):
    raw = np.array([[0.2, LN4], [-0.4, 0.0]])
    s = make_loss(name).calculate_signals(raw)
    np.testing.assert_allclose(s, [[0.2, 0.1], [-0.4, -0.4]], rtol=1e-15)
    assert s.shape == (2, 2)


def test_signals_of_one_output_losses_are_a_copy():
    raw = np.array([0.5, -1.0])
    s = make_loss("pnl").calculate_signals(raw)
    s[0] = 9.0
    assert raw[0] == 0.5


def test_bound_objective_survives_deepcopy(rng):
    y, x = sample(rng, "t_nll", n=20)
    params = {"objective": make_loss("t_nll").objective}
    copied = copy.deepcopy(params)["objective"]
    for a, b in zip(copied(x, holder(y)), params["objective"](x, holder(y))):
        np.testing.assert_array_equal(a, b)


def test_wrong_shapes_and_arguments_raise(rng):
    lo = make_loss("normal_nll")
    with pytest.raises(ValueError, match="^only support"):
        lo.objective(np.zeros(3), holder(np.zeros(3)))
    with pytest.raises(ValueError, match="^only support"):
        lo.feval(np.zeros((3, 2)), holder(np.zeros(4)))
    with pytest.raises(TypeError):
        lo.feval(np.zeros((3, 2)))
    with pytest.raises(ZeroDivisionError):
        lo.feval(np.zeros((3, 2)), holder(np.zeros(3), np.zeros(3)))


@pytest.mark.parametrize("name", ["pnl", "normalized_pnl"])
@pytest.mark.parametrize("n", [1000, 200_003])
def test_large_evaluation_sums_as_numpy_does_bit_for_bit(rng, name, n):
    # No transcendental enters these losses, so the pairwise sums, split over
    # threads for large inputs, must give numpy's result exactly.
    y, x = sample(rng, name, n=n)
    w = rng.uniform(0.2, 3.0, size=n)
    got = make_loss(name).feval(x, holder(y, w))
    want = oracle.feval(name, PARAMS, x, y, w)
    assert [v for _, v, _ in got] == [v for _, v, _ in want]
    g, h = make_loss(name).objective(x, holder(y))
    np.testing.assert_array_equal(g, oracle.objective(name, PARAMS, x, y)[0])


@pytest.mark.parametrize("name", ["normal_nll", "t_nll", "soft_pnl"])
def test_large_inputs_split_over_threads_match_numpy(rng, name):
    y, x = sample(rng, name, n=200_003)
    x[:3] = [0.0, -0.0, 30.0] if x.ndim == 1 else x[:3]
    w = rng.uniform(0.2, 3.0, size=len(y)).astype(np.float32)
    got = make_loss(name).feval(x, holder(y, w))
    want = oracle.feval(name, PARAMS, x, y, w)
    np.testing.assert_allclose([v for _, v, _ in got], [v for _, v, _ in want], rtol=RTOL)
    for a, b in zip(make_loss(name).objective(x, holder(y)), oracle.objective(name, PARAMS, x, y)):
        np.testing.assert_allclose(a, b, rtol=RTOL, atol=1e-15)


@pytest.mark.parametrize("name", ["normal_nll", "t_nll", "soft_pnl"])
def test_large_inputs_give_the_same_bits_for_any_thread_count(rng, name, monkeypatch):
    # Rows are split over the threads and the sums keep the pairwise order; the
    # soft PnL positions take the same blocks, so nothing depends on the count.
    n = 200_003  # not a whole number of position blocks: a tail of rows taken one by one
    y, x = sample(rng, name, n=n)
    w = rng.uniform(0.2, 3.0, size=n).astype(np.float32)
    results = []
    for threads in ("1", "2", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        lo = make_loss(name)
        grad, hess = lo.objective(x, holder(y))
        results.append((grad.tobytes(), hess.tobytes(), lo.feval(x, holder(y, w)), lo.feval(x, holder(y))))
    assert all(r == results[0] for r in results[1:])
