"""Hostile settings and arguments for the feature unit's calculators and
families, each in a fresh interpreter: a clear Python error, never a crash or
a C++ type name."""
import pytest

SETUP = """
import numpy as np, pandas as pd
nan, inf = float("nan"), float("inf")
from velmora._ext import feature, tools
from tests.feature import oracle_volume
idx = pd.Index(np.arange(1, 25, dtype=np.int64) * 10**10, name="ts")
df = pd.DataFrame(np.arange(48.0).reshape(24, 2), index=idx, columns=["A", "B"])
fm = oracle_volume.random_map(rows=60, merge_steps=(6,))
PY = feature.PYFeatureCalculator()
R = feature.RollingStatisticsCalculator
STATS = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std", "lr", "corr", "maxref", "minref"]
def each_stat(merge_step):
    for s in STATS:
        R(s, merge_step, 2, True, q=0.5).calculate(df, df, df, df)
"""

CASES = [
    # (settings, call, error type, message pattern)
    ({"DUMP_TIME_INTERVAL": 0}, 'feature.MergedIntervalFeatureCalculator("sum", 6).calculate(df)', "ValueError",
     "only support DUMP_TIME_INTERVAL of at least 1, got 0"),
    ({"DUMP_TIME_INTERVAL": float("nan")}, 'feature.MergedIntervalFeatureCalculator("sum", 6).calculate(df)',
     "ValueError", "only support integer DUMP_TIME_INTERVAL, got nan"),
    ({"DUMP_TIME_INTERVAL": 1e-300}, 'feature.MergedIntervalFeatureCalculator("max", 6).calculate(df)', "ValueError",
     "only support integer DUMP_TIME_INTERVAL, got 1e-300"),
    ({"DUMP_TIME_INTERVAL": 0}, 'R("mean", 6, 2, True).calculate(df)', "ValueError",
     "only support DUMP_TIME_INTERVAL of at least 1"),
    ({"DUMP_TIME_INTERVAL": "10"}, 'R("mean", 6, 2, True).calculate(df)', "TypeError",
     "only support integer DUMP_TIME_INTERVAL, got '10'"),
    ({"DUMP_TIME_INTERVAL": "10"}, 'PY.add_volume_features(fm, 6, 120, "Binance_LinearSwap")', "TypeError",
     "only support integer DUMP_TIME_INTERVAL, got '10'"),
    ({"DUMP_TIME_INTERVAL": 10**10}, 'feature.MergedIntervalFeatureCalculator("sum", 1).calculate(df)',
     "ValueError", "only support DUMP_TIME_INTERVAL whose length fits in 64-bit nanoseconds"),
    ({}, "each_stat(2**62)", "ValueError", "only support merge_step whose bar length fits in 64-bit nanoseconds"),
    ({}, 'feature.MergedIntervalFeatureCalculator("sum", 2**62).calculate(df)', "ValueError",
     "only support merge_step whose bar length fits"),
    ({}, 'PY.add_rsi_features(fm, 2**62, 3, "Binance_LinearSwap")', "ValueError",
     "only support merge_step whose bar length fits"),
    ({"ROLLING_WINDOW_NAN_LIMIT": -0.5}, 'PY.add_volume_features(fm, 6, 120, "Binance_LinearSwap")', "ValueError",
     r"only support ROLLING_WINDOW_NAN_LIMIT in \[0, 1\)"),
    ({"ROLLING_WINDOW_NAN_LIMIT": 1.0}, 'PY.add_kline_engulfing_features(fm, 6, 3, 2, "Binance_LinearSwap")',
     "ValueError", r"only support ROLLING_WINDOW_NAN_LIMIT in \[0, 1\)"),
    ({"ROLLING_WINDOW_NAN_LIMIT": -0.5}, 'R("mean", 1, 2, True).calculate(df)', "ValueError",
     r"only support ROLLING_WINDOW_NAN_LIMIT in \[0, 1\)"),
    ({"ROLLING_WINDOW_NAN_LIMIT": "x"}, 'R("mean", 1, 2, True).calculate(df)', "TypeError",
     "only support a number for ROLLING_WINDOW_NAN_LIMIT, got 'x'"),
    ({"ROLLING_WINDOW_NAN_LIMIT": "x"}, 'PY.add_volume_features(fm, 6, 120, "Binance_LinearSwap")', "TypeError",
     "only support a number for ROLLING_WINDOW_NAN_LIMIT, got 'x'"),
    ({}, 'R("mean", 6, 2**70, True).calculate(df)', "ValueError", "only support integer rolling_step"),
    ({}, 'R("mean", float("inf"), 2, True).calculate(df)', "ValueError", "only support integer merge_step, got inf"),
    ({}, 'PY.add_volume_features(fm, 6, None, "Binance_LinearSwap")', "TypeError",
     "only support integer signal_time, got None"),
]


@pytest.mark.parametrize("settings, call, error, message", CASES, ids=[f"{i}" for i in range(len(CASES))])
def test_hostile_input_raises_a_clear_error(run_py, settings, call, error, message):
    code = SETUP + f"""
tools.Constants.set({settings!r})
try:
    {call}
except Exception as e:
    print(type(e).__name__, e, sep=": ")
else:
    print("no error")
"""
    out = run_py(code).stdout.strip().splitlines()[-1]
    kind, _, text = out.partition(": ")
    assert kind == error, out
    assert __import__("re").search(message, text), out
    assert "C++" not in text and "std::" not in text
