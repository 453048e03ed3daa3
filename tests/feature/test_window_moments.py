"""Window std, correlation and line fit where sums of products cancel: values far from 0 with a small
spread, flat windows, windows of one and two bars. Against exact rational arithmetic on the same weighted
points (the rolling mean's: 1/k per present bar, inside an open bar f/w moved from the oldest bar to the
open bar), and the direct families against the stand-in engine through the validation."""
import json
import math

import numpy as np
import pandas as pd
import pytest

from tests.standin.oracle import exact_moments
from velmora._ext import feature

from . import entry_day
from . import oracle as O
from .test_price_worked import SWAP, hand_map

R = feature.RollingStatisticsCalculator
ROWS = 120


def operands(kind, m):
    """(df, cdf, ref, ref_cdf) of one column, last-value bars of 10 s rows.
    walk: 0.6213 plus a random walk of step 1e-7 against values around 5; price: 42000 plus 0.01 times a
    walk against values near 1 (spread 1e-6); time: epoch hours against values near 1; flat x / flat y:
    the first operand / the reference constant over rows 30..89, the other a random walk; ulp x / ulp y:
    likewise, but constant only within an ulp; tiny / huge: both operands near 1e-150 / 1e80; fine: the
    reference 1 plus a walk of step 1e-12."""
    rng = np.random.default_rng(7)
    index = O.make_index(8640 * 19724 + 1, ROWS)
    walk = np.cumsum(rng.normal(0, 1, ROWS))
    noise = 5 + rng.normal(0, 1, ROWS)
    if kind == "walk":
        x, y = 0.6213 + 1e-7 * walk, noise
    elif kind == "price":
        x, y = 42000 + 0.01 * walk, 1 + 1e-6 * np.cumsum(rng.normal(0, 1, ROWS))
    elif kind == "time":
        x, y = np.asarray(index, dtype=np.int64) / 1e9 / 3600, 1 + 1e-4 * walk
    elif kind in ("tiny", "huge"):  # the product of the two variances leaves the range of doubles
        scale = 1e-150 if kind == "tiny" else 1e80
        x, y = scale * noise, scale * (noise + rng.normal(0, 1, ROWS))
    elif kind == "fine":  # a spread of 1e-12 relative is a spread
        x, y = noise, 1 + 1e-12 * walk
    elif kind.startswith("ulp"):
        # a constant through arithmetic: 3.2 over a mean that rounds to 3.2 or the next double, as the trend's
        # normalised close of a flat price; flat within an ulp over rows 30..89
        wobble = 3.2 / np.where(rng.random(ROWS) < 0.5, 3.2, np.nextafter(3.2, 4))
        wobble[:30] += 1e-4 * walk[:30]
        wobble[90:] += 1e-4 * walk[90:]
        x, y = (wobble, noise) if kind == "ulp x" else (np.asarray(index, dtype=np.int64) / 1e9 / 3600, wobble)
    else:
        flat = 0.6213 + 1e-7 * walk
        flat[30:90] = flat[30]
        x, y = (flat, noise) if kind == "flat x" else (noise, flat)
    frame = lambda v: pd.DataFrame({"A": v}, index=index)  # noqa: E731
    df, cdf = O.merge(frame(x), "last", m)
    ref, ref_cdf = O.merge(frame(y), "last", m)
    return df, cdf, ref, ref_cdf


CASES = [  # stat, merge_step, window, operands
    ("corr", 1, 2, "walk"),  # the windows of two bars are exactly +-1
    ("corr", 6, 1, "walk"),
    ("corr", 6, 2, "walk"),
    ("corr", 6, 10, "price"),
    ("corr", 6, 3, "flat x"),
    ("lr", 1, 2, "time"),
    ("lr", 6, 1, "time"),
    ("lr", 6, 10, "time"),
    ("lr", 6, 3, "flat x"),
    ("lr", 6, 3, "flat y"),
    ("std", 6, 2, "price"),
    ("std", 1, 10, "price"),
    ("std", 6, 3, "flat x"),
    ("std", 3, 3, "ulp x"),
    ("corr", 3, 3, "ulp x"),
    ("corr", 6, 10, "ulp y"),
    ("lr", 3, 3, "ulp y"),
    ("lr", 6, 10, "ulp x"),
    ("corr", 6, 10, "tiny"),
    ("corr", 1, 3, "huge"),
    ("lr", 6, 3, "tiny"),
    ("lr", 1, 10, "huge"),
    ("std", 6, 10, "tiny"),
    ("corr", 6, 3, "fine"),
    ("lr", 6, 10, "fine"),
]


