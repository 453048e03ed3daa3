"""Settings of the dates, the model run, the scalers and the weights, given in a wrong form, refused where they
are read with a message naming the key and the value: before any process starts (the build) or before anything
trains (the model run); and the forms the settings allow, which train as the plain ones."""
import functools
import warnings

import numpy as np
import pandas as pd
import pytest

from tests.model.run_table import DATES, SPLIT, make_params, make_table
from tests.parallel import tasks
from velmora._ext import model, parallel, scaler, tools, weight

LINEAR = {"recency_method": "linear", "recency_limit": 3}
NEWEST_FIRST = DATES[::-1]
SWAPPED = DATES[:2] + [DATES[3], DATES[2]] + DATES[4:]  # 20240104 before 20240103
SAMPLER = {"recency_method": "", "recency_limit": 2, "is_move_shared": False, "trigger_mode": "any",
           "min_time": 60, "min_move": 30}
CLIP = {"name": "clip", "vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False, "inner_scale": 1.0,
        "outer_scale": 1.0}
WEIGHTS = make_params()["weight_sub_params"]


def params_with(change):
    """The run's parameters with `change`: a top-level value, or the keys of a sub-mapping given as a mapping."""
    params = make_params(num_boost_round=5)
    for key, value in change.items():
        params[key] = {**params[key], **value} if isinstance(value, dict) else value
    return params


def run_model(change):
    df = make_table(rows_per_day=8)
    model.run_model("/x", "m", False, df, params_with(change))
    return df


def build(change):
    """The build with the sampler settings of `change`: every refusal here comes before any process starts."""
    parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, {}, {}, {},
                                      {**SAMPLER, **change}, 1)


ENTRIES = {
    "run_model": run_model,
    "build": build,
    "date weights": lambda change: tools.calculate_date_weight(change["recency_method"], 2),
    "setup_scaler": lambda change: scaler.setup_scaler({**CLIP, **change}),
    "setup_weight": lambda change: weight.setup_weight({**WEIGHTS, **change}),
}

ORDER = ("only support DATES in increasing order with recency weights, got {} before {} (at positions {} and {}): "
         "the weights rise from the first date of DATES to the last")
FORM = "only support DATES of date texts 'YYYYMMDD' such as '20240302', got {} at position {}"
SPLIT_FORM = ("only support a sample_split_date that is a date text such as '2024-01-04' or '2024-01-04 12:00', "
              "got {}")
REVERSED = "only support {} with the lower limit at most the upper one, got {}"


@pytest.mark.parametrize("entry, dates, change, error, message, note", [
    # DATES: date texts "YYYYMMDD", read by the build and by the model run's weights
    ("build", [20240302], {}, TypeError, FORM.format("20240302", 0), None),
    ("build", ["20240302", "2024-03-03"], {}, ValueError, FORM.format("'2024-03-03'", 1), None),
    ("build", 20240302, {}, TypeError, "only support a list of date texts for DATES, got 20240302", None),
    ("run_model", ["2024-01-01"] + DATES[1:], {}, ValueError, FORM.format("'2024-01-01'", 0), None),
    ("run_model", DATES[:4] + [20240105], {}, TypeError, FORM.format("20240105", 4), None),
    ("run_model", DATES[:1] + ["20240230"], {}, ValueError, FORM.format("'20240230'", 1), None),
    # DATES out of order where recency weights are set
    ("build", NEWEST_FIRST, {"recency_method": "linear"}, ValueError,
     ORDER.format("'20240105'", "'20240104'", 0, 1), None),
    ("run_model", SWAPPED, {"weight_sub_params": LINEAR}, ValueError,
     ORDER.format("'20240104'", "'20240103'", 2, 3), None),
    ("date weights", NEWEST_FIRST, {"recency_method": "exponential"}, ValueError,
     ORDER.format("'20240105'", "'20240104'", 0, 1), None),
    # the model run's settings, read before anything trains
    ("run_model", DATES, {"sample_split_date": 20240104}, TypeError, SPLIT_FORM.format(20240104), None),
    ("run_model", DATES, {"sample_split_date": None}, TypeError, SPLIT_FORM.format(None), None),
    ("run_model", DATES, {"sample_split_date": ""}, ValueError, SPLIT_FORM.format("''"), None),
    ("run_model", DATES, {"num_iterations": 0}, TypeError,
     "only support a list of iteration counts for num_iterations, got 0", None),
    ("run_model", DATES, {"num_iterations": "05"}, TypeError,
     "only support a list of iteration counts for num_iterations, got '05'", None),
    ("run_model", DATES, {"num_iterations": [0, 5.0]}, TypeError,
     "only support an integer for each of num_iterations, got 5.0", None),
    ("run_model", DATES, {"num_boost_round": "20"}, TypeError,
     "only support an integer for num_boost_round, got '20'", None),
    ("run_model", DATES, {"num_boost_round": 20.0}, TypeError,
     "only support an integer for num_boost_round, got 20.0", None),
    ("run_model", DATES, {"log_evaluation_period": "10"}, TypeError,
     "only support a number for log_evaluation_period, got '10'", None),
    ("run_model", DATES, {"signal_idxs": 1}, TypeError,
     "only support a list of signal indexes for signal_idxs, got 1", None),
    ("run_model", DATES, {"stats_percentiles": "0.5"}, TypeError,
     "only support a list of percentiles for stats_percentiles, got '0.5'", None),
    # reversed limit pairs of scalers and weights
    ("run_model", DATES, {"X_scaler_sub_params": {"qlimits": [0.99, 0.01]}}, ValueError,
     REVERSED.format("qlimits", "[0.99, 0.01]"), "in model_params_dict['X_scaler_sub_params']"),
    ("run_model", DATES, {"y_scaler_sub_params": {"name": "tanh", "vlimits": (5, -5)}}, ValueError,
     REVERSED.format("vlimits", "(5, -5)"), "in model_params_dict['y_scaler_sub_params']"),
    ("run_model", DATES, {"weight_sub_params": {"max_min_ratio": 3, "vlimits": [2, 1]}}, ValueError,
     REVERSED.format("vlimits", "[2, 1]"), "in model_params_dict['weight_sub_params']"),
    ("setup_scaler", DATES, {"qlimits": (0.9, np.float64(0.1))}, ValueError,
     REVERSED.format("qlimits", repr((0.9, np.float64(0.1)))), "in scaler_sub_params"),
    ("setup_weight", DATES, {"max_min_ratio": np.int64(2), "qlimits": [0.95, 0.05]}, ValueError,
     REVERSED.format("qlimits", "[0.95, 0.05]"), "in weight_sub_params"),
], ids=["build: a date as a number", "build: a date with dashes", "build: DATES a number",
        "model: a date with dashes", "model: a date as a number", "model: a day the calendar lacks",
        "build: newest first, sampler recency", "model: a swapped pair, weights' recency",
        "date weights: newest first",
        "split date a number", "split date None", "split date empty", "num_iterations a number",
        "num_iterations a text", "num_iterations a fraction", "num_boost_round a text", "num_boost_round a float",
        "log_evaluation_period a text", "signal_idxs a number", "stats_percentiles a text",
        "feature scaler: reversed quantiles", "label scaler: reversed values", "weights: reversed values",
        "scaler: reversed quantile tuple", "weights: reversed quantiles"])
