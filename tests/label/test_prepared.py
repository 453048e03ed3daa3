"""The prepared price path: bar grid, fills, validity, clocks, missing-price runs and funding."""
import numpy as np
import pandas as pd
import pytest

from tests.label import oracle
from tests.label.helpers import STEP, prepared, table, times

NAN = np.nan


@pytest.mark.parametrize("rule,inner,given,effective", [
    ("range", False, 6, 6), ("duration", False, 6, 6), ("time", False, 30, 1), ("barrier", False, 30, 1),
    ("range", True, 7, 1), ("duration", True, 7, 1)])
def test_effective_merge_step(rule, inner, given, effective):
    p = prepared([1.0] * 12, rule=rule, merge_step=given, inner=inner, prepare=False)
    p.update_merge_step()
    assert p.merge_step == effective


@pytest.mark.parametrize("rule,step,message", [
    ("range", 7, "only support merged interval length dividing 86400"),
    ("ranges", 1, "only support time, barrier, range and duration")])
def test_merge_step_and_rule_errors(rule, step, message):
    p = prepared([1.0] * 12, rule=rule, merge_step=step, prepare=False)
    with pytest.raises(ValueError, match=message):
        p.prepare_all()


def test_bars_of_six_rows_close_on_whole_minutes_and_fill_within_the_bar():
    prices = [1, 2, NAN, 4, 5, 6, NAN, 8, 9, 10, 11, 12]
    p = prepared(prices, merge_step=6)
    ts = times(12)
    assert (p.boundary_idx == (ts % (60 * 10**9) == 0)).all() and p.boundary_idx.sum() == 2
    assert list(p.interval_num) == [p.interval_num[0]] * 6 + [p.interval_num[0] + 1] * 6
    # row 2 takes row 1's price from its own bar; row 6 opens a bar and stays missing
    assert list(p.is_valid["A"]) == [True] * 6 + [False] + [True] * 5
    assert p.log_price["A"].iloc[2] == np.log(2) and p.log_price["A"].iloc[6] == np.log(4 * 5 * 6 / 20)
    assert p.log_price.notna().all().all()


def test_runs_of_missing_closing_prices():
    prices = [1.0, 2, 3, NAN, NAN, NAN, 7, 8, NAN]
    p = prepared(prices)
    ts = times(9)
    assert p.missing_value_segments == {"A": [(ts[3], ts[5]), (ts[8], ts[8])]}
    assert prepared(prices, rule="time").missing_value_segments == {"A": []}
    # a run that starts before the day is dropped, even when it reaches into it
    assert prepared([NAN, NAN, 3, 4, NAN, 6], start=1).missing_value_segments == {"A": [(times(6)[4], times(6)[4])]}


def test_a_symbol_without_prices():
    p = prepared({"A": [1.0, 2, 3, 4, 5, 6], "B": [NAN] * 6}, merge_step=2)
    assert not p.is_valid["B"].any() and p.log_price["B"].isna().all()
    assert (p.horizon_cs["B"] == 0).all()
    assert p.missing_value_segments["B"] == [(times(6)[1], times(6)[5])]


def test_range_clock_stands_still_over_invalid_rows_and_agrees_with_the_weighted_clock():
    rng = np.random.default_rng(4)
    prices = np.exp(np.cumsum(rng.normal(0, 1e-3, 60)))
    prices[[7, 8, 25, 33]] = NAN
    cs = prepared(prices, merge_step=1).horizon_cs["A"].to_numpy()
    assert cs[7] == cs[6] and cs[8] == cs[6] and cs[25] == cs[24] and cs[9] > cs[8]
    plain = prepared(prices, merge_step=3)
    weighted = prepared(prices, merge_step=3, weighted=True)
    cs = plain.horizon_cs["A"].to_numpy()
    invalid = ~plain.is_valid["A"].to_numpy()
    assert invalid.any() and (cs[1:][invalid[1:]] == cs[:-1][invalid[1:]]).all()
    closing = plain.boundary_idx & plain.is_valid["A"].to_numpy()
    np.testing.assert_allclose(weighted.horizon_cs["A"].to_numpy()[closing], cs[closing], rtol=1e-12)
    # within a bar the weighted clock moves with the rows' own moves
    assert (np.diff(weighted.horizon_cs["A"].to_numpy()) >= 0).all()


@pytest.mark.parametrize("rule", ["time", "barrier", "range", "duration"])
@pytest.mark.parametrize("weighted", [False, True])
def test_prepared_tables_equal_the_transcription(generated_day, rule, weighted):
    fm = generated_day
    start, end = int(fm["price"].index[2160]), int(fm["price"].index[2160 + 8639])
    args = (rule, False, 6, weighted, start, end, fm["price"], fm["move"], fm["funding_rate"], fm["funding_time"])
    from velmora._ext import label

    p = label.ReturnPreparedData(*args)
    p.prepare_all()
    e = oracle.prepare(*args)
    assert p.merge_step == e.merge_step and p.missing_value_segments == e.missing_value_segments
    for name in ("is_valid", "log_price", "horizon_cs", "funding"):
        pd.testing.assert_frame_equal(getattr(p, name), getattr(e, name), check_exact=True, check_names=False)
    assert (p.boundary_idx == e.boundary_idx).all() and (p.interval_num == e.interval_num).all()


def test_funding_steps_on_funding_instants_only():
    p = prepared([1.0] * 6, rate=[0.01, 0.02, 0.03, 0.04, 0.05, 0.06], funding_time=[2, 1, 0, 3, 0, NAN])
    f = p.funding["A"].to_numpy()
    assert list(f[:2]) == [0, 0]
    assert f[2] == np.log(1 + 0.03) and f[3] == f[2] and f[4] == f[2] + np.log(1 + 0.05) and f[5] == f[4]


def test_inner_move_clock_holds_over_missing_moves():
    # mended: a missing move used to leave the clock missing and fail the as-of search for the day
    p = prepared([1.0] * 6, inner=True, move=[NAN, 1e-4, NAN, 3e-4, NAN, 5e-4])
    np.testing.assert_array_equal(p.horizon_cs["A"], 10000 * np.array([0, 1e-4, 1e-4, 3e-4, 3e-4, 5e-4]))


def test_slicing_keeps_the_look_ahead_rows_and_cuts_once():
    p = prepared([1.0, 2, 3, 4, 5, 6], start=2, end=3)
    assert list(p.log_price.index) == list(times(6)[2:])
    p.slice_from_start_time()
    assert len(p.horizon_cs) == 4 and p.horizon_cs.index[0] == times(6)[2] and STEP
