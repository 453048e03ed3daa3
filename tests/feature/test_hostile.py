"""Hostile settings and arguments for the feature unit's calculators and
families, each in a fresh interpreter: a clear Python error, never a crash or
a C++ type name."""
import pytest

from tests.limits import HANG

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


HUGE_WINDOWS = """
import json, sys
sys.path.insert(0, {standin!r})
from velmora._ext import feature
from tests.feature import entry_day
from tests.feature.exprs_plan import PLAN
fm, issues = entry_day.day()
engine = feature.VORNFeatureCalculator()
assert engine.is_available
start = __import__("pandas").Timestamp(entry_day.DATE).value + 10 * 10**9
def direct(plan):  # the entry's direct form and look-back check, without the engine
    feature.PYFeatureCalculator().add_features(dict(fm), plan, entry_day.ALL, start, start + (86400 - 10) * 10**9)
    feature.LookBackCalculator(start).check_look_back({{}}, plan, entry_day.ALL, 1)
for family, arglists in PLAN.items():
    args = arglists[0]
    for at in [i for i, a in enumerate(args) if i and isinstance(a, int)]:
        huge = args[:at] + [{size}] + args[at + 1:]
        got = []
        for run in (lambda: feature.add_features(dict(fm), issues, entry_day.params({{family: [huge]}})),
                    lambda: direct({{family: [huge]}}),
                    lambda: getattr(engine, f"add_{{family}}_exprs")({{}}, *huge)):
            try:
                run()
                got.append("ok")
            except Exception as e:
                got.append(f"{{type(e).__name__}}: {{e}}")
        print(json.dumps([family, at, got]))
"""


@pytest.mark.parametrize("size", [10**9, 10**18])
def test_a_huge_window_costs_no_more_than_one_longer_than_the_data(size):
    """Every family's window argument at a size no day holds, through the entry (the engine installed), in the
    direct form with the look-back check alone, and in the engine form: each call finishes at once, computing
    missing windows or refusing the argument."""
    import json
    import subprocess
    import sys

    from tests.conftest import ROOT, STANDIN

    proc = subprocess.run([sys.executable, "-c", HUGE_WINDOWS.format(standin=STANDIN, size=size)], cwd=ROOT,
                          capture_output=True, text=True, timeout=HANG)
    assert proc.returncode == 0, proc.stderr[-2000:]
    got = {(f, at): results for f, at, results in map(json.loads, proc.stdout.splitlines())}
    assert len(got) == 27  # macd's three windows, kline_engulfing's two, one for every other windowed family
    refused = ("ValueError: only support kline_step of at most the merged bars of 366 days and at most 8784 in "
               "engine expressions (8784 at merge_step 6)")
    for (family, at), results in got.items():
        if (family, at) == ("kline_engulfing", 1):  # the engine form builds expressions for each pass
            assert results == [f"{refused}, got {size}", "ok", f"{refused}, got {size}"]
        else:
            assert results == ["ok", "ok", "ok"], (family, at, results)
