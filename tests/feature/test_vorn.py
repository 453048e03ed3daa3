"""VORNFeatureCalculator's frame with and without the expression engine (the stand-in in
standin/vorn), and validate_and_save_features on a day computed both ways."""
import json
import os
import pickle
import sys
from importlib.util import find_spec

import numpy as np
import pandas as pd
import pytest

from velmora._ext import data, feature

from . import entry_day
from .entry_day import ALL, SPOT, SWAP

START = pd.Timestamp(entry_day.DATE).value + 10 * 10**9
END = pd.Timestamp(entry_day.DATE).value + 86400 * 10**9
BASIC = ["price", "move", "funding_rate", "funding_time"]
TIME = ["time|day_of_week", "time|time_of_day0", "time|time_of_day1"]
FUNDING = {"funding_time": [[SWAP]]}


class Unreadable(dict):
    def items(self):
        raise AssertionError("the plan was read")


def test_without_the_engine_nothing_is_planned():
    assert find_spec("vorn") is None
    calc = feature.VORNFeatureCalculator()
    assert calc.func_suffix == "exprs" and calc.is_available is False and not hasattr(calc, "expr")
    fm, _ = entry_day.day()
    out, plan = calc.add_features(fm, Unreadable(), ALL, True, 1, START, END)
    assert plan is None and list(out) == BASIC and all(out[k] is fm[k] for k in BASIC)


def test_the_probe_takes_the_engines_four_names(vorn_engine):
    calc = feature.VORNFeatureCalculator()
    assert calc.is_available is True
    assert calc.expr is vorn_engine.expr and calc.FeatureFactory is vorn_engine.FeatureFactory
    assert calc.make_feature_plan is vorn_engine.make_feature_plan
    assert calc.run_interval_sim is vorn_engine.run_interval_sim


@pytest.mark.parametrize("feature_module, error, message", [
    ("expr = FeatureFactory = make_feature_plan = 1\n", ImportError,
     "cannot import name 'run_interval_sim' from 'vorn.feature'"),
    (None, ModuleNotFoundError, "vorn.feature"),
])
def test_an_engine_that_is_found_but_cannot_be_imported_fails(tmp_path, monkeypatch, feature_module, error, message):
    (tmp_path / "vorn").mkdir()
    (tmp_path / "vorn" / "__init__.py").write_text("")
    if feature_module:
        (tmp_path / "vorn" / "feature.py").write_text(feature_module)
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        with pytest.raises(error, match=message):
            feature.VORNFeatureCalculator()
    finally:
        for name in [n for n in sys.modules if n == "vorn" or n.startswith("vorn.")]:
            del sys.modules[name]


def evaluate(vf, exprs_map, times):
    """The expressions over a one-market table at the given times."""
    plan = vf.make_feature_plan(features=vf.FeatureFactory.exprs(exprs_map), base_interval_secs=10,
                                symbols=[SPOT], merge_steps=[], lookback_days=0)
    table = pd.DataFrame({"ts": np.asarray(times, dtype=np.int64), f"{SPOT}_X.mclose_10s": 1.0})
    return vf.run_interval_sim(feature_plan=plan, data=[table]).to_df()


def test_time_expressions_run_continuously_through_the_week(vorn_engine):
    exprs_map = feature.VORNFeatureCalculator().add_time_exprs({})
    assert list(exprs_map) == TIME
    times = [pd.Timestamp(t).value for t in ("1970-01-04", "1970-01-04 12:00", "2024-01-02 06:00")]
    out = evaluate(vorn_engine, exprs_map, times)
    np.testing.assert_array_equal(out["time|day_of_week"], [0.0, 0.5, 2.25])
    np.testing.assert_allclose(out["time|time_of_day0"], [1.0, -1.0, 0.0], atol=1e-9)
    np.testing.assert_allclose(out["time|time_of_day1"], [0.0, 0.0, 1.0], atol=1e-9)


def test_funding_time_has_no_engine_form(vorn_engine):
    exprs_map = {"a": 1}
    assert feature.VORNFeatureCalculator().add_funding_time_exprs(exprs_map, SWAP) is exprs_map
    assert exprs_map == {"a": 1}


