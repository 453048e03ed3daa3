"""Settings in the forms a user writes them, each run in a fresh interpreter beside the plain form it stands for:
a numpy array (or a pandas Series or Index) is read as the list it holds, by position (the limit pairs of the
scalers, the weights and the label durations, the horizon and sub-horizon limits, the signal indexes, the feeds, a
2-D array of argument lists), a numpy text as the text it is, and the two forms give the same files and
predictions; one feed given as its mapping where the list of feeds is expected is refused naming feeds before any
day starts, a float merge step naming merge_step before any day starts, and a reversed pair or a pair of pairs
given as an array, or a single signal index (0 too), naming the key before anything trains."""
import contextlib
import functools
import io
import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from tests.limits import HANG
from tests.model.run_table import DATES, SPLIT, make_params, make_table
from tests.tools.test_build_settings import DATE, SWAP, params as build_params
from tests.tools.test_build_settings import tree  # noqa: F401  the build's data folder (a fixture)
from velmora._ext import model, parallel, tools

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV = {**os.environ, "PYTHONHASHSEED": "0", "MPLBACKEND": "Agg"}

TRADE = {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}
SPOT = {"exchange": "Binance", "market": "Spot", "is_trade": False}
RANGE = {"return_type": "range", "pred_horizons": [60], "horizon_limits": [1, 3]}  # labels the limits change
NLL = {"loss_sub_params": {"name": "normal_nll"}}  # two signals
WEIGHTED = {"max_min_ratio": 3, "is_qlimits_shared": False}


def clipped(**limits):
    return {"return": {**RANGE, "duration_handling_method": "clip", **limits}}


def plan(arg_lists):
    return {"feature": {"features": {"rsi": arg_lists([[1, 14, SWAP]]), "volatility": arg_lists([[6, 600, SWAP]])}}}


def as_array(arg_lists):
    return np.array(arg_lists, dtype=object)


def averaged(multi_limits):
    """Three sub-horizons weighted by their durations: labels that the order of the limits changes."""
    return {"return": {**RANGE, "n_multi": 3, "multi_limits": multi_limits, "half_life": 30}}


def merge_step(step):
    return {"feature": {"features": {"volatility": [[step, 3600, SWAP]]}}}


def refused_step(step):
    return ("TypeError", f"only support integer merge_step, got {step!r}",
            [f"merge_step is {step!r} in the argument list [{step!r}, 3600, 'Binance_LinearSwap'] of 'volatility'"])


def one_signal(index):
    return ("model", {**NLL, "signal_idxs": index}, {**NLL, "signal_idxs": [0]},
            ("TypeError", f"only support a list of signal indexes for signal_idxs, got {index!r}", None))


