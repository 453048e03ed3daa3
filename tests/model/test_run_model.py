import json
import os
import re

import numpy as np
import pandas as pd
import pytest

from tests.model import oracle_run
from tests.model.run_table import DATES, NOISE, PLANTED, make_params, make_table
from velmora._ext import model, tools

WIDE = [0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99]


@pytest.fixture(autouse=True)
def dates():
    tools.set_constants({"DATES": DATES})


def tags(prefix, values):
    return list(dict.fromkeys(f"{prefix}{v}" for v in values))


def check_record(rec, df, params):
    """The record's invariants, and a sample of its leaves against the table library."""
    basic = rec["basic"]
    assert list(basic) == ["ret_cols", "num_iterations", "signal_idxs", "evaluated_symbols"]
    assert basic["num_iterations"] is params["num_iterations"]
    keys = ["overall"] + basic["evaluated_symbols"]
    T, U = tags("ni", basic["num_iterations"]), tags("s", basic["signal_idxs"])
    assert list(rec["details"]) == basic["ret_cols"]
    split = pd.Timestamp(params["sample_split_date"]).value
    for L, d in rec["details"].items():
        assert list(d) == ["full_features_stats", "X_scaler_stats", "y_scaler_stats", "raw_model", "init_score",
                           "model", "metric_over_iterations", "importance", "insample", "outsample"]
        assert set(d["model"]) <= set(keys) and list(d["importance"]) == T
        json.dumps({k: d[k] for k in ("full_features_stats", "X_scaler_stats", "y_scaler_stats",
                                      "metric_over_iterations", "init_score", "importance")})
        stats = d["full_features_stats"]
        assert list(stats["prediction"]) == T
        rows = df[L].notna().to_numpy()
        ts = df.index.get_level_values(0)
        for side, part in (("insample", rows & (ts <= split)), ("outsample", rows & (ts > split))):
            s = d[side]
            assert list(s) == ["y_true", "y_true_decay", "y_true_stats", "y_pred", "y_pred_stats"]
            assert s["y_true"].name == "y_true" and s["y_true"].index.equals(df.index[part])
            assert s["y_true_decay"].index.equals(df.index[part])
            assert list(s["y_true_stats"]) == keys
            for K in keys:
                assert s["y_true_stats"][K] == stats["label"][K][side]
                assert s["y_true_stats"][K] is not stats["label"][K][side]
            assert list(s["y_pred"]) == T and list(s["y_pred_stats"]) == T
            for t in T:
                assert list(s["y_pred"][t]) == U
                for u in U:
                    pred = s["y_pred"][t][u]
                    assert pred.name == "y_pred" and pred.index.equals(s["y_true"].index)
                    col = f"y_pred_{L}_{t.replace('ni', 'ni')}_{u}"
                    np.testing.assert_array_equal(df.loc[part, col].to_numpy(), pred.to_numpy())
                    assert df.loc[~rows, col].isna().all()
                    assert list(s["y_pred_stats"][t][u]) == keys
                    for K in keys:
                        leaf = stats["prediction"][t][u][K][side]
                        assert s["y_pred_stats"][t][u][K] == leaf and s["y_pred_stats"][t][u][K] is not leaf
                    want = oracle_run.describe(pred, WIDE)
                    got = {k: v for k, v in stats["prediction"][t][u]["overall"][side].items() if k in want}
                    oracle_run.assert_stats_equal(got, want)
            f = PLANTED
            x = df.loc[part, f]
            for K in keys:
                xs = x if K == "overall" else x[x.index.get_level_values(1) == K]
                got = stats["feature"][f][K][side]
                assert list(got)[-2:] == ["corr", "cos"]
                oracle_run.assert_stats_equal({k: got[k] for k in list(got)[:-2]}, oracle_run.describe(xs, WIDE))


def lines_of(capsys):
    return [l for l in capsys.readouterr().out.splitlines()]


