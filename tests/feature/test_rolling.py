import numpy as np
import pandas as pd
import pytest

from . import oracle as O
from velmora._ext import feature

R = feature.RollingStatisticsCalculator
BASIC = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime"]
DERIVED = ["std", "corr", "lr", "maxref", "minref"]
WINDOWS = [1, 2, 3, 9, 10, 20]


def pair(m, seed, agg="last", n=260, offset=3):
    raw = O.random_table(n, 3, first_row=8640 * 19700 + offset, seed=seed)
    return O.merge(raw, agg, m)


def assert_derived(got, want, stat):
    """maxref/minref bit for bit; std, corr and lr (their window moments summed in another order than
    the transcription's) with the same missing cells and within 1e-9 relative (1e-12 absolute)."""
    if stat != "lr":
        got, want = (got,), (want,)
    assert len(got) == len(want)
    for g, e in zip(got, want):
        if stat in ("maxref", "minref"):
            np.testing.assert_array_equal(g.values, e.values, err_msg=stat)
        else:
            assert np.array_equal(np.isnan(g.values), np.isnan(e.values)), stat
            np.testing.assert_allclose(g.values, e.values, rtol=1e-9, atol=1e-12, err_msg=stat)


def column(values, m=1, first_row=None):
    if first_row is None:
        first_row = m  # the first row closes a bar
    return pd.DataFrame({"A": np.array(values, dtype=float)}, index=O.make_index(first_row, len(values)))


@pytest.mark.parametrize("m", [1, 4, 6])
@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("interpolate", [False, True])
def test_basic_statistics_equal_pandas(m, w, interpolate):
    df, cdf = pair(m, seed=w)
    for stat in BASIC:
        q = 0.3 if stat == "quantile" else None
        got = R(stat, m, w, interpolate, q=q).calculate(df, cdf)
        want = O.basic(df, cdf, stat, m, w, interpolate, q)
        np.testing.assert_array_equal(got.values, want.values, err_msg=stat)
        assert got.index.equals(df.index) and got.columns.equals(df.columns)


@pytest.mark.parametrize("m", [1, 4, 6])
@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("interpolate", [False, True])
def test_derived_statistics_equal_pandas(m, w, interpolate):
    df, cdf = pair(m, seed=w)
    ref, ref_cdf = pair(m, seed=w + 100, agg="sum")
    for stat in DERIVED:
        got = R(stat, m, w, interpolate).calculate(df, cdf, ref, ref_cdf)
        assert_derived(got, O.derived(df, ref, cdf, ref_cdf, stat, m, w, interpolate), stat)


@pytest.mark.parametrize("m", [1, 4])
@pytest.mark.parametrize("interpolate", [False, True])
def test_infinite_values_follow_pandas(m, interpolate):
    # pandas' windows count +-inf as missing (the window moments a pair with
    # one); one infinity must not spoil the running sums of the rest of the column
    raw = O.random_table(200, 3, seed=4)
    raw.iloc[[20, 77, 78, 150], 0] = np.inf
    raw.iloc[[30, 90], 1] = -np.inf
    raw.iloc[[40, 41], 2] = [np.inf, -np.inf]
    df, cdf = O.merge(raw, "last", m)
    ref, ref_cdf = df[::-1].set_axis(df.index), cdf[::-1].set_axis(df.index)
    for stat in BASIC:
        q = 0.4 if stat == "quantile" else None
        got = R(stat, m, 5, interpolate, q=q).calculate(df, cdf)
        np.testing.assert_array_equal(got.values, O.basic(df, cdf, stat, m, 5, interpolate, q).values, err_msg=stat)
    for stat in DERIVED:
        got = R(stat, m, 5, interpolate).calculate(df, cdf, ref, ref_cdf)
        assert_derived(got, O.derived(df, ref, cdf, ref_cdf, stat, m, 5, interpolate), stat)
    assert np.isfinite(R("mean", m, 5, interpolate).calculate(df, cdf)["S0"].iloc[160:]).any()


@pytest.mark.parametrize("q", [0.0, 0.5, 1.0])
def test_interpolated_quantile_levels(q):
    df, cdf = pair(6, seed=5)
    got = R("quantile", 6, 5, True, q=q).calculate(df, cdf)
    np.testing.assert_array_equal(got.values, O.basic(df, cdf, "quantile", 6, 5, True, q).values)