# case: (entry, the setting as written, the plain form it stands for, the refusal of the written form)
CASES = {
    "one feed as its mapping": (
        "build", {"data": {"feeds": TRADE}}, {"data": {"feeds": [TRADE]}},
        ("TypeError", "only support a list of feeds (mappings with exchange, market and is_trade) for feeds, got "
         + repr(TRADE), None)),
    "duration value limits as an array": (
        "build", clipped(duration_vlimits=np.array([0.6, 2.5])), clipped(duration_vlimits=[0.6, 2.5]), None),
    "duration quantile limits as an array": (
        "build", clipped(duration_qlimits=np.array([0.2, 0.8])), clipped(duration_qlimits=[0.2, 0.8]), None),
    "a 2-D array of argument lists": ("build", plan(as_array), plan(list), None),
    "feature scaler quantiles as an array": (
        "model", {"X_scaler_sub_params": {"qlimits": np.array([0.01, 0.99])}},
        {"X_scaler_sub_params": {"qlimits": [0.01, 0.99]}}, None),
    "label tanh scaler values as an array": (
        "model", {"y_scaler_sub_params": {"name": "tanh", "vlimits": np.array([-2, 2])}},
        {"y_scaler_sub_params": {"name": "tanh", "vlimits": [-2, 2]}}, None),
    "weight values as an array": (
        "model", {"weight_sub_params": {"max_min_ratio": 3, "vlimits": np.array([0.1, 2.0]), "is_clipped": True}},
        {"weight_sub_params": {"max_min_ratio": 3, "vlimits": [0.1, 2.0], "is_clipped": True}}, None),
    "weight quantiles per symbol as an array": (
        "model", {"weight_sub_params": {"max_min_ratio": 3, "qlimits": np.array([0.1, 0.9]),
                                        "is_qlimits_shared": False}},
        {"weight_sub_params": {"max_min_ratio": 3, "qlimits": [0.1, 0.9], "is_qlimits_shared": False}}, None),
    "weight values as a pandas Series": (
        "model", {"weight_sub_params": {"max_min_ratio": 3, "vlimits": pd.Series([0.1, 2.0]), "is_clipped": True}},
        {"weight_sub_params": {"max_min_ratio": 3, "vlimits": [0.1, 2.0], "is_clipped": True}}, None),
    "feature scaler quantiles as a pandas Index": (
        "model", {"X_scaler_sub_params": {"qlimits": pd.Index([0.01, 0.99])}},
        {"X_scaler_sub_params": {"qlimits": [0.01, 0.99]}}, None),
    "signal 0 as an array": ("model", {**NLL, "signal_idxs": np.array([0])}, {**NLL, "signal_idxs": [0]}, None),
    "both signals as an array": (
        "model", {**NLL, "signal_idxs": np.array([1, 0])}, {**NLL, "signal_idxs": [1, 0]}, None),
    "split date as a numpy text": (
        "model", {"sample_split_date": np.array([SPLIT])[0]}, {"sample_split_date": SPLIT}, None),
    "feeds as a pandas Series": (
        "build", {"data": {"feeds": pd.Series([TRADE, SPOT])}}, {"data": {"feeds": [TRADE, SPOT]}}, None),
    "horizon limits as a Series with another index": (
        "build", {"return": {**RANGE, "horizon_limits": pd.Series([1, 3], index=[1, 0])}}, {"return": RANGE}, None),
    "sub-horizon limits as a Series with another index": (
        "build", averaged(pd.Series([1, 2], index=[1, 0])), averaged([1, 2]), None),
    "a whole-float merge step": ("build", merge_step(6.0), merge_step(6), refused_step(6.0)),
    "a numpy float merge step": ("build", merge_step(np.float64(6)), merge_step(6), refused_step(np.float64(6))),
    "feature scaler quantiles as a 2-D array": (
        "model", {"X_scaler_sub_params": {"qlimits": np.array([[0.01, 0.99]])}},
        {"X_scaler_sub_params": {"qlimits": [0.01, 0.99]}},
        ("TypeError", "only support a list of two limits for qlimits, got array([[0.01, 0.99]])",
         ["in model_params_dict['X_scaler_sub_params']"])),
    "weight quantiles as a 2-D array": (
        "model", {"weight_sub_params": {**WEIGHTED, "qlimits": np.array([[0.1, 0.9]])}},
        {"weight_sub_params": {**WEIGHTED, "qlimits": [0.1, 0.9]}},
        ("TypeError", "only support a list of two limits for qlimits, got array([[0.1, 0.9]])",
         ["in model_params_dict['weight_sub_params']"])),
    "duration quantile limits as a 2-D array": (
        "build", clipped(duration_qlimits=np.array([[0.2, 0.8]])), clipped(duration_qlimits=[0.2, 0.8]),
        ("TypeError", "only support a list of two limits for duration_qlimits, got array([[0.2, 0.8]])", None)),
    "signal 0 as a number": one_signal(0),
    "signal 0 as a numpy number": one_signal(np.int64(0)),
    "signal 0 as an array of no dimension": one_signal(np.array(0)),
    "reversed quantiles as an array": (
        "model", {"X_scaler_sub_params": {"qlimits": np.array([0.99, 0.01])}}, None,
        ("ValueError", "only support qlimits with the lower limit at most the upper one, got array([0.99, 0.01])",
         ["in model_params_dict['X_scaler_sub_params']"])),
}

