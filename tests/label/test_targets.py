"""Target-time steps on hand-made paths: horizon limits, extreme times, initial targets, the horizon limit,
missing values, validity, duration limits and the selection on the path."""
import math

import numpy as np
import pandas as pd
import pytest

from tests.label.helpers import calculator, prepared, rows_of, target_table, times
from velmora._ext import label

NAN = np.nan
INF = float("inf")


@pytest.mark.parametrize("rule,direction,given,expected", [
    ("time", "nearest", [0.5, 2], [1, 1]), ("time", "both", [0.5, 2], [1, 1]),
    ("barrier", "forward", [0.5, 2], [1, INF]),
    ("range", "forward", [0.5, 2], [1, 2]), ("range", "backward", [0.5, 2], [0.5, 1]),
    ("range", "nearest", [0.5, 2], [0.5, 2]), ("duration", "nearest", [1.5, 3], [1, 3]),
    ("range", "nearest", [0.2, 0.8], [0.2, 1]), ("range", "nearest", [1.0, 1.0], [1.0, 1.0])])
def test_horizon_limits(rule, direction, given, expected):
    c = calculator(direction=direction, horizon_limits=given)
    p = prepared([1.0, 2.0], rule=rule)
    c.update_horizon_limits(p)
    assert c.horizon_limits == expected and [type(x) for x in c.horizon_limits] == [type(x) for x in expected]
    c.update_horizon_limits(p)
    assert c.horizon_limits == expected


def test_unknown_direction_fails_under_range_rules():
    with pytest.raises(ValueError, match="^only support forward, backward and nearest$"):
        calculator(direction="both").update_horizon_limits(prepared([1.0, 2.0], rule="duration"))


@pytest.mark.parametrize("rule", ["time", "range"])
def test_unknown_direction_fails_the_initial_search_in_its_own_words(rule):
    p = prepared([1.0, 2.0, 3.0], rule=rule)
    with pytest.raises(ValueError, match="^only support forward, backward and nearest$"):
        calculator(direction="foo").initialize_target_time(p, 10)


@pytest.mark.parametrize("prices,targets,sign,expected", [
    ([0, 2, 2, 1], [3, 3, 3, 3], 1, [1, 1, 2, 3]),
    ([0, 2, 2, 1], [3, 3, 3, 3], -1, [0, 3, 3, 3]),
    ([0, 2, 2, 1], [0, 1, 2, 3], 1, [0, 1, 2, 3]),
    ([0, 1, 2, 3], [3, 1, 2, 3], 1, [3, 3, 3, 3]),
    ([0, 1, 2, 3], [0, 0, 0, 1], 1, [0, 1, 2, 3]),
])
def test_find_extreme_time(prices, targets, sign, expected):
    ts = times(len(prices))
    out = label.ReturnCalculator.find_extreme_time(ts, ts[targets], np.array(prices, float), sign)
    assert list(out) == list(ts[expected])
    out = calculator().find_extreme_time(current_tvalues=ts, target_tvalues=ts[targets],
                                         log_pvalues=np.array(prices, float), sign=sign)
    assert list(out) == list(ts[expected])


def test_find_extreme_time_rejects_targets_off_the_grid():
    ts = times(4)
    with pytest.raises(ValueError, match="only support target times"):
        label.ReturnCalculator.find_extreme_time(ts, ts + 5, np.zeros(4), 1)


def init(prices, h, rule="range", direction="forward", limits=(1, 1), clock=None, **kw):
    p = prepared(prices, rule=rule, **kw)
    if clock is not None:
        p.horizon_cs = pd.DataFrame({"A": np.array(clock, float)}, index=p.horizon_cs.index).rename_axis(
            columns="symbol")
    c = calculator(direction=direction, horizon_limits=list(limits))
    c.update_horizon_limits(p)
    return p, c, c.initialize_target_time(p, h)


def log_path(bp):
    """Prices whose log moves by the given basis points from 0."""
    return np.exp(np.array(bp, float) / 10000)


