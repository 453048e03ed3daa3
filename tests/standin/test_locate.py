"""The stand-in's located values (merge_loc_max, merge_loc_min) against the pandas rule of the direct
"maxref"/"minref" and against the direct calculator itself, on keys with many equal values."""
import numpy as np
import pandas as pd
import pytest

from velmora._ext import feature

from tests.feature.oracle import derived

from . import oracle
from .test_standin import simulate

SWAP = oracle.MARKETS[0]


@pytest.fixture(scope="module")
def tables():
    """Raw tables whose high and low keys are coarse, so windows hold equal extremes and the open bar
    often only matches the closed bars' extreme."""
    out = oracle.raw_tables(rows=900, seed=3)
    for t in out.values():
        t["mhigh_10s"] = np.round(t["mhigh_10s"] / 2)
        t["mlow_10s"] = np.round(t["mlow_10s"] / 2)
    return out


def located(vf, tables, kind, merge_step, window, interpolate):
    n = oracle.DTI * merge_step
    L = vf.expr.Literal
    piece = "mhigh" if kind == "max" else "mlow"
    key, value = L(f"{SWAP}.{piece}_{n}s"), L(f"{SWAP}.bq_{n}s")
    ckey, cvalue = L(f"{SWAP}.c{piece}_{n}s"), L(f"{SWAP}.cbq_{n}s")
    op = getattr(vf.expr.Ops, f"merge_loc_{kind}")
    f = op(key, merge_step, window, interpolate, value, ckey, cvalue)
    steps = [merge_step] if merge_step > 1 else []
    return simulate(vf, {"f": f}, tables, steps)["f"].to_numpy(), piece


@pytest.mark.parametrize("kind", ["max", "min"])
@pytest.mark.parametrize("merge_step, window", [(1, 1), (1, 12), (6, 3), (6, 20), (30, 4)])
@pytest.mark.parametrize("interpolate", [True, False])
def test_located_value_equals_the_direct_rule(vorn_engine, tables, kind, merge_step, window, interpolate):
    out, piece = located(vorn_engine, tables, kind, merge_step, window, interpolate)
    raw = tables[SWAP]
    key, ckey = oracle.merge(raw[[f"{piece}_10s"]].set_axis(["X"], axis=1), kind, merge_step)
    value, cvalue = oracle.merge(raw[["bq_10s"]].set_axis(["X"], axis=1), "sum", merge_step)
    expected = derived(value, key, cvalue, ckey, kind + "ref", merge_step, window, interpolate)
    np.testing.assert_array_equal(out, expected.iloc[:, 0].to_numpy())
    direct = feature.RollingStatisticsCalculator(kind + "ref", merge_step, window, interpolate)
    np.testing.assert_array_equal(out, direct.calculate(value, cvalue, key, ckey).iloc[:, 0].to_numpy())
    assert np.isfinite(out).sum() > len(out) / 3


def test_ties_go_to_the_earliest_bar_and_the_open_bar_must_pass_the_extreme(vorn_engine):
    """Closed bars of 6 rows with keys 5, 9, 9 and values 100, 200, 300; the open bar's key reaches
    9 (a tie: the earlier closed bar holds) and then 11: from that row the open bar leads with its
    running sum as of that row, until the bar closes."""
    rows = np.arange(8640 * 19800 + 1, 8640 * 19800 + 1 + 24)
    key = np.repeat([5.0, 9.0, 9.0, 1.0], 6)
    key[18:] = [1, 9, 9, 11, 11, 11]
    qty = np.full(24, 1.0) * np.repeat([100 / 6, 200 / 6, 300 / 6, 1], 6)
    index = pd.Index(rows * oracle.DTI * 10**9, name="ts")
    frame = pd.DataFrame({"mhigh_10s": key, "bq_10s": qty}, index=index)
    tables = {m: frame for m in oracle.MARKETS}
    out, _ = located(vorn_engine, tables, "max", 6, 3, True)
    np.testing.assert_allclose(out[17:], [200, 200, 200, 200, 4, 4, 6], rtol=1e-12)
    assert np.isnan(out[:17]).all()  # fewer than three closed bars before


def test_a_window_of_no_bar_locates_nothing(vorn_engine, tables):
    out, _ = located(vorn_engine, tables, "min", 6, 0, True)
    assert np.isnan(out).all()