def test_plain_worked_numbers():
    # ewm over 1, missing, 3 with alpha 0.5
    got = R("ewm", 1, 1, False).calculate(column([1, np.nan, 3]))
    np.testing.assert_allclose(got["A"].values, [1, 1, 7 / 3], rtol=0, atol=1e-15)
    # maxtime over 5, 7, 7, 2: the earlier seven
    s = column([5, 7, 7, 2])
    got = R("maxtime", 1, 3, False).calculate(s)["A"].values
    np.testing.assert_array_equal(got, [np.nan, np.nan, s.index[1], s.index[1]])
    assert R("maxtime", 1, 2, False).calculate(column([4, np.nan, 6]))["A"].isna().all()
    # window 10: 9 present values are enough, 8 are not
    ten = np.arange(1.0, 11.0)
    one_gap, two_gaps = ten.copy(), ten.copy()
    one_gap[3] = np.nan
    two_gaps[[3, 5]] = np.nan
    assert R("mean", 1, 10, False).calculate(column(one_gap))["A"].iloc[-1] == np.nanmean(one_gap)
    assert np.isnan(R("mean", 1, 10, False).calculate(column(two_gaps))["A"].iloc[-1])
    # no bar closes inside the table
    short = column([1, 2, 3], first_row=1)
    for stat in BASIC:
        assert R(stat, 6, 1, True, q=0.5).calculate(short)["A"].isna().all()


def test_interpolated_worked_numbers():
    # mean, window 2, merge_step 4: bars 10 then 20, open bar 30 then ... 26
    df = column([10, 10, 10, 10, 20, 20, 20, 20, 20, 20], m=4, first_row=4)
    cdf = df.copy()
    cdf.iloc[5, 0], cdf.iloc[7, 0] = 30, 26
    got = R("mean", 4, 2, True).calculate(df, cdf)["A"]
    assert got.iloc[4] == 15 and got.iloc[5] == 17.5 and got.iloc[7] == 21
    # ewm, window 3, merge_step 2: plain 100, open bar 108 halfway
    df = column([100, 100, 100], m=2, first_row=2)
    cdf = column([100, 108, 100], m=2, first_row=2)
    assert R("ewm", 2, 3, True).calculate(df, cdf)["A"].iloc[1] == 101
    # max: plain 5, open bar missing, 3, 7, then closes
    df = column([5, 5, 5, 5, 7], m=4, first_row=4)
    cdf = column([5, np.nan, 3, 7, 7], m=4, first_row=4)
    got = R("max", 4, 1, True).calculate(df, cdf)["A"].values
    np.testing.assert_array_equal(got, [5, np.nan, 5, 7, 7])
    # quantile 0.5, window 3, merge_step 4: bars 1, 2, 3, open bar 10
    df = column([1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3], m=4, first_row=4)
    df = pd.concat([df, column([3, 3, 3], first_row=16)])
    cdf = df.copy()
    cdf.iloc[9:12, 0] = 10
    got = R("quantile", 4, 3, True, q=0.5).calculate(df, cdf)["A"]
    assert got.iloc[9] == 2.125 and got.iloc[11] == 2.375


def test_interpolated_maxtime_follows_the_open_bar():
    # merge_step 3, window 1: closing row T0 with plain maximum at T0
    df = column([5, 5, 5, 6], m=3, first_row=3)
    cdf = column([5, 4, 8, 6], m=3, first_row=3)
    got = R("maxtime", 3, 1, True).calculate(df, cdf)["A"].values
    idx = df.index
    np.testing.assert_array_equal(got, [idx[0], idx[0], idx[2], idx[3]])