@pytest.mark.parametrize("lp,h,expected", [
    ([0, 0.0005, 0.001, 0.0003, 0.0], 10, [2, 4, 4, 4, 4]),       # exactly the threshold hits; else the last time
    ([0, 0.0004, -0.001, 0.002, 0.002], 10, [2, 2, 3, 4, 4]),     # the fall comes first for row 0
    ([0, 0.0005, 0.001, 0.0003, 0.0], 0, [0, 1, 2, 3, 4]),        # a zero horizon: every row is its own target
])
def test_barrier_targets(lp, h, expected):
    p, c, _ = init([1.0] * 5, h, rule="barrier")
    p.log_price = pd.DataFrame({"A": lp}, index=p.log_price.index).rename_axis(columns="symbol")
    assert rows_of(c.initialize_target_time(p, h)) == expected
    _, _, none = init({"A": [1.0] * 5, "B": [NAN] * 5}, 10, rule="barrier")
    assert (none["B"] == times(5)[-1]).all()


def test_time_rule_targets_are_the_row_plus_horizon():
    p, c, t = init([1.0] * 20, 60, rule="time")
    assert rows_of(t) == [i + 6 for i in range(14)] + [19] * 6


@pytest.mark.parametrize("direction,cs,h,expected", [
    ("forward", [0, 1, 2, 3, 3, 3], 1, [1, 2, 3, 3, 3, 3]),
    ("forward", [0, 0, 0, 0], 5, [3, 3, 3, 3]),             # never advances: the last time
    ("backward", [0, 1, 1, 3, 4, 6], 1, [1, 1, 1, 4, 4, 5]),  # can be the row's own valid time
    ("nearest", [0, 2, 4, 6], 1, [0, 1, 2, 3]),               # halfway: the lower candidate
])
def test_as_of_targets(direction, cs, h, expected):
    p, c, t = init([1.0] * len(cs), h, direction=direction, clock=cs)
    assert rows_of(t) == expected


@pytest.mark.parametrize("limits,cs,target_rows,expected", [
    ([1, 2], [0, 2, 4, 6], [0, 1, 2, 3], [1, 2, 3, 3]),        # below the horizon: one valid time forward
    ([0.5, 1.5], [0, 2, 4, 6], [0, 1, 2, 3], [1, 2, 3, 3]),    # mean 1 moves forward too
    ([0, 2], [0, 1, 2, 3], [0, 2, 2, 3], [1, 2, 3, 3]),        # lower limit 0: only zero moves
    ([0.2, 0.5], [0, 1, 2, 3], [3, 3, 3, 3], [2, 3, 3, 3]),    # above the upper limit: one back
    ([1, 2], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]),        # a single valid time stays
    ([1, 2], [0, 0, 0, 0], [3, 3, 3, 3], [0, 0, 0, 0]),        # ... and a target that is not one takes it
])
def test_horizon_limit_of_the_nearest_direction(limits, cs, target_rows, expected):
    p, c, _ = init([1.0] * len(cs), 2, direction="nearest", limits=limits, clock=cs)
    t = c.adjust_target_time_by_limit_horizon(p, 2, target_table(p, target_rows))
    assert rows_of(t) == expected


def test_horizon_limit_leaves_other_directions_alone():
    p, c, t = init([1.0] * 4, 2, direction="forward", limits=[5, 9])
    assert c.adjust_target_time_by_limit_horizon(p, 2, t) is t


def test_horizon_limit_moves_targets_that_are_not_valid_times():
    # mended: barrier targets under "nearest" can be rows repeating an earlier log price
    p, c, _ = init(np.exp(np.array([0, 5, 0, 5, 0, 20]) / 10000), 10, rule="barrier", direction="nearest")
    t = c.adjust_target_time_by_limit_horizon(p, 10, target_table(p, [2, 3, 4, 4, 4, 5]))
    # valid times are rows 0, 1 and 5; a covered horizon below 10 moves to the next valid time after the target
    assert rows_of(t) == [5, 5, 5, 5, 5, 5]


