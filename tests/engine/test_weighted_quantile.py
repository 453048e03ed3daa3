import math

import numpy as np
import pytest

from velmora._ext import engine

from tests.engine import oracle

nan = np.nan


def wq(values, weights, q, n=None):
    v, w = np.asarray(values, float), np.asarray(weights, float)
    return engine.calculate_weighted_quantile(v, w, len(v) if n is None else n, q)


@pytest.mark.parametrize("values, weights, q, expected", [
    ([3, 1, 2], [1, 1, 1], 0.5, 2.0),
    ([3, 1, 2], [1, 1, 1], 0.25, 1.5),
    ([1, 2], [1, 3], 0.5, 1.5),
    ([1, 2, 3], [1, 0, 1], 0.5, 2.5),
    ([1, 2, 2], [1, 0.5, 10], 0.1, 2.0),
    ([nan, 5], [1, 1], 0.3, 5.0),
    ([nan, 5], [1, 1], 0.0, 5.0),
    ([nan, nan], [1, 1], 0.0, nan),
    ([nan, nan], [1, 1], 1.0, nan),
    ([nan, nan], [1, 1], 0.5, nan),
    ([], [], 0.5, nan),
    ([4, 1, 3], [1, 2, 3], -0.5, 1.0),
    ([4, 1, 3], [1, 2, 3], 1.5, 4.0),
    ([4, 1, 3], [1, 2, 3], nan, 4.0),
    ([4, 1, 3], [1, nan, 3], 0.3, 4.0),
    ([4, 1, 3], [-1, 2, 0], 0.0, 1.0),
    ([4, 1, 3], [-1, 2, 0], 1.0, 4.0),
])
def test_worked_examples(values, weights, q, expected):
    got = wq(values, weights, q)
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_ties_keep_input_order():
    assert wq([1, 2, 2], [1, 10, 0.5], 0.1) == pytest.approx(1.105, abs=5e-4)
    assert wq([1, 2, 2], [1, 10, 0.5], 0.1) == oracle.weighted_quantile([1, 2, 2], [1, 10, 0.5], 3, 0.1)


def test_only_the_first_n_total_entries_take_part():
    assert wq([1, 2, 100], [1, 1, 1], 1.0, n=2) == 2.0
    assert math.isnan(wq([1, 2], [1, 1], 0.5, n=0))


@pytest.mark.parametrize("seed", range(4))
def test_random_against_straightforward_form(seed):
    rng = np.random.default_rng(seed)
    for _ in range(300):
        n = int(rng.integers(0, 70))
        v = rng.normal(size=n)
        if rng.random() < 0.5:
            v = np.round(v * 2)  # ties
        v[rng.random(n) < 0.2] = nan
        w = rng.choice([0.0, 0.5, 1.0, 2.5, 1 / 3], size=n) if rng.random() < 0.5 else rng.random(n)
        q = float(rng.choice([0.0, 1.0, rng.random(), -0.1, 1.1]))
        got = engine.calculate_weighted_quantile(v, w, n, q)
        ref = oracle.weighted_quantile(v, w, n, q)
        assert (math.isnan(got) and math.isnan(ref)) or got == ref


def test_strided_and_read_only_buffers():
    base = np.array([[9.0, 3.0], [9.0, 1.0], [9.0, 2.0]])
    values = base[:, 1]  # strided
    weights = np.ones(6)[::2]
    values.flags.writeable = False
    assert engine.calculate_weighted_quantile(values, weights, 3, 0.25) == 1.5
    assert engine.calculate_weighted_quantile(values[::-1], weights, 3, 0.25) == 1.5
    assert engine.calculate_weighted_quantile(values=[3.0, 1.0, 2.0], weights=weights, n_total=3, q=0.5) == 2.0


@pytest.mark.parametrize("values, weights, n, exc", [
    (np.ones(3), np.ones(3), 4, ValueError),      # beyond values (used to read out of bounds)
    (np.ones(5), np.ones(3), 4, ValueError),      # beyond weights
    (np.ones(3), np.ones(3), -1, ValueError),
    (np.ones(3, dtype=np.float32), np.ones(3), 3, ValueError),
    (np.ones((3, 1)), np.ones(3), 3, ValueError),
    (np.ones(3), np.ones(3), 2.5, TypeError),
    (np.ones(3), np.ones(3), 2**40, OverflowError),
])
def test_bad_arguments(values, weights, n, exc):
    with pytest.raises(exc):
        engine.calculate_weighted_quantile(values, weights, n, 0.5)
    with pytest.raises(TypeError):
        engine.calculate_weighted_quantile(np.ones(3), np.ones(3), 3, None)


def test_negative_n_total_reads_as_numpys_own_error():
    with pytest.raises(ValueError, match="^negative dimensions are not allowed$"):
        engine.calculate_weighted_quantile(np.ones(3), np.ones(3), -1, 0.5)
