"""The stand-in's window-extreme operations (merge_quantile, merge_maxtime, merge_mintime) against the
rolling rules written with pandas, on raw recordings with missing values whose grid starts inside a bar."""
import tracemalloc

import numpy as np
import pandas as pd
import pytest

from tests.feature import oracle as rules

from . import oracle
from .test_standin import simulate

SWAP = oracle.MARKETS[0]
CASES = [(1, 5), (6, 1), (6, 5), (6, 12), (30, 4)]  # (merge step, window in bars)


@pytest.fixture(scope="module")
def tables():
    return oracle.raw_tables(rows=900, seed=3, nan_share=0.15)


def bars(tables, name, agg, m):
    """(last complete bar, open bar) of one raw column as the one-column tables the rules take."""
    source = tables[SWAP][[f"{name}_10s"]]
    return rules.merge(source, agg, m) if m > 1 else (source, source)


def keys(name, m):
    return f"{SWAP}.{name}_{10 * m}s", f"{SWAP}.c{name}_{10 * m}s"


@pytest.mark.parametrize("m, n", CASES)
@pytest.mark.parametrize("q", [0, 0.05, 0.5, 0.95, 1])
def test_quantile_is_the_weighted_quantile_of_the_sliding_window(vorn_engine, tables, m, n, q):
    e = vorn_engine.expr
    full, current = keys("mhigh", m)
    x, cx = e.Literal(full), e.Literal(current)
    out = simulate(vorn_engine, {"f": e.Ops.merge_quantile(x, m, n, q, True, cx),
                                 "plain": e.Ops.merge_quantile(x, m, n, q)}, tables, [m] if m > 1 else [])
    df, cdf = bars(tables, "mhigh", "max", m)
    expected = rules.basic(df, cdf, "quantile", m, n, True, q=q).iloc[:, 0].to_numpy()
    np.testing.assert_allclose(out["f"].to_numpy(), expected, rtol=1e-13, atol=0)
    assert np.isnan(expected).mean() < 0.6  # enough written cells to mean something
    plain = rules.basic(df, cdf, "quantile", m, n, False, q=q).iloc[:, 0].to_numpy()
    np.testing.assert_allclose(out["plain"].to_numpy(), plain, rtol=1e-13, atol=0)


@pytest.mark.parametrize("m, n", CASES)
@pytest.mark.parametrize("stat, name, agg", [("max", "mhigh", "max"), ("min", "mlow", "min"),
                                             ("max", "mclose", "last")])
def test_extreme_time_is_the_seconds_since_the_interpolated_extreme_changed(vorn_engine, tables, m, n, stat,
                                                                          name, agg):
    e = vorn_engine.expr
    full, current = keys(name, m)
    op = getattr(e.Ops, f"merge_{stat}time")
    ts = e.Literal("ts")
    out = simulate(vorn_engine, {"f": op(e.Literal(full), m, n, True, ts, e.Literal(current)),
                                 "plain": op(e.Literal(full), m, n, False, ts, e.Literal(current))},
                   tables, [m] if m > 1 else [])
    df, cdf = bars(tables, name, agg, m)
    t = df.index.to_numpy().astype(float)
    for column, interpolate in (("f", True), ("plain", False)):
        at = rules.basic(df, cdf, stat + "time", m, n, interpolate).iloc[:, 0].to_numpy()
        np.testing.assert_array_equal(out[column].to_numpy(), (t - at) / 1e9)
    elapsed = out["f"].dropna()
    assert len(elapsed) > len(out) / 3 and (elapsed >= 0).all() and (elapsed == 0).any()


def test_worked_windows(vorn_engine):
    """Bars of three rows closing on rows 0, 3, 6, 9, 12 with closes 1, 5, 7, 7, 2: the highest of three
    bars is the earlier seven's until a higher open bar sets a new time; inside a bar the weighted
    quantile of the window and the open bar by their shares."""
    e = vorn_engine.expr
    rows = np.arange(8640 * 19800, 8640 * 19800 + 13)
    close = np.array([1, 4, 9, 5, 6, np.nan, 7, 3, 8, 7, 1, 2, 2])
    table = pd.DataFrame({f"{SWAP}_XUSDT.mclose_10s": close}, index=pd.Index(rows * 10**10, name="ts"))
    tables = {SWAP: table, oracle.MARKETS[1]: table.rename(columns=lambda c: c.replace(SWAP, oracle.MARKETS[1]))}
    full, current = keys("mclose", 3)
    x, cx = e.Literal(full), e.Literal(current)
    out = simulate(vorn_engine, {"t": e.Ops.merge_maxtime(x, 3, 3, True, e.Literal("ts"), cx),
                                 "q": e.Ops.merge_quantile(x, 3, 2, 0.5, True, cx)}, tables, [3])
    assert np.isnan(out["t"][:6]).all()  # three bars are needed
    np.testing.assert_array_equal(out["t"][6:].to_numpy(), [0, 10, 0, 30, 40, 50, 60])
    # row 4: {1 weight 2/3, 5 weight 1, open 6 weight 1/3}; row 5 the same by 1/3, 1, 2/3; row 7: {5, 7, open 3}
    assert np.isnan(out["q"][1]) and out["q"][6] == 6
    np.testing.assert_allclose(out["q"][[4, 5, 7]].to_numpy(), [11 / 3, 13 / 3, 16 / 3], rtol=1e-14)



LONG = {"extreme time": lambda e, x, cx: e.Ops.merge_maxtime(x, 3, 3000, True, e.Literal("ts"), cx),
        "quantile": lambda e, x, cx: e.Ops.merge_quantile(x, 3, 3000, 0.9, True, cx)}


@pytest.mark.parametrize("name", list(LONG))
def test_a_long_window_is_worked_in_blocks_of_bounded_memory(vorn_engine, name):
    # one row of the window per bar would take 8,000 bars x 3,000 cells, 190 MB per array
    long_tables = oracle.raw_tables(rows=24000, seed=5, nan_share=0.05)
    e = vorn_engine.expr
    x, cx = e.Literal(f"{SWAP}.mhigh_30s"), e.Literal(f"{SWAP}.cmhigh_30s")
    tracemalloc.start()
    try:
        simulate(vorn_engine, {"f": LONG[name](e, x, cx)}, long_tables, [3])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 100 << 20