def test_a_time_plan_is_built_without_validation_and_pickles_across_processes(vorn_engine, run_py, tmp_path):
    fm, issues = entry_day.day()
    _, vorn_map, plan, _ = feature.add_features(fm, issues, entry_day.params({"time": [[]]}))
    assert list(vorn_map) == BASIC and all(vorn_map[k] is fm[k] for k in BASIC)
    assert [name for name, _ in plan.features] == TIME
    assert plan.symbols == [SWAP, SPOT] and plan.merge_steps == [] and plan.lookback_days == 1
    assert plan.base_interval_secs == 10 and pickle.loads(pickle.dumps(plan)) == plan
    (tmp_path / "plan.pkl").write_bytes(pickle.dumps(plan))
    child = run_py(f"""
        import pickle
        plan = pickle.load(open({str(tmp_path / "plan.pkl")!r}, "rb"))
        print(type(plan).__module__, [name for name, _ in plan.features])
    """)
    assert child.stdout.strip() == f"vorn.feature.plan {TIME}"


class WithExtraFamily(feature.PYFeatureCalculator):
    """A direct calculator that knows one family more than the engine calculator."""

    def add_extra_features(self, features_map, merge_step, exchange_market):
        return features_map


def test_a_planned_family_needs_its_expression_method(vorn_engine, monkeypatch):
    monkeypatch.setattr(feature, "PYFeatureCalculator", WithExtraFamily)
    fm, issues = entry_day.day()
    with pytest.raises(AttributeError, match="add_extra_exprs"):
        feature.add_features(fm, issues, entry_day.params({"time": [[]], "extra": [[6, SWAP]]}))


