"""Absurd merge steps: each case runs in a child process whose address space is
capped at 1 GiB above what the imports use, so a crash or an allocation that
follows the merge step fails the case instead of the test session."""
import subprocess
import sys
import textwrap

import pytest

from tests.limits import HANG

PRELUDE = """
import resource
import numpy as np
import pandas as pd
from velmora._ext import engine, feature

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 30), resource.RLIM_INFINITY))

def table(first_row, n=10, cols=2):
    idx = pd.Index(np.arange(first_row, first_row + n, dtype=np.int64) * 10 * 10**9, name="ts")
    v = np.random.default_rng(0).normal(size=(n, cols)).cumsum(axis=0)
    return pd.DataFrame(v, index=idx, columns=[f"S{j}" for j in range(cols)])

def no_bar_closes(result):
    # a bar this long closes nowhere in the table: every cell is missing
    tables = result if isinstance(result, tuple) else (result,)
    for t in tables:
        assert t.shape == (10, 2) and t.isna().all().all(), t

def refused_or_empty(call):
    try:
        result = call()
    except (ValueError, OverflowError) as e:  # refused where it is read, or by a kernel's 32-bit argument
        assert "merge_step" in str(e) or "merged interval" in str(e) or "too large" in str(e), e
    else:
        no_bar_closes(result)
"""

CASES = {
    # one buffer entry per raw row of a bar would take 4 GiB
    "weighted quantile, merge step 2**29": """
        df = np.array([[1.0], [2.0]])
        out = engine.calculate_rolling_weighted_quantile(df, df + 0.5, 2**29, 3, 0.5, 1, 0)
        assert out.shape == (2, 1)
        share = 2.0**-29
        expected = engine.calculate_weighted_quantile(np.array([1.0, 2.5]), np.array([1 - share, share]), 2, 0.5)
        assert np.isnan(out[0, 0]) and out[1, 0] == expected
    """,
    # the first closing row used to come out negative (floating point) for a
    # table that starts before the epoch, and the process aborted; no row
    # number of these tables is a multiple of the merge step
    "rolling statistics, merge step 2**62": """
        for first_row in (-12, 1, 8640 * 19700 + 1):
            df = table(first_row)
            for stat in ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime",
                         "std", "lr", "corr", "maxref", "minref"]:
                for interpolate in (True, False):
                    calc = feature.RollingStatisticsCalculator(stat, 2**62, 2, interpolate, q=0.5)
                    refused_or_empty(lambda: calc.calculate(df, None, df, None))
    """,
    "rolling statistics, merge step 2**63 - 1": """
        df = table(-12)
        for stat in ["mean", "max", "quantile", "maxtime", "maxref"]:
            calc = feature.RollingStatisticsCalculator(stat, 2**63 - 1, 2, True, q=0.5)
            refused_or_empty(lambda: calc.calculate(df, None, df, None))
    """,
    "merged bars, merge step 2**62": """
        for first_row in (-12, 8640 * 19700 + 1):
            df = table(first_row)
            refused_or_empty(lambda: feature.MergedIntervalFeatureCalculator("sum", 2**62).calculate(df)[0])
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_absurd_merge_step_fails_cleanly(case):
    code = PRELUDE + textwrap.dedent(CASES[case]) + "\nprint('ok')\n"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=HANG)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), (run.returncode, run.stderr[-2000:])