def test_missing_value_pull_back():
    prices = [1.0, 2, 3, NAN, NAN, 6, 7, NAN, 9, 10]
    p = prepared(prices, rule="range")
    ts = times(10)
    assert p.missing_value_segments["A"] == [(ts[3], ts[4]), (ts[7], ts[7])]
    c = calculator()
    t = target_table(p, [4, 5, 9, 9, 9, 9, 9, 8, 9, 9])
    out = c.adjust_target_time_by_missing_value(p, t)
    assert out is t
    # the clock stands still from row 2 to 4, so row 3's current valid time is row 2
    # rows 3 to 6 lie before the second run (7, 7) and their targets after it: row 6 is its current valid time
    assert rows_of(t) == [4, 2, 2, 6, 6, 6, 6, 8, 9, 9]
    pt = prepared(prices, rule="time")
    t = target_table(pt, [9] * 10)
    assert rows_of(c.adjust_target_time_by_missing_value(pt, t)) == [9] * 10


@pytest.mark.parametrize("threads", ["1", "4"])
def test_first_failing_symbol_decides_the_error_for_any_thread_count(threads, monkeypatch):
    """Symbols run side by side on several threads; the error is still the one of the first failing symbol,
    and the symbols before it are changed as they would be one after the other."""
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    prices = {s: [1.0, 2, 3, NAN, NAN, 6, 7, 8, 9, 10] for s in "ABCD"}
    p = prepared(prices, rule="range")
    ts = times(10)
    c = calculator()
    # target times that are no row times, in the second and the fourth symbol
    target = target_table(p, {s: [9] * 10 for s in "ABCD"})
    target.iloc[3, 1], target.iloc[0, 3] = ts[3] + 1, ts[0] + 2
    with pytest.raises(KeyError, match=str(ts[3] + 1)):
        c.calculate_is_valid(p, 1, target)
    # missing-price runs whose start is no row time, in the second and the fourth symbol
    p.missing_value_segments = {"A": [(ts[3], ts[4])], "B": [(ts[3] + 5, ts[4])], "C": [(ts[3], ts[4])],
                                "D": [(ts[1] + 7, ts[4])]}
    target = target_table(p, {s: [9] * 10 for s in "ABCD"})
    with pytest.raises(KeyError, match=str(ts[3] + 5)):
        c.adjust_target_time_by_missing_value(p, target)
    assert rows_of(target, "A") == [2, 2, 2] + [9] * 7
    assert [rows_of(target, s) for s in "BCD"] == [[9] * 10] * 3


def validity(cs, target_rows, h, limits, dedup="", end=None, prices=None):
    n = len(cs)
    p, _, _ = init(prices or [1.0] * n, 0, clock=cs, end=end)
    c = calculator(horizon_limits=limits, deduplication_method=dedup)
    v, i = c.calculate_is_valid(p, h, target_table(p, target_rows))
    return list(v["A"]), list(i["A"])


@pytest.mark.parametrize("cs,targets,h,limits,dedup,end,valid,issue", [
    ([0, 1, 2, 3, 4], [1, 2, 3, 4, 4], 1, [1, 2], "", None, [1, 1, 1, 1, 0], [0, 0, 0, 0, 1]),
    ([0, 1, 2, 3, 4], [2, 3, 4, 4, 4], 1, [1, 2], "", None, [1, 1, 1, 1, 0], [0, 0, 0, 0, 1]),
    ([0, 1, 2, 3, 4], [0, 3, 4, 4, 4], 1, [0, 2], "", None, [0, 1, 1, 1, 0], [0, 0, 0, 0, 1]),
    ([0, 1, 2, 3, 4], [1, 2, 3, 4, 4], 1, [1, 2], "", 2, [1, 1, 1, 0, 0], [0, 0, 0, 0, 0]),
    ([0, 1, 2, 3, 4], [3, 3, 3, 4, 4], 1, [1, 3], "first", None, [1, 0, 0, 1, 0], [0, 0, 0, 0, 1]),
    ([0, 1, 2, 3, 4], [3, 3, 3, 4, 4], 1, [1, 3], "last", None, [0, 0, 1, 1, 0], [0, 0, 0, 0, 1]),
    ([0, 1, 2, 3, 4], [3, 3, 3, 4, 4], 1, [2, 3], "first", None, [1, 0, 0, 0, 0], [0, 0, 0, 0, 1]),
    ([0, 1, 2, 3, 4], [4, 4, 4, 4, 4], 2, [1, 3], "", None, [1, 1, 1, 0, 0], [0, 0, 0, 1, 1]),
])
def test_validity_and_issues(cs, targets, h, limits, dedup, end, valid, issue):
    assert validity(cs, targets, h, limits, dedup, end) == ([bool(x) for x in valid], [bool(x) for x in issue])


