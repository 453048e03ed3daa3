import numpy as np
import pytest

from velmora._ext import engine

from tests.engine import oracle

nan = np.nan
fht = engine.find_first_hitting_time
T6 = np.array([10, 20, 30, 40, 50, 60], dtype=np.int64)
X6 = np.array([[0, 0.25, 1, 0.5, 1.5, 0]], dtype=float).T


def test_worked_example():
    up = fht(T6, X6, 0.75, 1)
    down = fht(T6, X6, 0.75, -1)
    assert up.dtype == np.int64 and up.shape == (6, 1)
    assert up[:, 0].tolist() == [30, 30, 60, 50, 60, 60]
    assert down[:, 0].tolist() == [60] * 6
    assert np.minimum(up, down)[:, 0].tolist() == [30, 30, 60, 50, 60, 60]


def test_zero_threshold_nan_column_and_independent_columns():
    x = np.column_stack([X6[:, 0], np.full(6, nan), X6[::-1, 0]])
    assert fht(T6, x, 0.0, 1)[:, 0].tolist() == T6.tolist()
    out = fht(tvalues=T6, log_pvalues=x, threshold=0.75, sign=1)
    assert out[:, 1].tolist() == [60] * 6
    assert out[:, 0].tolist() == [30, 30, 60, 50, 60, 60]
    assert out[:, 2].tolist() == fht(T6, np.ascontiguousarray(x[:, 2:]), 0.75, 1)[:, 0].tolist()


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("sign", [1, -1])
def test_random_paths_against_forward_scan(seed, sign):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.normal(scale=0.01, size=(150, 4)), axis=0)
    x[:, 3] = np.round(x[:, 3], 2)  # equal values and exact threshold hits
    t = np.arange(150, dtype=np.int64) * 10_000_000_000 + 1_700_000_000_000_000_000
    for threshold in (0.0, 0.01, 0.03, 1.0):
        assert np.array_equal(fht(t, x, threshold, sign), oracle.first_hitting_time(t, x, threshold, sign))


def test_strided_and_read_only_inputs():
    rng = np.random.default_rng(9)
    big = np.cumsum(rng.normal(size=(80, 6)), axis=0)
    x = big[::2, 1::2]  # 40 x 3, non-contiguous
    t = np.arange(80, dtype=np.int64)[::2] * 7
    t.flags.writeable = False
    ref = oracle.first_hitting_time(t, np.ascontiguousarray(x), 1.0, 1)
    assert np.array_equal(fht(t, x, 1.0, 1), ref)
    assert np.array_equal(fht(t, np.asfortranarray(x), 1.0, 1), ref)


def test_zero_rows():
    assert fht(np.empty(0, dtype=np.int64), np.empty((0, 3)), 0.5, 1).shape == (0, 3)


@pytest.mark.parametrize("t, x", [
    (np.arange(5, dtype=np.int64), np.zeros((6, 2))),  # too few times (used to read out of bounds)
    (np.arange(7, dtype=np.int64), np.zeros((6, 2))),
    (np.arange(6, dtype=np.float64), np.zeros((6, 2))),
    (np.arange(6, dtype=np.int64), np.zeros(6)),
    (np.arange(6, dtype=np.int64), np.zeros((6, 2), dtype=np.float32)),
])
def test_bad_arguments(t, x):
    with pytest.raises(ValueError):
        fht(t, x, 0.5, 1)