def test_settings_refused_where_they_are_read(capsys, entry, dates, change, error, message, note):
    tools.set_constants({"DATES": dates})
    with pytest.raises(error) as info:
        ENTRIES[entry](change)
    assert type(info.value) is error and str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [note]
    assert capsys.readouterr().out == ""  # nothing trained, no day started


def predictions(change, dates=DATES):
    tools.set_constants({"DATES": dates})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = run_model(change)
    return df.filter(like="y_pred"), [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("change, plain, dates", [
    ({"num_iterations": (np.int64(0), np.int64(5)), "num_boost_round": np.int64(5), "log_evaluation_period": 2.5},
     {"num_iterations": [0, 5], "num_boost_round": 5, "log_evaluation_period": 2}, DATES),
    ({"signal_idxs": (0,), "stats_percentiles": []}, {"signal_idxs": [0], "stats_percentiles": []}, DATES),
    ({"sample_split_date": pd.Timestamp(SPLIT)}, {}, DATES),
    ({"sample_split_date": np.datetime64(SPLIT)}, {}, DATES),
    ({}, {}, [np.str_(d) for d in DATES]),
    ({}, {}, NEWEST_FIRST),  # without recency weights the order changes nothing
    ({}, {}, tuple(DATES)),
    ({"weight_sub_params": {"max_min_ratio": 1, "vlimits": [2, 1]}}, {}, DATES),  # the magnitude weight off
    ({"X_scaler_sub_params": {"vlimits": [-2, 2], "qlimits": [0.99, 0.01]}},
     {"X_scaler_sub_params": {"vlimits": [-2, 2]}}, DATES),  # the fixed limits win
    ({"y_scaler_sub_params": {"name": None, "qlimits": [0.99, 0.01]}}, {"y_scaler_sub_params": {"name": None}},
     DATES),  # no scaler
], ids=["numpy integers, a tuple, a fractional log period", "a tuple of signals, no percentiles",
        "split date a Timestamp", "split date a datetime64", "numpy date texts", "DATES newest first",
        "DATES a tuple", "reversed pair of the weights unused", "reversed quantiles beside fixed limits",
        "reversed quantiles of no scaler"])
def test_allowed_forms_train_as_the_plain_ones(change, plain, dates):
    got, got_warnings = predictions(change, dates)
    expected, expected_warnings = predictions(plain)
    assert got.shape[1] > 0
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert got_warnings == expected_warnings


def test_equal_limits_and_increasing_dates_with_recency_are_taken():
    """A pair with equal ends is not reversed; increasing dates with recency weights, from either side, train."""
    tools.set_constants({"DATES": DATES})
    assert len(scaler.setup_scaler({**CLIP, "qlimits": [0.5, 0.5]})) == 2
    weight.setup_weight({**WEIGHTS, "max_min_ratio": 3, "vlimits": [1, 1]})
    assert run_model({"weight_sub_params": LINEAR}).filter(like="y_pred").shape[1] > 0
    w = tools.calculate_date_weight("linear", 3)
    assert list(w.index) == DATES and w.iloc[-1] / w.iloc[0] == pytest.approx(3)


def test_a_build_newest_first_without_recency_weights_runs():
    """Only the sampler's recency weights read the order of DATES: without them the build runs its days."""
    dates = ["20240103", "20240102"]
    tools.set_constants({"DATES": dates})
    full, _, _, _, task_runs = parallel.prepare_full_features_df(
        functools.partial(tasks.set_dates, dates), tasks.fake_day, {}, {}, {}, SAMPLER, 1)
    assert list(task_runs)[1:] == dates and len(full) == 4