def test_validity_of_a_symbol_without_prices_under_the_barrier_rule():
    p = prepared({"A": [1.0] * 3, "B": [NAN] * 3}, rule="barrier")
    c = calculator()
    c.update_horizon_limits(p)
    v, i = c.calculate_is_valid(p, 10, target_table(p, {"A": [2, 2, 2], "B": [2, 2, 2]}))
    assert not v["B"].any() and not i["B"].any()


def test_unknown_deduplication_rule_fails():
    with pytest.raises(ValueError, match="^only support first and last for deduplication_method, got 'middle'$"):
        validity([0, 1, 2], [1, 2, 2], 1, [1, 2], dedup="middle")


def durations(rule, h, method, vlimits=None, qlimits=(0, 1), shared=False, target_rows=None, n=12, valid=None):
    p = prepared([1.0] * n, rule=rule)
    c = calculator(duration_handling_method=method, duration_vlimits=vlimits, duration_qlimits=qlimits,
                   is_duration_qlimits_shared=shared)
    t = target_table(p, target_rows)
    v = pd.DataFrame({"A": valid if valid is not None else [True] * n}, index=t.index).rename_axis(columns="symbol")
    return p, c.adjust_target_time_by_limit_duration(p, h, t, v), t, v


@pytest.mark.parametrize("rule,h,factors,lower,upper", [
    ("time", 60, [0.25, 1.3], 20, 70),      # ceil(15 / 10) * 10, floor(78 / 10) * 10
    ("barrier", 20, [1, 3], 400, 1200),     # base 20 ** 2
])
def test_value_limits_of_durations(rule, h, factors, lower, upper):
    n = 200
    targets = [min(i + k, n - 1) for i, k in zip(range(n), [0, 1, 5, 7, 8, 30, 121, 150] * 25)]
    p, (t, v), given, _ = durations(rule, h, "clip", factors, target_rows=targets, n=n)
    dur = (t["A"].to_numpy() - t.index.to_numpy()) / 1e9
    given_dur = (given["A"].to_numpy() - given.index.to_numpy()) / 1e9
    capped = t["A"].to_numpy() == t.index[-1]
    assert ((dur >= lower) | capped).all() and (dur <= upper).all()
    inside = (given_dur >= lower) & (given_dur <= upper)
    assert (dur[inside] == given_dur[inside]).all() and (dur[given_dur > upper] == upper).all()


def test_quantile_limits_drop_and_clip():
    # valid durations 10, 20, 30, 40 at levels 0.5 and 0.5: lower 20 ("lower"), upper 30 ("higher")
    valid = [True] * 4 + [False] * 8
    targets = [1, 3, 5, 7] + [11] * 8
    _, (t, v), given, _ = durations("range", 1, "drop", None, (0.5, 0.5), False, targets, valid=valid)
    assert t is given and list(v["A"]) == [False, True, True, False] + [False] * 8
    _, (t, v), _, v0 = durations("range", 1, "clip", None, (0.5, 0.5), True, targets, valid=valid)
    assert v is v0
    assert rows_of(t)[:6] == [2, 3, 5, 6, 7, 8]


def test_clip_without_any_valid_duration_keeps_targets_and_empty_method_returns_both():
    _, (t, v), given, v0 = durations("range", 1, "clip", None, (0.2, 0.8), False, [3] * 12, valid=[False] * 12)
    assert (t["A"] == given["A"].clip(upper=given.index[-1])).all()
    _, (t, v), given, v0 = durations("range", 1, "", None, None, False, [3] * 12)
    assert t is given and v is v0


def test_duration_limits_with_lower_above_upper():
    # factors 1 and 1.05 with 55 seconds under the time rule give 60 and 50 seconds
    with pytest.raises(ValueError, match="^only support duration limits with lower at most upper$"):
        durations("time", 55, "clip", [1, 1.05], target_rows=list(range(12)))
    _, (t, v), _, _ = durations("time", 55, "drop", [1, 1.05], target_rows=[min(i + 5, 11) for i in range(12)])
    assert not v["A"].any()
    with pytest.raises(ValueError, match="^only support clip and drop$"):
        durations("time", 55, "trim", [1, 1.05], target_rows=list(range(12)))