def test_run_on_generated_table(capsys):
    df = make_table()
    params = make_params(num_iterations=[0, 5, 0])
    rec = model.run_model("/nonexistent", "m", False, df, params)
    check_record(rec, df, params)
    out = lines_of(capsys)
    want = []
    for L in ("ret-30", "ret-60"):
        want += [f"====================run {L} model====================", f"scale {L} data", f"train {L} model"]
        want += [f"evaluate {L} ni0", f"evaluate {L} ni5", f"evaluate {L} ni0"]
    assert [l for l in out if not l.startswith("[")] == want
    assert sum(l.startswith("[") for l in out) == 4  # LightGBM's lines every 10 of 20 rounds, per label
    preds = [c for c in df.columns if c.startswith("y_pred_")]
    assert preds == ["y_pred_ret-30_ni0_s0", "y_pred_ret-30_ni5_s0", "y_pred_ret-60_ni0_s0", "y_pred_ret-60_ni5_s0"]
    d = rec["details"]["ret-30"]
    assert list(d["metric_over_iterations"]) == ["train", "test"]
    assert len(d["metric_over_iterations"]["test"]["l2"]) == 20
    # A second run takes none of the prediction columns as features or labels and replaces them.
    again = model.run_model("/nonexistent", "m", False, df, params)
    assert list(again["details"]["ret-30"]["full_features_stats"]["feature"]) == sorted(NOISE + [PLANTED])
    assert [c for c in df.columns if c.startswith("y_pred_")] == preds


def test_planted_feature_is_found():
    df = make_table(rows_per_day=120)
    rec = model.run_model("/x", "m", False, df, make_params(num_iterations=[0], neutralization_method=None))
    d = rec["details"]["ret-30"]
    assert max(d["importance"]["ni0"], key=lambda f: d["importance"]["ni0"][f]["gain"]) == PLANTED
    assert d["full_features_stats"]["prediction"]["ni0"]["s0"]["overall"]["outsample"]["corr"] > 0.35


def test_two_signals_per_symbol_scores_and_dump(tmp_path, capsys):
    df = make_table()
    os.makedirs(tmp_path / "m" / "dump")
    params = make_params(num_boost_round=4, num_iterations=[2], log_evaluation_period=100,
                         loss_sub_params={"name": "normal_nll", "init_method": "analytical",
                                          "is_init_score_shared": False, "dof": 3.0, "fee": 0.0,
                                          "sensitivity": 1.0})
    rec = model.run_model(str(tmp_path), "m", True, df, params)
    check_record(rec, df, params)
    assert rec["basic"]["signal_idxs"] == [0, 1]
    d = rec["details"]["ret-30"]
    assert list(d["model"]) == list(d["init_score"]) == sorted(rec["basic"]["evaluated_symbols"])
    assert lines_of(capsys)[-1] == "save full features"
    dumped = pd.read_feather(tmp_path / "m" / "dump" / "full_features.feather")
    assert "y_pred_ret-60_ni2_s1" in dumped.columns and len(dumped) == len(df)


def test_label_without_out_of_sample_rows_trains_without_validation():
    df = make_table()
    rec = model.run_model("/x", "m", False, df, make_params(sample_split_date="2030-01-01", num_iterations=[0]))
    d = rec["details"]["ret-30"]
    metrics = d["metric_over_iterations"]
    assert list(metrics["test"]) == list(metrics["train"]) == ["l2"]
    assert metrics["test"]["l2"] == [] and len(metrics["train"]["l2"]) == 20
    assert d["outsample"]["y_true"].empty and d["outsample"]["y_pred"]["ni0"]["s0"].empty
    out = d["full_features_stats"]["prediction"]["ni0"]["s0"]["overall"]["outsample"]
    assert out["count"] == 0.0 and out["corr"] is None and out["loss"] is None


def test_set_up_failures_come_before_any_training(capsys, tmp_path):
    df = make_table()
    df.loc[df.index.get_level_values(0) <= pd.Timestamp("2024-01-04").value, "ret-60"] = np.nan
    params = make_params()
    with pytest.raises(ValueError, match="only support labels with in-sample rows: ret-60"):
        model.run_model("/x", "m", False, df, params)
    with pytest.raises(FileNotFoundError):
        model.run_model(str(tmp_path), "m", True, make_table(), params)
    assert capsys.readouterr().out == ""
    assert not any(c.startswith("y_pred") for c in df.columns)
    assert params["loss_sub_params"]["is_init_score_shared"] is True and not params["X_scaler_sub_params"][
        "is_limits_shared"]


@pytest.mark.parametrize("which", ["loss", "scaler"])
def test_per_symbol_test_symbol_without_training_rows(which):
    df = make_table()
    ts, sym = df.index.get_level_values(0), df.index.get_level_values(1)
    df.loc[(ts <= pd.Timestamp("2024-01-04").value) & (sym == "SOLUSDT"), "ret-60"] = np.nan
    params = make_params()
    if which == "loss":
        params["loss_sub_params"]["is_init_score_shared"] = False
    else:
        params["y_scaler_sub_params"]["is_limits_shared"] = False
        params["X_scaler_sub_params"]["is_limits_shared"] = False
    with pytest.raises(ValueError, match="ret-60 has none for symbol SOLUSDT"):
        model.run_model("/x", "m", False, df, params)