DAYS = []


def recording_day(*args):
    """The day task, recording that it ran (the build runs its days in this process: n_jobs 1)."""
    DAYS.append(args[0])
    return parallel.prepare_daily_full_features_df(*args)


def run_build(change, tree, out):
    mappings = build_params(tree)
    for kind, values in change.items():
        mappings[kind].update(values)
    tools.set_constants({"DATES": [DATE]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        full, _, _, data_issues, _ = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, {"DATES": [DATE]}), recording_day, mappings["data"],
            mappings["feature"], mappings["return"], mappings["sampler"], 1)
    full.to_pickle(os.path.join(out, "table.pkl"))
    with open(os.path.join(out, "data_issues.json"), "w") as f:
        json.dump(data_issues, f, sort_keys=True)
    return {}


def run_model(change, out):
    """The run's predictions, and its meta and booster files (the plots are drawn from the same record)."""
    params = make_params(num_boost_round=5)
    for key, value in change.items():
        params[key] = {**params[key], **value} if isinstance(value, dict) else value
    tools.set_constants({"DATES": DATES})
    df = make_table(rows_per_day=8)
    record = model.run_model(out, "m", False, df, params)
    df.filter(like="y_pred").to_pickle(os.path.join(out, "table.pkl"))
    os.makedirs(os.path.join(out, "m", "results", "meta"))
    writer = model.ModelEvaluator(out, "m")
    for step in ("make_results_dirs", "save_meta", "save_raw_model", "save_models"):
        getattr(writer, step)(record)
    return {"signal_idxs": record["basic"]["signal_idxs"]}


def run_form(case, form, tree, out):
    """Child side: one form of a case; what it gave, or the error it raised and whether work had started."""
    entry, given, plain, _ = CASES[case]
    change = given if form == "given" else plain
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            got = run_build(change, tree, out) if entry == "build" else run_model(change, out)
    except Exception as e:
        started = bool(DAYS) if entry == "build" else printed.getvalue() != ""
        return {"error": [type(e).__name__, str(e), getattr(e, "__notes__", None)], "started": started}
    return {"error": None, **got}


CHILD = """
import json, sys
from tests.model.test_setting_forms import run_form
print(json.dumps(run_form(*sys.argv[1:])))
"""


def in_fresh_process(case, form, tree, out):
    out.mkdir()
    proc = subprocess.run([sys.executable, "-c", CHILD, case, form, str(tree), str(out)], cwd=ROOT, env=ENV,
                          capture_output=True, text=True, timeout=HANG)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


def files(root):
    return {os.path.relpath(os.path.join(d, n), root): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(root) for n in names if n != "table.pkl"}


@pytest.mark.parametrize("case", list(CASES))
def test_a_setting_as_written_gives_what_its_plain_form_gives_or_is_refused_naming_it(tree, tmp_path, case):
    _, given, plain, refusal = CASES[case]
    got = in_fresh_process(case, "given", tree, tmp_path / "given")
    if refusal:
        assert got == {"error": list(refusal), "started": False}  # before any day starts or anything trains
        if plain:  # the form it stands for runs
            assert in_fresh_process(case, "plain", tree, tmp_path / "plain")["error"] is None
        return
    expected = in_fresh_process(case, "plain", tree, tmp_path / "plain")
    assert got == expected and got["error"] is None
    table = pd.read_pickle(tmp_path / "given" / "table.pkl")
    assert table.shape[0] > 0 and table.shape[1] > 0
    pd.testing.assert_frame_equal(table, pd.read_pickle(tmp_path / "plain" / "table.pkl"), check_exact=True)
    written = files(tmp_path / "given")
    assert written and written == files(tmp_path / "plain")
    if "signal_idxs" in given:  # exactly the signals the array holds
        assert got["signal_idxs"] == given["signal_idxs"].tolist()
        assert {c.rsplit("_", 1)[1] for c in table.columns} == {f"s{i}" for i in given["signal_idxs"]}