def within_rounding(v, m):
    """A spread of at most a few units in the last place of the mean is none: the fixtures are either
    constant within an ulp or spread far beyond it, so where between the threshold lies does not matter."""
    return v <= (m * 2 ** -50) ** 2


@pytest.mark.parametrize("stat, m, w, kind", CASES)
def test_moments_equal_exact_arithmetic_on_the_same_weighted_points(stat, m, w, kind):
    df, cdf, ref, ref_cdf = operands(kind, m)
    got = R(stat, m, w, True).calculate(df, cdf, ref, ref_cdf)
    got = [t["A"].to_numpy() for t in (got if stat == "lr" else (got,))]
    rows = np.asarray(df.index, dtype=np.int64) // (O.DTI * O.NS)
    y, cy = (df, cdf) if stat == "std" else (ref, ref_cdf)
    exact = exact_moments(rows, df["A"], y["A"], cdf["A"], cy["A"], m, w, True)
    flats = 0
    for i, mo in enumerate(exact):
        if mo is None:
            assert all(np.isnan(g[i]) for g in got), i
            continue
        mx, my, vx, vy, cov = mo
        flat_x, flat_y = within_rounding(vx, mx), within_rounding(vy, my)
        if stat == "std":
            flats += flat_x
            if flat_x:  # a flat window has a spread of exactly 0
                assert got[0][i] == 0, i
            else:
                assert got[0][i] == pytest.approx(math.sqrt(vx), rel=1e-9, abs=0), i
        elif flat_x or flat_y:  # a flat window: what the formulas give for a variance of 0
            flats += 1
            if stat == "corr":
                assert np.isnan(got[0][i]), i
            else:
                slope, intercept, r2 = (g[i] for g in got)
                assert np.isnan(r2), i
                if flat_x:
                    assert np.isnan(slope) and np.isnan(intercept), i
                else:
                    assert slope == 0 and intercept == pytest.approx(float(my), rel=1e-15), i
        else:
            # cov / sqrt(vx * vy) in exact arithmetic: vx * vy itself is out of range for tiny and huge
            corr = math.copysign(math.sqrt(float(cov * cov / (vx * vy))), cov)
            if stat == "corr":
                assert -1 <= got[0][i] <= 1 and abs(got[0][i] - corr) <= 1e-9, i
            else:
                slope, intercept, r2 = (g[i] for g in got)
                assert 0 <= r2 <= 1 and abs(r2 - corr * corr) <= 1e-9, i
                scale = math.sqrt(float(vy / vx))  # the slope of a correlation of 1
                assert abs(slope - float(cov / vx)) <= 1e-9 * scale, i
                assert abs(intercept - float(my - cov / vx * mx)) <= 1e-9 * (abs(float(my)) + scale * abs(float(mx)))
    assert sum(mo is not None for mo in exact) > ROWS // 2
    assert flats > 0 or not kind.startswith(("flat", "ulp"))


@pytest.mark.parametrize("price, m, bars", [(3.2, 3, 3), (3.2, 6, 10), (0.1, 3, 3), (42000.7, 6, 3), (7e-5, 2, 30)])
def test_a_flat_price_has_no_trend_and_no_correlation(price, m, bars):
    """The exact results of a constant price: the normalised close is 1 (r2 0/0, slope 0, prediction 1), the
    returns and close changes are 0 (no spread, no correlation), whatever the interpolated mean's rounding."""
    n = (2 * bars + 30) * m
    fm = hand_map(m, price=[price] * n, mclose=[price] * n, close=[price] * n, high=[price] * n, low=[price] * n,
                  bpq=1000 + 100 * np.sin(np.arange(n)), spq=[250.0] * n)
    calc = feature.PYFeatureCalculator()
    for family in ("price_trend", "price_volume_corr", "volatility"):
        getattr(calc, f"add_{family}_features")(fm, m, 10 * m * bars, SWAP)
    tail = f"{m}-{10 * m * bars}-Bi_Sw"
    slope, r2, prediction = (fm[f"price_trend|{k}|{tail}"]["A"].to_numpy() for k in ("slope", "r2", "prediction"))
    defined = ~np.isnan(slope)
    assert defined.sum() > n // 3
    assert np.isnan(r2).all() and (slope[defined] == 0).all()
    np.testing.assert_allclose(prediction[defined], 1, rtol=1e-15)
    for k in ("corr0", "corr1"):
        assert np.isnan(fm[f"price_volume_corr|{k}|{tail}"]["A"]).all(), k
    ret_std = fm[f"volatility|ret_std|{tail}"]["A"].to_numpy()
    assert (ret_std[~np.isnan(ret_std)] == 0).sum() > n // 3


