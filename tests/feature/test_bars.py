import numpy as np
import pandas as pd
import pytest

from . import oracle as O
from velmora._ext import feature, tools

AGGS = ["first", "max", "min", "last", "sum"]


def column(values, first_row=1):
    return pd.DataFrame({"A": np.array(values, dtype=float)}, index=O.make_index(first_row, len(values)))


@pytest.mark.parametrize("m", [1, 4, 6])
@pytest.mark.parametrize("offset", [0, 1, 3])  # first row opens a bar / starts inside / closes one
def test_merge_equals_grouped_pandas(m, offset):
    raw = O.random_table(300, 3, first_row=8640 * 19700 + offset, seed=m + offset)
    for agg in AGGS:
        new_df, new_cdf = feature.MergedIntervalFeatureCalculator(agg, m).calculate(raw)
        ref_df, ref_cdf = O.merge(raw, agg, m)
        np.testing.assert_array_equal(new_df.values, ref_df.values, err_msg=agg)
        np.testing.assert_array_equal(new_cdf.values, ref_cdf.values, err_msg=agg)
        assert new_df.index.equals(raw.index) and list(new_cdf.columns) == list(raw.columns)
        assert new_df.index.name == "ts"


@pytest.mark.parametrize("agg, values, m, cdf, df", [
    ("max", [3, np.nan, 5, 4], 4, [3, 3, 5, 5], [np.nan, np.nan, np.nan, 5]),
    ("first", [np.nan, 7, 2], 3, [np.nan, 7, 7], [np.nan, np.nan, 7]),
    ("sum", [1, np.nan, 2, np.nan], 4, [1, np.nan, 3, 3], [np.nan, np.nan, np.nan, 3]),
    ("sum", [np.nan, np.nan, np.nan], 3, [np.nan] * 3, [np.nan] * 3),
    ("last", [1, 2, np.nan, 4, np.nan], 1, [1, 2, np.nan, 4, np.nan], [1, 2, np.nan, 4, np.nan]),
    ("anything", [1, 2, 3], 3, [1, 3, 6], [np.nan, np.nan, 6]),
])
def test_worked_bars(agg, values, m, cdf, df):
    new_df, new_cdf = feature.MergedIntervalFeatureCalculator(agg, m).calculate(column(values))
    np.testing.assert_array_equal(new_cdf["A"].values, cdf)
    np.testing.assert_array_equal(new_df["A"].values, df)


def test_previous_bar_is_carried_and_start_inside_a_bar():
    # rows 2..9 with merge_step 4: first bar partial (rows 2-4), then 5-8, then 9 alone
    new_df, new_cdf = feature.MergedIntervalFeatureCalculator("sum", 4).calculate(column(range(1, 9), first_row=2))
    np.testing.assert_array_equal(new_df["A"].values, [np.nan, np.nan, 6, 6, 6, 6, 22, 22])
    np.testing.assert_array_equal(new_cdf["A"].values, [1, 3, 6, 4, 9, 15, 22, 8])
    # no closing row at all
    new_df, new_cdf = feature.MergedIntervalFeatureCalculator("max", 6).calculate(column([1, 3, 2], first_row=1))
    assert new_df["A"].isna().all()
    np.testing.assert_array_equal(new_cdf["A"].values, [1, 3, 3])


def test_open_bar_takes_given_closing_values_and_inputs_stay():
    raw = O.random_table(40, 2, seed=3)
    before = raw.copy()
    calc = feature.MergedIntervalFeatureCalculator("last", 4)
    new_df = calc.calculate_non_current_features(raw)
    marker = new_df.fillna(0) * 0 + 7.0
    out = calc.calculate_current_features(cdf=raw, new_df=marker)
    s0 = O.start_idx(raw.index, 4)
    assert (out.iloc[s0::4] == 7.0).all().all()
    pd.testing.assert_frame_equal(raw, before)
    assert (calc.agg_type, calc.merge_step) == ("last", 4)


def test_bar_length_follows_the_registry_at_call_time():
    raw = column(range(1, 7), first_row=1)
    calc = feature.MergedIntervalFeatureCalculator("sum", 2)
    tools.Constants.set({"DUMP_TIME_INTERVAL": 20})  # row numbers halve: 0.5, 1, 1.5, ...
    new_df, _ = calc.calculate(raw)
    tools.Constants.set({"DUMP_TIME_INTERVAL": 10})
    ref, _ = calc.calculate(raw)
    assert not np.array_equal(new_df.values, ref.values, equal_nan=True)