def test_unseen_symbol_forces_sharing_and_missing_key_stops_early():
    df = make_table()
    extra = make_table(symbols=["NEWUSDT"]).loc[lambda t: t.index.get_level_values(0) > pd.Timestamp(
        "2024-01-04").value]
    df = pd.concat([df, extra]).sort_index()
    params = make_params(num_iterations=[0], neutralization_method=None)
    rec = model.run_model("/x", "m", False, df, params)
    assert rec["basic"]["evaluated_symbols"] == [] and params["X_scaler_sub_params"]["is_limits_shared"] is True
    assert list(rec["details"]["ret-30"]["model"]) == ["overall"]
    check_record(rec, df, params)
    broken = make_params()
    del broken["training_sub_params"]
    with pytest.raises(KeyError):
        model.run_model("/x", "m", False, df, broken)


def test_no_label_columns_and_no_iteration_counts(tmp_path, capsys):
    os.makedirs(tmp_path / "m" / "dump")
    bare = make_table().drop(columns=["ret-30", "ret-60", "ret_decay-30,0.5"])
    rec = model.run_model(str(tmp_path), "m", True, bare, make_params())
    assert rec["details"] == {} and rec["basic"]["ret_cols"] == []
    assert capsys.readouterr().out == "save full features\n"
    df = make_table()
    params = make_params(num_iterations=[])
    rec = model.run_model("/x", "m", False, df, params)
    check_record(rec, df, params)
    d = rec["details"]["ret-30"]
    assert d["importance"] == {} and d["full_features_stats"]["prediction"] == {} and d["insample"]["y_pred"] == {}
    assert list(d["insample"]["y_true_decay"].columns) == ["y_true_decay-0.5"]
    assert list(rec["details"]["ret-60"]["insample"]["y_true_decay"].columns) == []
    assert not any(c.startswith("y_pred") for c in df.columns)


@pytest.mark.parametrize("symbol", ["../../escaped", "overall"])
def test_unsafe_or_pooled_symbol_is_refused_before_training(tmp_path, capsys, symbol):
    df = make_table(rows_per_day=8, symbols=["BTCUSDT", symbol])
    params = make_params()
    os.makedirs(tmp_path / "m" / "dump")
    with pytest.raises(ValueError, match=re.escape(repr(symbol))):
        model.run_model(str(tmp_path), "m", True, df, params)
    assert capsys.readouterr().out == ""
    assert not any(c.startswith("y_pred") for c in df.columns) and list((tmp_path / "m" / "dump").iterdir()) == []
    assert params["loss_sub_params"]["is_init_score_shared"] is True and not params["X_scaler_sub_params"][
        "is_limits_shared"]


@pytest.mark.parametrize("entry,key", [
    ("X_scaler_sub_params", "name"), ("y_scaler_sub_params", "vlimits"), ("y_scaler_sub_params", "qlimits"),
    ("loss_sub_params", "name"), ("training_sub_params", "fair_c"), ("weight_sub_params", "recency_method"),
    ("weight_sub_params", "recency_limit"), ("weight_sub_params", "qlimits"),
])
def test_missing_sub_parameter_names_its_mapping_before_training(capsys, entry, key):
    df = make_table(rows_per_day=8)
    params = make_params()
    del params[entry][key]
    with pytest.raises(KeyError) as info:
        model.run_model("/x", "m", False, df, params)
    assert info.value.args == (key,) and info.value.__notes__ == [f"in model_params_dict['{entry}']"]
    assert capsys.readouterr().out == "" and not any(c.startswith("y_pred") for c in df.columns)


@pytest.mark.parametrize("name,signal_idxs,bad,message", [
    (None, [1], 1, "among the loss's 1 signal (0), got 1"),
    (None, (0, -1), -1, "among the loss's 1 signal (0), got -1"),
    ("normal_nll", [0, 2, 3], 2, "among the loss's 2 signals (0 to 1), got 2"),
])
def test_signal_index_the_loss_does_not_give_is_refused_before_training(capsys, name, signal_idxs, bad, message):
    df = make_table(rows_per_day=8)
    params = make_params(signal_idxs=signal_idxs)
    params["loss_sub_params"]["name"] = name
    with pytest.raises(KeyError) as info:
        model.run_model("/x", "m", False, df, params)
    assert info.value.args == (bad,) and info.value.__notes__ == ["only support signal_idxs " + message]
    assert capsys.readouterr().out == "" and not any(c.startswith("y_pred") for c in df.columns)
