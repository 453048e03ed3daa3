import numpy as np
import pandas as pd
import pytest

from tests.model import oracle_run
from velmora._ext import model

WIDE = [0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99]


def series(n, seed, nan_share=0.1, ties=False):
    rng = np.random.default_rng(seed)
    v = rng.standard_t(3, n) * 10 ** rng.uniform(-3, 3)
    if ties:
        v = np.round(v, 0)
    v[rng.random(n) < nan_share] = np.nan
    idx = pd.MultiIndex.from_arrays([np.arange(n), rng.choice(["a", "b"], n)], names=["ts", "symbol"])
    return pd.Series(v, index=idx, name="x")


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 9, 100, 129, 1000, 20000])
@pytest.mark.parametrize("percentiles", [WIDE, [0.99, 0.01, 0.333], []])
def test_descriptive_stats_match_the_table_library(n, percentiles):
    s = series(n, n)
    oracle_run.assert_stats_equal(model.calculate_descriptive_stats(s, percentiles),
                                  oracle_run.describe(s, percentiles))


@pytest.mark.parametrize("values", [[1.0] * 10, [0.0, 0.0, 1e-300, 0.0], [np.nan] * 5, [np.inf, 1.0, 2.0, 3.0],
                                    list(np.round(np.random.default_rng(1).normal(size=500), 1))])
def test_descriptive_stats_edge_values(values):
    s = pd.Series(values, dtype="float64")
    oracle_run.assert_stats_equal(model.calculate_descriptive_stats(s, WIDE), oracle_run.describe(s, WIDE))


def test_descriptive_stats_keys_empty_and_other_kinds():
    got = model.calculate_descriptive_stats(pd.Series(np.arange(100.0)), [0.01, 0.05, 0.1, 0.9, 0.95, 0.99])
    assert list(got) == ["count", "mean", "std", "min", "1%", "5%", "10%", "50%", "90%", "95%", "99%", "max",
                         "skew", "kurt"]
    empty = model.calculate_descriptive_stats(pd.Series([], dtype="float64"), [0.25])
    assert empty["count"] == 0.0 and all(v is None for k, v in empty.items() if k != "count")
    one = model.calculate_descriptive_stats(pd.Series([2.5]), [0.25])
    assert one["std"] is None and one["skew"] is None and one["kurt"] is None and one["50%"] == 2.5
    ints = pd.Series(np.arange(50) ** 2)
    oracle_run.assert_stats_equal(model.calculate_descriptive_stats(ints, WIDE), oracle_run.describe(ints, WIDE))
    with pytest.raises(ValueError):
        model.calculate_descriptive_stats(pd.Series([1.0, 2.0]), [0.1, 0.1])


def test_slice_symbol_data_shapes():
    s = series(50, 5)
    got = model.slice_symbol_data(s, "a")
    pd.testing.assert_series_equal(got, s[s.index.get_level_values(1) == "a"])
    table = s.to_frame().assign(y=1.0)
    pd.testing.assert_frame_equal(model.slice_symbol_data(table, "b"), table[table.index.get_level_values(1) == "b"])
    assert model.slice_symbol_data(s, "zz").empty
    empty = s.iloc[:0]
    assert model.slice_symbol_data(empty, "a").empty
    no_columns = table[[]]
    assert len(model.slice_symbol_data(no_columns, "a")) == len(table)  # not narrowed
    single = model.slice_symbol_data(s.iloc[:1].to_frame(), s.index[0][1])
    assert isinstance(single, pd.Series) and len(single) == 1 and single.name == "x"


def test_scores_match_numpy():
    rng = np.random.default_rng(2)
    y, p = rng.normal(size=200), rng.normal(size=200)
    loss = lambda raw, ds: float(np.average((ds.get_label() - raw) ** 2, weights=ds.get_weight()))
    got = model.calculate_scores(y, p, p + 1, loss)
    want = oracle_run.scores(y, p, p + 1, loss)
    assert list(got) == ["loss", "mse", "mae", "corr", "cos"]
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-15)
    assert model.calculate_scores(np.array([]), np.array([]), None, None, False) == {"corr": None, "cos": None}
    const = model.calculate_scores(np.ones(5), np.arange(5.0), None, None, False)
    assert np.isnan(const["corr"]) and const["cos"] == pytest.approx(10 / (np.sqrt(5) * np.sqrt(30)))
    nan = model.calculate_scores(np.array([1.0, np.nan, 2.0]), np.array([1.0, 2.0, 3.0]), None, None, False)
    assert np.isnan(nan["corr"]) and np.isnan(nan["cos"])