def test_a_column_gets_the_same_result_alone_and_beside_others():
    raw = O.random_table(300, 6, seed=3)
    raw.iloc[100:160, 2] = raw.iloc[100, 2]  # a flat stretch in one column
    df, cdf = O.merge(raw, "last", 6)
    ref, ref_cdf = O.merge(raw[::-1].set_axis(raw.index), "sum", 6)
    for stat in ("std", "corr", "lr"):
        whole = R(stat, 6, 4, True).calculate(df, cdf, ref, ref_cdf)
        for c in df.columns:
            alone = R(stat, 6, 4, True).calculate(df[[c]], cdf[[c]], ref[[c]], ref_cdf[[c]])
            for a, b in zip(*((whole, alone) if stat == "lr" else ((whole,), (alone,)))):
                np.testing.assert_array_equal(a[c].to_numpy(), b[c].to_numpy(), err_msg=f"{stat} {c}")


PRICES = ("close", "mclose", "open", "high", "low", "mopen", "mhigh", "mlow")


def flat_day():
    """The generated day with every price flat over five stretches of 1200 rows (3.3 hours)."""
    fm, issues = entry_day.day()
    for key, table in list(fm.items()):
        name = key.split(".", 1)[-1]
        if name == "price" or any(name in (f"{p}_10s", f"c{p}_10s") for p in PRICES):
            table = table.copy()
            for a in range(len(table) // 10, len(table), len(table) // 5):
                table.iloc[a:a + 1200] = table.iloc[a].to_numpy()
            fm[key] = table
    return fm, issues


def long_table(tables):
    return pd.DataFrame({k: t.stack(future_stack=True) for k, t in tables.items()}).rename_axis(["ts", "symbol"])


def test_direct_and_engine_forms_agree_on_flat_stretches_and_short_windows(vorn_engine, monkeypatch, tmp_path):
    windows = [[6, 60, entry_day.SWAP], [6, 120, entry_day.SWAP], [6, 600, entry_day.SWAP],
               [1, 10, entry_day.SPOT], [1, 20, entry_day.SPOT], [1, 100, entry_day.SPOT]]
    fm, issues = flat_day()
    direct, engine, vorn_plan, _ = feature.add_features(
        dict(fm), issues, entry_day.params({f: windows for f in ("price_volume_corr", "volatility")}, True))
    # The forms measure the trend's time from different origins: the engine in hours since the epoch, which
    # rounds each row's time to 3e-11 h and moves a fit over one or two bars by up to 1e-6 relative. The
    # fit does not depend on the origin, so for the trend the engine reads its times from the table's first
    # row, as the direct form does.
    import vorn.feature.inputs as engine_inputs

    column = engine_inputs.SymbolInputs.column

    def from_first_row(self, key):
        if key in ("ts", self.time_name):
            ts = self.index.to_numpy()
            return pd.Series(ts - ts[0], index=self.index)
        return column(self, key)

    monkeypatch.setattr(engine_inputs.SymbolInputs, "column", from_first_row)
    trend, trend_engine, _, _ = feature.add_features(dict(fm), issues, entry_day.params({"price_trend": windows}, True))
    direct.update(trend)
    engine.update(trend_engine)
    keys = [k for k in direct if "|" in k]
    (tmp_path / "run" / "results" / "meta").mkdir(parents=True)
    feature.validate_and_save_features(str(tmp_path), "run", long_table({k: direct[k] for k in keys}),
                                       long_table({k: engine[k] for k in keys}), vorn_plan)
    comparison = json.loads((tmp_path / "run" / "results" / "meta" / "feature_comparison.json").read_text())
    gaps = {k: v["max_rel_diff"] for k, v in comparison.items()}
    assert len(gaps) == (3 + 2 + 3) * len(windows)
    # a window of one bar at merge step 1 has no spread: its correlation and fit are missing throughout
    assert all(g == g for k, g in gaps.items() if "1-10-" not in k or k.startswith("volatility")), gaps
    assert all(g <= 1e-9 for g in gaps.values() if g == g), {k: g for k, g in gaps.items() if g > 1e-9}
    assert (direct["volatility|ret_std|6-120-Bi_Sw"] == 0).sum().sum() > 1000  # flat stretches reached
