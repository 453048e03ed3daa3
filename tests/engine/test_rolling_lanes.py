"""The plain rolling statistics walk several columns at once: every column of
a table must come out as the pandas transcription computes it alone, for any
number of columns, with infinities, signed zeros and runs of missing values."""
import numpy as np
import pandas as pd
import pytest

from tests.feature import oracle as O
from velmora._ext import feature


def hostile_table(n, cols, seed):
    t = O.random_table(n, cols, first_row=8640 * 19700 + 2, seed=seed)
    v = t.to_numpy().copy()
    rng = np.random.default_rng(seed)
    v[rng.random(v.shape) < 0.03] = np.inf
    v[rng.random(v.shape) < 0.03] = -np.inf
    v[rng.random(v.shape) < 0.05] = 0.0
    v[rng.random(v.shape) < 0.05] = -0.0
    v[:, 0] = np.round(v[:, 0])  # many equal values
    return pd.DataFrame(np.asfortranarray(v), index=t.index, columns=t.columns)


@pytest.mark.parametrize("cols", [1, 7, 9, 17])
@pytest.mark.parametrize("m", [1, 3])
def test_every_column_as_computed_alone(cols, m):
    df = hostile_table(300, cols, seed=cols * 10 + m)
    for stat in ["mean", "max", "min", "ewm", "quantile"]:
        for w in (1, 5):
            q = 0.3 if stat == "quantile" else None
            ours = feature.RollingStatisticsCalculator(stat, m, w, False, q=q).calculate(df)
            ref = O.plain(df.replace([np.inf, -np.inf], np.nan), stat, m, w, q=q)
            np.testing.assert_array_equal(ours.to_numpy(), ref.to_numpy(), err_msg=f"{stat} w={w}")
            # signed zeros too: the latest of equal extremes is taken
            assert np.array_equal(np.signbit(ours.to_numpy()), np.signbit(ref.to_numpy())), (stat, w)
    std = feature.RollingStatisticsCalculator("std", m, 5, False).calculate(df).to_numpy()
    one = np.column_stack([feature.RollingStatisticsCalculator("std", m, 5, False).calculate(df[[c]]).to_numpy()[:, 0]
                           for c in df.columns])
    np.testing.assert_array_equal(std, one)