@pytest.mark.parametrize("side,x,expected", [
    ("valid", [1.0, -0.4, 2.5, NAN], [1.0, -0.4, 1.0, NAN]),
    ("invalid", [1.0, -0.4, 2.5, NAN], [1.0, 0.0, 2.5, NAN]),
    ("both", [1.0, -0.4, -2.5, NAN], [1.0, 0.0, -1.0, NAN]),
    ("", [1.0, -0.4, 2.5, NAN], [1.0, -0.4, 2.5, NAN]),
])
def test_compressors(side, x, expected):
    # candidate_significance 100 with horizon 1 and merge step 1: min_ret = 100 / 10000 * 100 = 1
    p = prepared([1.0] * 4)
    c = calculator(target_time_selection_method="first", candidate_significance=10000, candidate_compression_side=side)
    _, comp = c.select_target_time_on_path(p, 1, target_table(p, [3, 3, 3, 3]))
    df = pd.DataFrame({"A": x})
    out = comp(df)
    np.testing.assert_array_equal(out["A"].to_numpy(), expected)
    if not side:
        assert out is df


def select(bp, targets, method, significance=1.0, h=1):
    p = prepared([1.0] * len(bp))
    p.log_price = pd.DataFrame({"A": np.array(bp, float) / 10000}, index=p.log_price.index).rename_axis(
        columns="symbol")
    c = calculator(target_time_selection_method=method, candidate_significance=significance)
    t = target_table(p, targets)
    out, _ = c.select_target_time_on_path(p, h, t)
    return rows_of(out)


@pytest.mark.parametrize("bp,targets,method,significance,expected", [
    ([0, 3, -1, 5, 0], [4, 4, 4, 4, 4], "hitting", 2, [1, 2, 3, 4, 4]),
    ([0, 1, 2, 3, 4], [2, 3, 4, 4, 4], "hitting", 2, [2, 3, 4, 4, 4]),   # a hit at the target counts
    ([0, 1, 2, 3, 4], [4, 4, 4, 4, 4], "hitting", 0, [0, 1, 2, 3, 4]),
    ([0, 3, -4, 1, 0], [4, 4, 4, 4, 4], "first", 2, [1, 2, 3, 4, 4]),
    ([0, 3, -4, 1, 0], [4, 4, 4, 4, 4], "last", 2, [2, 2, 3, 4, 4]),
    ([0, 3, -4, 1, 0], [4, 4, 4, 4, 4], "dominant", 2, [2, 2, 3, 4, 4]),
    ([0, 3, -3, 1, 0], [4, 4, 4, 4, 4], "dominant", 2, [4, 2, 3, 4, 4]),  # equal sizes: the endpoint
    ([0, 3, -4, 1, 0], [4, 4, 4, 4, 4], "endpoint", 2, [4, 2, 3, 4, 4]),  # no endpoint move: the endpoint
    ([0, 3, -4, 1, 2], [4, 4, 4, 4, 4], "endpoint", 2, [1, 2, 4, 4, 4]),
    ([0, 1, 0, 1, 0], [4, 4, 4, 4, 4], "first", 2, [4, 4, 4, 4, 4]),      # neither extreme moves enough
    ([0, 1, 0, 1, 0], [4, 4, 4, 4, 4], "last", 0, [1, 2, 3, 4, 4]),       # min_ret 0: strictly above or below
])
def test_selection_on_the_path(bp, targets, method, significance, expected):
    assert select(bp, targets, method, significance) == expected


def test_selection_errors():
    p = prepared([1.0] * 4)
    t = target_table(p, [3, 3, 3, 3])
    off = calculator(target_time_selection_method="", candidate_compression_side="sideways")
    out, comp = off.select_target_time_on_path(p, 1, t)
    assert out is t
    with pytest.raises(ValueError, match="^only support valid, invalid and both$"):
        calculator(target_time_selection_method="middle", candidate_compression_side="x").select_target_time_on_path(
            p, 1, t)
    with pytest.raises(ValueError, match="^only support hitting, first, last, dominant and endpoint$"):
        calculator(target_time_selection_method="middle").select_target_time_on_path(p, 1, t)