def test_derived_worked_numbers_and_mends():
    got = R("std", 1, 3, False).calculate(column([1, 2, 3]))["A"].iloc[-1]
    assert got == pytest.approx(np.sqrt(2 / 3), abs=1e-15)
    x, y = column([0, 1, 2, 3]), column([2, 1, 4, 3])
    slope, intercept, r2 = R("lr", 1, 4, False).calculate(x, ref_df=y)
    assert (slope["A"].iloc[-1], intercept["A"].iloc[-1], r2["A"].iloc[-1]) == pytest.approx((0.6, 1.6, 0.36))
    assert R("corr", 1, 4, False).calculate(x, ref_df=y)["A"].iloc[-1] == pytest.approx(0.6)
    # a flat window: standard deviation 0, correlation and r2 undefined
    flat = column([0.1] * 6)
    assert (R("std", 1, 3, True).calculate(flat)["A"].iloc[2:] == 0).all()
    noisy = column([0.3, 0.7, 0.2, 0.9, 0.4, 0.6])
    assert R("corr", 1, 3, False).calculate(flat, ref_df=noisy)["A"].isna().all()
    assert R("lr", 1, 3, False).calculate(noisy, ref_df=flat)[2]["A"].isna().all()


def test_maxref_picks_the_bar_of_the_reference_extreme():
    df = column([100, 100, 200, 200, 300, 300, 300], m=2, first_row=2)
    ref = column([5, 5, 9, 9, 7, 7, 7], m=2, first_row=2)
    got = R("maxref", 2, 3, False).calculate(df, ref_df=ref)["A"].values
    np.testing.assert_array_equal(got[4:], [200, 200, 200])


def test_missing_pair_value_leaves_the_window():
    x = column(list(range(1, 10)) + [100.0])
    y = column([2.0 * v for v in range(1, 10)] + [np.nan])
    assert R("corr", 1, 10, False).calculate(x, ref_df=y)["A"].iloc[-1] == pytest.approx(1.0)
    slope, intercept, _ = R("lr", 1, 10, False).calculate(x, ref_df=y)
    assert (slope["A"].iloc[-1], intercept["A"].iloc[-1]) == pytest.approx((2.0, 0.0))


def test_errors_and_small_api():
    df = column([1, 2, 3])
    with pytest.raises(ValueError, match="^only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, "
                                         "corr, maxref and minref$"):
        R("median", 1, 2, True).calculate(df)
    with pytest.raises(TypeError):
        R("quantile", 1, 2, True).calculate(df)
    for q in (1.5, -0.1, float("nan")):  # would read past the window
        with pytest.raises(ValueError, match=r"^quantile value .* not in \[0, 1\]$"):
            R("quantile", 4, 2, True, q=q).calculate(df)
    with pytest.raises(ValueError, match="^only support rolling_step"):
        R("mean", 1, 0, False).calculate(df)
    # a whole-valued float counts as its integer; a fraction or a text does not
    assert R("mean", 1.0, 2.0, False).calculate(df).equals(R("mean", 1, 2, False).calculate(df))
    with pytest.raises(ValueError, match="^only support integer merge_step, got 6.5$"):
        R("mean", 6.5, 2, False).calculate(df)
    with pytest.raises(TypeError, match="^only support integer merge_step, got '6'$"):
        R("mean", "6", 2, False).calculate(df)
    assert R.get_sign("maxtime") == 1 and R.get_sign("mintime") == -1 and R("max", 1, 1, 0).get_sign("minref") == -1
    pos = R.find_rolling_extreme_position(np.array([5, 7, 7, 2.0]), 3, 3, 1)
    assert pos.dtype == np.int64 and pos.tolist() == [-1, -1, 1, 1]
    calc = R("mean", 4, 3, True, q=0.2)
    assert (calc.stat_type, calc.merge_step, calc.rolling_step, calc.interpolate, calc.q) == ("mean", 4, 3, True, 0.2)


def test_calculate_without_open_bar_uses_the_table_and_leaves_inputs():
    df, cdf = pair(4, seed=9)
    before = df.copy()
    got = R("mean", 4, 5, True).calculate(df)
    np.testing.assert_array_equal(got.values, O.basic(df, df, "mean", 4, 5, True).values)
    pd.testing.assert_frame_equal(df, before)


def test_python_subclass_override_is_used():
    class Half(feature.RollingStatisticsCalculator):
        def calculate_without_interpolate(self, df):
            return super().calculate_without_interpolate(df) / 2

    df = column([2.0, 4.0, 6.0])
    got = Half("mean", 1, 1, False).calculate(df)
    np.testing.assert_array_equal(got["A"].values, [1, 2, 3])
