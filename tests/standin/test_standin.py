"""The stand-in expression engine against pandas computations of the same rules: operators and
operations, the inputs it derives from raw recordings, plans and the simulator's checks."""
import json
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from velmora._ext import feature

from . import oracle

SWAP, SPOT = oracle.MARKETS
X, Y = f"{SWAP}.mclose_10s", f"{SPOT}.mclose_10s"


def simulate(vf, exprs_map, tables, merge_steps=()):
    plan = vf.make_feature_plan(features=vf.FeatureFactory.exprs(exprs_map), base_interval_secs=oracle.DTI,
                                symbols=oracle.MARKETS, merge_steps=list(merge_steps), lookback_days=1)
    return vf.run_interval_sim(feature_plan=plan, data=oracle.engine_input(tables)).to_df()


@pytest.fixture(scope="module")
def tables():
    return oracle.raw_tables()


def raw(tables, key):
    market, piece = key.split(".")
    return tables[market][piece]


# (name, expression of literals L, the same rule on pandas series s)
OPERATIONS = [
    ("add", lambda L, O: L(X) + L(Y), lambda s: s(X) + s(Y)),
    ("add a number on the left", lambda L, O: 2 + L(X), lambda s: 2 + s(X)),
    ("sub", lambda L, O: L(X) - L(Y), lambda s: s(X) - s(Y)),
    ("sub from a number", lambda L, O: 1.5 - L(X), lambda s: 1.5 - s(X)),
    ("mul by int and float", lambda L, O: L(X) * 3 * 0.25, lambda s: s(X) * 3 * 0.25),
    ("mul on the left", lambda L, O: 4 * L(X), lambda s: 4 * s(X)),
    ("truediv", lambda L, O: L(X) / L(Y), lambda s: s(X) / s(Y)),
    ("truediv by int", lambda L, O: L(X) / 7, lambda s: s(X) / 7),
    ("number over expression", lambda L, O: 3 / L(X), lambda s: 3 / s(X)),
    ("floordiv by float", lambda L, O: L(X) // 0.7, lambda s: s(X) // 0.7),
    ("mod by int", lambda L, O: L(X) % 3, lambda s: s(X) % 3),
    ("greater", lambda L, O: L(X) > L(Y), lambda s: (s(X) > s(Y)).astype(float)),
    ("less than 0", lambda L, O: (L(X) - L(Y)) < 0, lambda s: ((s(X) - s(Y)) < 0).astype(float)),
    ("0 < x is x > 0", lambda L, O: 0 < L(X) - 100, lambda s: (s(X) - 100 > 0).astype(float)),
    ("cos", lambda L, O: O.cos(L(X) / 50), lambda s: np.cos(s(X) / 50)),
    ("sin", lambda L, O: O.sin(L(X) / 50), lambda s: np.sin(s(X) / 50)),
    ("log, the C library's on every value", lambda L, O: O.log(L(X) - L(Y)),
     lambda s: (s(X) - s(Y)).map(lambda v: math.log(v) if v > 0 else -np.inf if v == 0 else np.nan)),
    ("first present value", lambda L, O: O.first(L(X)) + L(X) * 0, lambda s: s(X).dropna().iloc[0] + s(X) * 0),
    ("time in days", lambda L, O: L("ts") / 1e9 / 86400, lambda s: pd.Series(s("ts").to_numpy() / 1e9 / 86400)),
    ("time from the first row", lambda L, O: L("ts") - O.first(L("ts")),
     lambda s: s("ts") - s("ts").iloc[0]),
    ("open-bar fraction", lambda L, O: feature.FeatureCalculator.adjust_cummulative_current_features(
        L("ts"), O.first(L("ts")), 6, [L(X)])[0],
     lambda s: feature.FeatureCalculator.adjust_cummulative_current_features(
        pd.Series(s("ts").to_numpy(), index=s(X).index), int(s("ts").iloc[0]), 6, [s(X)])[0]),
]


@pytest.mark.parametrize("name, build, rule", OPERATIONS, ids=[c[0] for c in OPERATIONS])
def test_each_operation_equals_pandas(vorn_engine, tables, name, build, rule):
    e = vorn_engine.expr
    out = simulate(vorn_engine, {"f": build(e.Literal, e.Ops)}, tables)

    def series(key):
        return pd.Series(tables[oracle.MARKETS[0]].index.to_numpy()) if key == "ts" else raw(tables, key)

    expected = np.asarray(rule(series), dtype=np.float64)
    assert out["f"].dtype == np.float64
    np.testing.assert_array_equal(out["f"].to_numpy(), expected)


def test_shared_subexpressions_and_constants(vorn_engine, tables):
    e = vorn_engine.expr
    x = e.Literal(X)
    twice = x + x
    out = simulate(vorn_engine, {"a": twice, "b": twice * 2, "c": e.Literal("ts") * 0 + 5}, tables)
    np.testing.assert_array_equal(out["b"].to_numpy(), (raw(tables, X) * 4).to_numpy())
    assert (out["c"] == 5.0).all()
    assert list(out.columns) == ["ts", "a", "b", "c"] and out["ts"].dtype == np.int64


def test_expressions_refuse_what_they_cannot_compute(vorn_engine):
    e = vorn_engine.expr
    with pytest.raises(TypeError):
        e.Literal(X) + "1"
    with pytest.raises(TypeError):
        e.Literal(X) * True
    with pytest.raises(TypeError, match="no truth value"):
        bool(e.Literal(X) > 0)
    with pytest.raises(TypeError):
        e.Literal(3)
    with pytest.raises(TypeError, match="not an expression"):
        vorn_engine.FeatureFactory.exprs({"f": 1.0})


# ------------------------------------------------------------------ inputs

@pytest.mark.parametrize("level, raw_name", [("price", "mclose"), ("funding_rate", "funding_rate"),
                                             ("index_price", "index_price")])
def test_level_keys_carry_the_raw_values_forward(vorn_engine, tables, level, raw_name):
    out = simulate(vorn_engine, {"f": vorn_engine.expr.Literal(f"{SPOT}.{level}")}, tables)
    np.testing.assert_array_equal(out["f"].to_numpy(), tables[SPOT][f"{raw_name}_10s"].ffill().to_numpy())


def test_funding_time_level_is_hours_to_the_next_funding(vorn_engine, tables):
    out = simulate(vorn_engine, {"f": vorn_engine.expr.Literal(f"{SWAP}.funding_time")}, tables)
    expected = oracle.funding_hours(tables[SWAP]["funding_time_sec_10s"], True)
    np.testing.assert_array_equal(out["f"].to_numpy(), expected.to_numpy())
    assert out["f"].isna().sum() == 5


@pytest.mark.parametrize("name, agg", [("mopen", "first"), ("mhigh", "max"), ("mlow", "min"), ("mclose", "last"),
                                       ("bq", "sum"), ("bid_p", "last")])
@pytest.mark.parametrize("merge_step", [1, 6, 30])
def test_merged_bar_keys_equal_the_pandas_bars_and_the_direct_ones(vorn_engine, tables, name, agg, merge_step):
    n = oracle.DTI * merge_step
    L = vorn_engine.expr.Literal
    steps = [merge_step] if merge_step > 1 else []
    out = simulate(vorn_engine, {"full": L(f"{SWAP}.{name}_{n}s"), "open": L(f"{SWAP}.c{name}_{n}s")}, tables, steps)
    source = tables[SWAP][[f"{name}_10s"]]
    full, current = oracle.merge(source, agg, merge_step)
    np.testing.assert_array_equal(out["full"].to_numpy(), full.iloc[:, 0].to_numpy())
    np.testing.assert_array_equal(out["open"].to_numpy(), current.iloc[:, 0].to_numpy())
    if merge_step > 1:
        direct = feature.MergedIntervalFeatureCalculator(agg, merge_step).calculate(source)
        np.testing.assert_array_equal(out["full"].to_numpy(), direct[0].iloc[:, 0].to_numpy())
        np.testing.assert_array_equal(out["open"].to_numpy(), direct[1].iloc[:, 0].to_numpy())


@pytest.mark.parametrize("key, message", [
    (f"{SWAP}.mclose_60s", "not one of the plan's bar lengths"),
    (f"{SWAP}.mclose_15s", "not one of the plan's bar lengths"),
    ("Okex_Spot.mclose_10s", "not a market of the plan"),
    (f"{SWAP}.ask_q_10s", "no raw column 'ask_q_10s'"),
    (f"{SWAP}.volume", "unknown input"),
])
def test_inputs_the_data_cannot_give_fail_with_the_key(vorn_engine, tables, key, message):
    with pytest.raises(KeyError, match=message):
        simulate(vorn_engine, {"f": vorn_engine.expr.Literal(key)}, tables, [30])


# ------------------------------------------------------------------ plans

def make_plan(vf, exprs_map, **kw):
    args = dict(features=vf.FeatureFactory.exprs(exprs_map), base_interval_secs=10, symbols=oracle.MARKETS,
                merge_steps=[6], lookback_days=2)
    args.update(kw)
    return vf.make_feature_plan(**args)


def test_a_plan_pickles_and_saves_itself(vorn_engine, tables, tmp_path):
    e = vorn_engine.expr
    plan = make_plan(vorn_engine, {"a|x": e.Ops.cos(e.Literal(f"{SWAP}.mclose_60s") / 2), "b|y": e.Literal("ts") % 7})
    back = pickle.loads(pickle.dumps(plan))
    assert back == plan and back is not plan
    data = oracle.engine_input(tables)
    pd.testing.assert_frame_equal(vorn_engine.run_interval_sim(feature_plan=back, data=data).to_df(),
                                  vorn_engine.run_interval_sim(feature_plan=plan, data=data).to_df())
    plan.save_to_file(str(tmp_path / "plan.json"))
    saved = json.loads((tmp_path / "plan.json").read_text())
    assert saved == {"base_interval_secs": 10, "symbols": oracle.MARKETS, "merge_steps": [6], "lookback_days": 2,
                     "features": {"a|x": "cos((Literal('Binance_LinearSwap.mclose_60s') / 2))",
                                  "b|y": "(Literal('ts') % 7)"}}


def test_an_empty_plan_gives_the_time_column_alone(vorn_engine, tables):
    out = simulate(vorn_engine, {}, tables)
    assert list(out.columns) == ["ts"] and len(out) == len(tables[SWAP])


@pytest.mark.parametrize("change, error, message", [
    ({"features": {"a": 1}}, TypeError, "feature set"),
    ({"base_interval_secs": 0}, ValueError, "base_interval_secs"),
    ({"base_interval_secs": 2.5}, ValueError, "base_interval_secs"),
    ({"merge_steps": [6, 0]}, ValueError, "merge step"),
    ({"lookback_days": -1}, ValueError, "lookback_days"),
    ({"symbols": ["Binance_Spot", 3]}, TypeError, "market name"),
])
def test_plan_arguments_are_checked(vorn_engine, change, error, message):
    with pytest.raises(error, match=message):
        make_plan(vorn_engine, {}, **change)


def test_plan_builder_and_simulator_take_keywords_only(vorn_engine, tables):
    plan = make_plan(vorn_engine, {})
    with pytest.raises(TypeError):
        vorn_engine.make_feature_plan(vorn_engine.FeatureFactory.exprs({}), 10, oracle.MARKETS, [], 0)
    with pytest.raises(TypeError):
        vorn_engine.run_interval_sim(plan, oracle.engine_input(tables))


def test_simulator_input_is_checked(vorn_engine, tables):
    plan = make_plan(vorn_engine, {"f": vorn_engine.expr.Literal(X)})
    data = oracle.engine_input(tables)
    with pytest.raises(ValueError, match="one table per market"):
        vorn_engine.run_interval_sim(feature_plan=plan, data=data[:1])
    with pytest.raises(ValueError, match="no market"):
        vorn_engine.run_interval_sim(feature_plan=make_plan(vorn_engine, {}, symbols=[]), data=[])
    shifted = [data[0], data[1].assign(ts=data[1]["ts"] + 10**10)]
    with pytest.raises(ValueError, match="does not share"):
        vorn_engine.run_interval_sim(feature_plan=plan, data=shifted)
    foreign = [data[0], data[1].rename(columns={f"{SPOT}_XUSDT.bq_10s": f"{SWAP}_XUSDT.bq_10s"})]
    with pytest.raises(ValueError, match="is not a raw column of Binance_Spot"):
        vorn_engine.run_interval_sim(feature_plan=plan, data=foreign)