def test_a_validated_time_plan_gives_one_table_per_feature_from_the_days_start(vorn_engine):
    fm, issues = entry_day.day()
    out_map, vorn_map, plan, _ = feature.add_features(fm, issues, entry_day.params({"time": [[]]}, True))
    assert list(vorn_map) == BASIC + TIME and all(vorn_map[k] is fm[k] for k in BASIC)
    ts = np.arange(START, END + 1, 10 * 10**9)
    for key in TIME:
        table = vorn_map[key]
        assert table.index.name == "ts" and table.columns.name == "symbol"
        np.testing.assert_array_equal(table.index.to_numpy(), ts)
        assert list(table.columns) == entry_day.SYMBOLS  # SOLUSDT's reference symbol is delisted
    days = ts / 1e9 / 86400
    for symbol in entry_day.SYMBOLS:
        np.testing.assert_array_equal(vorn_map["time|day_of_week"][symbol].to_numpy(), (days + 4) % 7)
        for key in TIME[1:]:
            np.testing.assert_allclose(vorn_map[key][symbol], out_map[key][symbol], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(out_map["time|day_of_week"].iloc[:, 0], np.floor(days + 4) % 7)


def with_label(features_map):
    move = features_map["move"].loc[START:END]
    features_map["ret-30"] = (move.shift(-3) - move) * 10000
    return features_map


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore:An input array is constant")
def test_validate_and_save_a_day_with_a_family_without_engine_form(vorn_engine, tmp_path, capsys):
    fm, issues = entry_day.day()
    out_map, vorn_map, plan, _ = feature.add_features(fm, issues, entry_day.params({"time": [[]], **FUNDING}, True))
    assert [name for name, _ in plan.features] == TIME
    direct = data.transform_features_map_to_full_features_df(with_label(out_map))
    engine = data.transform_features_map_to_full_features_df(with_label(vorn_map))
    (tmp_path / "run" / "results" / "meta").mkdir(parents=True)
    capsys.readouterr()
    assert feature.validate_and_save_features(tmp_path, "run", direct, engine, plan) is None
    assert capsys.readouterr().out == "save features comparison\nsave feature plan\n"
    meta = tmp_path / "run" / "results" / "meta"
    comparison = json.loads((meta / "feature_comparison.json").read_text())
    assert list(comparison) == ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"] + TIME
    for key in ("funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"):
        assert all(np.isnan(v) for v in comparison[key].values())
    for key in TIME[1:]:
        assert comparison[key]["corr"] == pytest.approx(1) and comparison[key]["max_abs_diff"] < 1e-12
    assert 0.9 < comparison["time|day_of_week"]["max_abs_diff"] < 1
    assert json.loads((meta / "feature_plan.json").read_text()) == plan.describe()


def test_a_funding_time_plan_alone_builds_an_empty_plan(vorn_engine):
    fm, issues = entry_day.day()
    out_map, vorn_map, plan, _ = feature.add_features(fm, issues, entry_day.params(FUNDING, True))
    assert len(plan.features) == 0 and list(vorn_map) == BASIC
    assert "funding_time|time0|Bi_Sw" in out_map


# ------------------------------------------------------------------ comparison

def long_tables():
    """Direct and engine long tables with the edge cases of the comparison."""
    rng = np.random.default_rng(4)
    index = pd.MultiIndex.from_product([np.arange(1, 41) * 10**10, ["A", "B"]], names=["ts", "symbol"])
    n = len(index)
    d = pd.DataFrame({
        "a|noisy|x": rng.normal(0, 1, n),
        "b|constant|x": np.full(n, 2.0),
        "c|zero|x": np.zeros(n),
        "d|small|x": np.r_[1e-12, rng.uniform(1, 2, n - 1)],
        "e|missing|x": rng.normal(0, 1, n),
        "price": rng.normal(0, 1, n),
    }, index=index)
    d.iloc[3, 0] = np.nan
    e = d.drop(columns="e|missing|x") + rng.normal(0, 1e-3, (n, 5))
    e["z|engine_only|x"] = 1.0
    e = e.iloc[:-6]  # rows only the direct table has
    return d, e


def comparison_oracle(d, e):
    """Column by column with pandas Series, over the rows both tables hold."""
    out = {}
    for col in sorted(c for c in d.columns if "|" in c):
        x = d[col]
        y = e[col] if col in e.columns else pd.Series(np.nan, index=e.index)
        x, y = x.align(y, join="outer")
        both = x.notna() & y.notna()
        floor = max(np.sort(d[col].abs().dropna().to_numpy())[int(0.01 * (d[col].notna().sum() - 1))], 1e-9)
        diff = (x - y).abs()[both]
        out[col] = {"corr": x[both].corr(y[both]), "rcorr": x[both].corr(y[both], method="spearman"),
                    "max_abs_diff": diff.max(), "max_rel_diff": (diff / x[both].abs().clip(lower=floor)).max()}
    return out


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore:An input array is constant")
def test_comparison_metrics_against_pandas(tmp_path, capsys):
    d, e = long_tables()
    meta = tmp_path / "m" / "results" / "meta"
    meta.mkdir(parents=True)
    with np.errstate(all="ignore"):
        feature.validate_and_save_features(str(tmp_path), "m", d, e, None)
    assert capsys.readouterr().out == "save features comparison\n"
    assert not (meta / "feature_plan.json").exists()
    text = (meta / "feature_comparison.json").read_text()
    got = json.loads(text)
    expected = comparison_oracle(d, e)
    assert list(got) == list(expected) and "NaN" in text
    for col, metrics in expected.items():
        assert list(got[col]) == ["corr", "rcorr", "max_abs_diff", "max_rel_diff"]
        np.testing.assert_allclose(list(got[col].values()), list(metrics.values()), rtol=1e-12, equal_nan=True)
    assert np.isnan(got["b|constant|x"]["corr"]) and not np.isnan(got["b|constant|x"]["max_abs_diff"])
    assert got["c|zero|x"]["max_rel_diff"] == got["c|zero|x"]["max_abs_diff"] / 1e-9
    assert all(np.isnan(v) for v in got["e|missing|x"].values())


@pytest.mark.parametrize("engine_rows, has_plan, lines, files", [
    (0, True, "save feature plan\n", ["feature_plan.json"]),
    (0, False, "", []),
])
def test_without_engine_rows_only_the_plan_is_written(vorn_engine, tmp_path, capsys, engine_rows, has_plan, lines,
                                                     files):
    d, e = long_tables()
    plan = vorn_engine.make_feature_plan(features=vorn_engine.FeatureFactory.exprs({}), base_interval_secs=10,
                                         symbols=[SWAP], merge_steps=[], lookback_days=0) if has_plan else None
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    feature.validate_and_save_features(tmp_path, "m", d, e.iloc[:engine_rows], plan)
    assert capsys.readouterr().out == lines
    assert sorted(os.listdir(tmp_path / "m" / "results" / "meta")) == files


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore:An input array is constant")
def test_a_missing_meta_folder_fails_at_the_first_write(tmp_path):
    d, e = long_tables()
    with pytest.raises(FileNotFoundError), np.errstate(all="ignore"):
        feature.validate_and_save_features(tmp_path, "m", d, e, None)
