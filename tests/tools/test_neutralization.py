import numpy as np
import pandas as pd
import pytest

from velmora._ext import tools

from tests.tools.oracle import date_weight, neutralize

nan = np.nan
METHODS = ["mean", "median", "mean_std", "median_std"]


def frame(rows, cols="ABC"):
    return pd.DataFrame(rows, index=pd.Index(range(len(rows)), name="ts"), columns=pd.Index(list(cols), name="symbol"))


def test_worked_example_with_and_without_alignment():
    data = frame([[1, nan, 3], [2, 4, nan], [3, 6, 9]])
    before = data.copy()
    plain = tools.calculate_cross_sectional_neutralization(data, "mean")
    aligned = tools.calculate_cross_sectional_neutralization(data, "mean", align=True)
    np.testing.assert_array_equal(plain.to_numpy(), [[nan] * 3, [nan] * 3, [-3, 0, 3]])
    np.testing.assert_array_equal(aligned.to_numpy(), [[0, nan, 0], [-1, 1, nan], [-3, 0, 3]])
    pd.testing.assert_frame_equal(data, before)
    assert aligned.index.equals(data.index) and aligned.columns.equals(data.columns)


@pytest.mark.parametrize("method, expected", [
    ("mean", [-2, -1, 3]),
    ("median", [-1, 0, 4]),
    ("mean_std", [-0.755929, -0.377964, 1.133893]),
    ("median_std", [-0.377964, 0, 1.511858]),
])
def test_one_row(method, expected):
    out = tools.calculate_cross_sectional_neutralization(frame([[1, 2, 6]]), method)
    np.testing.assert_allclose(out.to_numpy()[0], expected, atol=1e-6)


@pytest.mark.parametrize("method", ["mean_std", "median_std"])
def test_two_symbols_and_zero_spread(method):
    out = tools.calculate_cross_sectional_neutralization(frame([[5.0, -1.0], [2.0, 2.0]], "AB"), method)
    np.testing.assert_allclose(out.to_numpy()[0], [0.70710678, -0.70710678], atol=1e-8)
    assert out.iloc[1].isna().all()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("align", [False, True])
def test_random_tables_against_oracle(method, align):
    rng = np.random.default_rng(7)
    arr = rng.normal(size=(60, 5))
    arr[rng.random(arr.shape) < 0.2] = nan
    arr[:4, 2] = nan  # a symbol without any value yet
    arr[10] = nan  # a row where every symbol is missing
    data = frame(arr, "ABCDE")
    got = tools.calculate_cross_sectional_neutralization(data, method, align)
    pd.testing.assert_frame_equal(got, neutralize(data, method, align), check_exact=True)


def test_empty_method_copies_and_checks_nothing():
    data = frame([[1.0]], "A")
    for method in ("", None):
        out = tools.calculate_cross_sectional_neutralization(data, method, align=True)
        pd.testing.assert_frame_equal(out, data)
        assert out is not data


@pytest.mark.parametrize("cols, method, message", [
    ("A", "mean", "only support multiple symbols"),
    ("A", "bogus", "only support multiple symbols"),
    ("AB", "bogus", "only support mean, median, mean_std and median_std"),
])
def test_neutralization_errors(cols, method, message):
    data = frame([[1.0] * len(cols)], cols)
    with pytest.raises(ValueError, match=f"^{message}$"):
        tools.calculate_cross_sectional_neutralization(data, method, True)


DATES3 = ["20240101", "20240102", "20240103"]


@pytest.mark.parametrize("method, limit, expected", [
    ("linear", 2, [0.666667, 1.0, 1.333333]),
    ("linear", 4, [0.4, 1.0, 1.6]),
    ("exponential", 4, [0.428571, 0.857143, 1.714286]),
    ("linear", 1, [1.0, 1.0, 1.0]),
    ("exponential", 1, [1.0, 1.0, 1.0]),
    ("", 5, [1.0, 1.0, 1.0]),
    (None, -1, [1.0, 1.0, 1.0]),
])
def test_date_weight_examples(method, limit, expected):
    tools.set_constants({"DATES": DATES3})
    w = tools.calculate_date_weight(method, limit)
    assert list(w.index) == DATES3 and w.dtype == np.float64
    np.testing.assert_allclose(w.to_numpy(), expected, atol=1e-6)


@pytest.mark.parametrize("method", ["linear", "exponential"])
@pytest.mark.parametrize("n, limit", [(1, 3.0), (2, 0.5), (17, 3.0), (40, 1.7)])
def test_date_weight_against_oracle(method, n, limit):
    dates = [f"2024{m:02d}{d:02d}" for m in range(1, 3) for d in range(1, 29)][:n]
    tools.set_constants({"DATES": dates})
    w = tools.calculate_date_weight(recency_method=method, recency_limit=limit)
    pd.testing.assert_series_equal(w, date_weight(dates, method, limit), rtol=1e-12)
    assert w.iloc[-1] / w.iloc[0] == pytest.approx(limit if n > 1 else 1.0) and w.mean() == pytest.approx(1.0)


def test_date_weight_errors_and_empty_dates():
    with pytest.raises(ValueError, match="^only support linear and exponential$"):
        tools.calculate_date_weight("square", 2)
    assert len(tools.calculate_date_weight("", 2)) == 0
    tools.set_constants({"DATES": DATES3})
    # a non-positive or infinite limit used to give infinite or NaN weights silently
    for method in ("linear", "exponential"):
        with pytest.raises(TypeError, match="^only support a number for recency_limit, got '2'$"):
            tools.calculate_date_weight(method, "2")
        for limit in (0, -2.0, nan, float("inf")):
            with pytest.raises(ValueError, match="^only support positive recency_limit"):
                tools.calculate_date_weight(method, limit)
