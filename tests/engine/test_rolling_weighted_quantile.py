import numpy as np
import pytest

from velmora._ext import engine

from tests.engine import oracle

nan = np.nan
rwq = engine.calculate_rolling_weighted_quantile


def test_worked_example_six_rows():
    rng = np.random.default_rng(3)
    df = rng.normal(size=(6, 1))
    cdf = rng.normal(size=(6, 1))
    out = rwq(df, cdf, 3, 2, 0.4, 1, 0)
    assert out.shape == (6, 1) and out.dtype == np.float64
    d0, d3, c = df[0, 0], df[3, 0], cdf[:, 0]
    w = engine.calculate_weighted_quantile
    expected = [
        nan,
        w(np.array([d0, c[1]]), np.array([1 - 1 / 3, 1 / 3]), 2, 0.4),
        w(np.array([d0, c[2]]), np.array([1 - 2 / 3, 2 / 3]), 2, 0.4),
        nan,
        w(np.array([d0, d3, c[4]]), np.array([1 - 1 / 3, 1.0, 1 / 3]), 3, 0.4),
        w(np.array([d0, d3, c[5]]), np.array([1 - 2 / 3, 1.0, 2 / 3]), 3, 0.4),
    ]
    np.testing.assert_array_equal(out[:, 0], expected)
    with_two = rwq(df, cdf, 3, 2, 0.4, min_periods=2, start_idx=0)
    np.testing.assert_array_equal(with_two[:, 0], [nan] * 4 + expected[4:])


def test_missing_values_and_single_row_bars():
    df = np.arange(12.0).reshape(6, 2)
    cdf = df + 0.5
    cdf[4, 0] = nan
    out = rwq(df, cdf, 3, 2, 0.5, 2, 0)
    assert np.isnan(out[4, 0]) and not np.isnan(out[4, 1])
    df_gap = df.copy()
    df_gap[3, 1] = nan  # a missing complete bar counts against min_periods
    assert np.isnan(rwq(df_gap, cdf, 3, 2, 0.5, 2, 0)[4:, 1]).all()
    assert np.isnan(rwq(df, cdf, 1, 2, 0.5, 1, 0)).all()


CASES = [
    # n_rows, n_cols, merge_step, rolling_step, min_periods, start_idx, q
    (60, 3, 3, 4, 2, 1, 0.5),
    (97, 2, 6, 10, 9, 5, 0.1),
    (80, 2, 2, 1, 1, 0, 0.9),
    (120, 2, 12, 5, 3, 7, 0.0),
    (120, 2, 12, 5, 3, 7, 1.0),
    (50, 2, 7, 30, 1, 0, 0.3),
    (40, 2, 4, 3, 1, 39, 0.5),
    (40, 2, 4, 3, 4, 60, 0.5),
    (400, 1, 5, 70, 60, 2, 0.77),
    (300, 1, 60, 4, 1, 13, -0.25),
    (300, 1, 3, 4, 2, 0, 1.25),
    (60, 1, 3, 4, 2, 0, nan),
]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("ties", [False, True])
def test_random_inputs_equal_straightforward_form_bit_for_bit(case, ties):
    n_rows, n_cols, m, r, mp, s, q = case
    rng = np.random.default_rng(n_rows * 31 + m)
    df = rng.normal(size=(n_rows, n_cols))
    cdf = rng.normal(size=(n_rows, n_cols))
    if ties:
        df, cdf = np.round(df * 2), np.round(cdf * 2)
    df[rng.random(df.shape) < 0.15] = nan
    cdf[rng.random(cdf.shape) < 0.1] = nan
    got = rwq(df, cdf, m, r, q, mp, s)
    ref = oracle.rolling_weighted_quantile(df, cdf, m, r, q, mp, s)
    assert np.array_equal(got, ref, equal_nan=True)
    assert np.array_equal(oracle.rolling_weighted_quantile_numpy(df, cdf, m, r, q, mp, s), ref, equal_nan=True)


@pytest.mark.parametrize("m, r", [(6, 60), (360, 100), (30, 17)])
def test_long_windows_bit_for_bit(m, r):
    rng = np.random.default_rng(m + r)
    n = m * (r + 12)
    df = np.round(rng.normal(size=(n, 2)), 1)
    cdf = np.round(rng.normal(size=(n, 2)), 1)
    df[rng.random(df.shape) < 0.05] = nan
    got = rwq(df, cdf, m, r, 0.35, 1, 0)
    assert np.array_equal(got, oracle.rolling_weighted_quantile_numpy(df, cdf, m, r, 0.35, 1, 0), equal_nan=True)


def test_any_layout_and_read_only():
    rng = np.random.default_rng(5)
    big = rng.normal(size=(90, 8))
    df, cdf = big[::2, ::3], big[1::2, 1::3]  # strided views, 45 x 3
    ref = oracle.rolling_weighted_quantile(np.ascontiguousarray(df), np.ascontiguousarray(cdf), 5, 3, 0.6, 2, 1)
    ro = np.asfortranarray(df)
    ro.flags.writeable = False
    for a, b in [(df, cdf), (ro, cdf), (np.ascontiguousarray(df), np.asfortranarray(cdf))]:
        assert np.array_equal(rwq(a, b, 5, 3, 0.6, 2, 1), ref, equal_nan=True)
    wider = np.hstack([cdf, cdf])[:45]  # cdf may be larger than df
    assert np.array_equal(rwq(df, np.vstack([wider, wider]), 5, 3, 0.6, 2, 1), ref, equal_nan=True)
    before = df.copy()
    rwq(df, cdf, 5, 3, 0.6, 2, 1)
    assert np.array_equal(df, before)


def test_zero_sizes():
    assert rwq(np.empty((0, 3)), np.empty((0, 3)), 3, 2, 0.5, 1, 0).shape == (0, 3)
    assert rwq(np.empty((5, 0)), np.empty((5, 0)), 3, 2, 0.5, 1, 0).shape == (5, 0)


@pytest.mark.parametrize("args, exc", [
    ((3, 0, 0.5, 1, 0), ValueError),        # rolling_step
    ((3, 2, 0.5, 0, 0), ValueError),        # min_periods
    ((3, 2, 0.5, 1, -1), ValueError),       # start_idx (used to read before the buffer)
    ((-3, 2, 0.5, 1, 0), ValueError),
    ((0, 2, 0.5, 1, 0), ZeroDivisionError),
    ((3, 2, None, 1, 0), TypeError),
    ((3.0, 2, 0.5, 1, 0), TypeError),
])
def test_bad_arguments(args, exc):
    df = np.zeros((6, 2))
    with pytest.raises(exc):
        rwq(df, df, *args)


@pytest.mark.parametrize("cdf_shape", [(5, 2), (6, 1)])
def test_cdf_smaller_than_df_is_refused(cdf_shape):
    # used to read past the end of the smaller buffer
    with pytest.raises(ValueError, match="^only support "):
        rwq(np.zeros((6, 2)), np.zeros(cdf_shape), 3, 2, 0.5, 1, 0)


@pytest.mark.parametrize("bad", [np.zeros((6, 2), dtype=np.float32), np.zeros(6), np.zeros((6, 2), dtype=np.int64)])
def test_arrays_must_be_two_dimensional_float64(bad):
    with pytest.raises(ValueError):
        rwq(bad, np.zeros((6, 2)), 3, 2, 0.5, 1, 0)
