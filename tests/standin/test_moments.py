"""The stand-in's second moments (spread, correlation, line fit) against exact rational arithmetic on
operands that defeat sums of products: times in epoch hours, prices far from 0 with a small spread,
normalised closes near 1. And the NaN limit it reads from velmora's constants."""
import math

import numpy as np
import pandas as pd
import pytest

from velmora._ext import feature, tools

from . import oracle

SWAP, SPOT = oracle.MARKETS


def simulate(vf, exprs_map, tables, merge_steps):
    plan = vf.make_feature_plan(features=vf.FeatureFactory.exprs(exprs_map), base_interval_secs=oracle.DTI,
                                symbols=oracle.MARKETS, merge_steps=list(merge_steps), lookback_days=1)
    return vf.run_interval_sim(feature_plan=plan, data=oracle.engine_input(tables)).to_df()


@pytest.fixture(scope="module")
def tables():
    return oracle.raw_tables(rows=400)


def gap(got, want):
    """Largest relative gap, measured against 1e-6 of the largest |want| near 0; inf where only one
    side is missing."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    if (np.isnan(got) != np.isnan(want)).any():
        return np.inf
    ok = ~np.isnan(want)
    floor = 1e-6 * np.abs(want[ok]).max()
    return float(np.max(np.abs(got[ok] - want[ok]) / np.maximum(np.abs(want[ok]), floor)))


@pytest.mark.parametrize("m, interpolate", [(1, False), (6, True), (6, False)])
def test_moments_equal_exact_arithmetic_on_ill_conditioned_operands(vorn_engine, tables, m, interpolate):
    e = vorn_engine.expr
    O, L = e.Ops, e.Literal
    secs = oracle.DTI * m
    steps = [m] if m > 1 else []
    t = L("ts") / 1e9 / 3600  # epoch hours
    close, cclose = L(f"{SWAP}.mclose_{secs}s"), L(f"{SWAP}.cmclose_{secs}s")
    y, cy = 1 + close * 1e-6, 1 + cclose * 1e-6  # near 1, spread 1e-6
    p, cp = 42000 + L(f"{SPOT}.mclose_{secs}s") * 0.01, 42000 + L(f"{SPOT}.cmclose_{secs}s") * 0.01
    n = 10
    out = simulate(vorn_engine, {
        "t": t, "y": y, "cy": cy, "p": p, "cp": cp,
        "slope": O.merge_lr_slope(t, y, m, n, interpolate, t, cy),
        "intercept": O.merge_lr_intercept(t, y, m, n, interpolate, t, cy),
        "r2": O.merge_lr_r2(t, y, m, n, interpolate, t, cy),
        "corr": O.merge_corr(p, y, m, n, interpolate, cp, cy),
        "std": O.merge_std(p, m, n, interpolate, cp),
    }, tables, steps)
    rows = out["ts"].to_numpy() // (oracle.DTI * 10**9)
    fit = oracle.exact_moments(rows, out["t"], out["y"], out["t"], out["cy"], m, n, interpolate)
    pair = oracle.exact_moments(rows, out["p"], out["y"], out["cp"], out["cy"], m, n, interpolate)
    one = oracle.exact_moments(rows, out["p"], out["p"], out["cp"], out["cp"], m, n, interpolate)

    def each(moments, rule):
        return [np.nan if mo is None else rule(*mo) for mo in moments]

    want = {
        "slope": each(fit, lambda mx, my, vx, vy, cov: float(cov / vx)),
        "intercept": each(fit, lambda mx, my, vx, vy, cov: float(my - cov / vx * mx)),
        "r2": each(fit, lambda mx, my, vx, vy, cov: float(cov * cov / (vx * vy))),
        "corr": each(pair, lambda mx, my, vx, vy, cov: float(cov) / math.sqrt(float(vx * vy))),
        "std": each(one, lambda mx, my, vx, vy, cov: math.sqrt(float(vx))),
    }
    assert out["slope"].notna().sum() > 300
    gaps = {k: gap(out[k], v) for k, v in want.items()}
    assert all(g < 1e-11 for g in gaps.values()), gaps


def test_a_flat_window_has_no_spread_and_no_correlation(vorn_engine, tables):
    e = vorn_engine.expr
    O, L = e.Ops, e.Literal
    flat = L(f"{SWAP}.mclose_60s") * 0 + 42000.1
    cflat = L(f"{SWAP}.cmclose_60s") * 0 + 42000.1
    t = L("ts") / 1e9 / 3600
    out = simulate(vorn_engine, {
        "std": O.merge_std(flat, 6, 10, True, cflat),
        "corr": O.merge_corr(flat, t, 6, 10, True, cflat, t),
        "r2": O.merge_lr_r2(t, flat, 6, 10, True, t, cflat),
        "slope": O.merge_lr_slope(t, flat, 6, 10, True, t, cflat),
        "prediction": O.merge_lr_intercept(t, flat, 6, 10, True, t, cflat) + O.merge_lr_slope(t, flat, 6, 10, True,
                                                                                           t, cflat) * t,
    }, tables, [6])
    live = out["std"].notna()
    assert live.sum() > 300
    assert (out.loc[live, "std"] == 0).all() and (out.loc[live, "slope"] == 0).all()
    assert (out.loc[live, "prediction"] == 42000.1).all()
    assert out.loc[live, ["corr", "r2"]].isna().all().all()


@pytest.mark.parametrize("limit", [0.1, 0.5])
def test_window_minimum_follows_the_nan_limit_like_the_direct_statistics(vorn_engine, limit):
    """Bars missing in 4 of every 10: the window of 10 is complete enough only under the 0.5 limit."""
    tables = oracle.raw_tables(rows=600, nan_share=0)
    close = tables[SWAP]["mclose_10s"].to_numpy().copy()
    rows = tables[SWAP].index.to_numpy() // (oracle.DTI * 10**9)
    close[(rows // 6) % 10 < 4] = np.nan  # whole bars of 6 rows missing
    tables[SWAP]["mclose_10s"] = close
    tools.Constants.set({"ROLLING_WINDOW_NAN_LIMIT": limit})
    e = vorn_engine.expr
    x, cx, t = e.Literal(f"{SWAP}.mclose_60s"), e.Literal(f"{SWAP}.cmclose_60s"), e.Literal("ts") / 1e9 / 3600
    out = simulate(vorn_engine, {"mean": e.Ops.merge_mean(x, 6, 10, True, cx),
                                 "std": e.Ops.merge_std(x, 6, 10, True, cx),
                                 "max": e.Ops.merge_max(x, 6, 10, True, cx),
                                 "slope": e.Ops.merge_lr_slope(t, x, 6, 10, True, t, cx)}, tables, [6])
    source = tables[SWAP][["mclose_10s"]]
    bars, current = feature.MergedIntervalFeatureCalculator("last", 6).calculate(source)
    for stat in ("mean", "std", "max"):
        direct = feature.RollingStatisticsCalculator(stat, 6, 10, True).calculate(bars, current)
        pd.testing.assert_series_equal(out[stat], direct.iloc[:, 0].reset_index(drop=True), check_names=False,
                                       rtol=1e-9)
    assert out["slope"].notna().any() == (limit == 0.5)
    assert out["mean"].notna().any() == (limit == 0.5)
