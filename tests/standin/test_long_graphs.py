"""Long expression graphs in the stand-in engine: a sum built term by term, as the engine calculator builds
kline_engulfing's, is a chain as long as its terms. It evaluates, pickles, prints and saves without recursion,
and the values held while it is evaluated do not follow its length."""
import copy
import json
import pickle
import sys
import tracemalloc

import numpy as np
import pytest

from . import oracle
from .test_standin import make_plan, simulate

SWAP = oracle.MARKETS[0]
X = f"{SWAP}.mclose_10s"


def chain(e, terms):
    """The sum over i of shift(x, i) * (x > shift(x, i)), each pass's shift shared by its two uses."""
    x = e.Literal(X)
    total = 0
    for i in range(terms):
        back = e.Ops.shift(x, i)
        total = total + back * (x > back)
    return total


def chain_text(terms):
    x = f"Literal({X!r})"
    return "(" * terms + "0" + "".join(f" + (shift({x}, {i}) * ({x} > shift({x}, {i}))))" for i in range(terms))


@pytest.fixture(scope="module")
def tables():
    return oracle.raw_tables(rows=400)


def test_a_chain_longer_than_the_recursion_limit_evaluates_pickles_and_saves(vorn_engine, tables, tmp_path):
    terms = 3 * sys.getrecursionlimit()
    total = chain(vorn_engine.expr, terms)
    out = simulate(vorn_engine, {"f": total, "g": total * 2}, tables)
    x = tables[SWAP]["mclose_10s"]
    want = 0
    for i in range(terms):
        want = want + x.shift(i) * (x > x.shift(i)).astype(float)
    np.testing.assert_array_equal(out["f"].to_numpy(), want.to_numpy())
    np.testing.assert_array_equal(out["g"].to_numpy(), (want * 2).to_numpy())

    plan = make_plan(vorn_engine, {"f": total, "g": total * 2}, merge_steps=[])
    back = pickle.loads(pickle.dumps(plan))
    assert back == plan
    data = oracle.engine_input(tables)
    assert vorn_engine.run_interval_sim(feature_plan=back, data=data).to_df().equals(
        vorn_engine.run_interval_sim(feature_plan=plan, data=data).to_df())
    alone = pickle.loads(pickle.dumps(total))  # one expression pickles on its own too
    assert repr(alone) == repr(total) == chain_text(terms)
    assert copy.deepcopy(total) is total  # expressions are immutable
    plan.save_to_file(str(tmp_path / "plan.json"))
    saved = json.loads((tmp_path / "plan.json").read_text())["features"]
    assert saved == {"f": chain_text(terms), "g": f"({chain_text(terms)} * 2)"}


def test_a_pickled_graph_keeps_its_shared_nodes(vorn_engine):
    e = vorn_engine.expr
    x = e.Ops.shift(e.Literal(X), 3)
    features = vorn_engine.FeatureFactory.exprs({"a": x + 1, "b": x * x})
    (_, a), (_, b) = pickle.loads(pickle.dumps(features))
    assert a.args[0] is b.args[0] is b.args[1] and a.args[0] is not x


def peak_of_evaluation(vf, tables, terms):
    total = chain(vf.expr, terms)
    data = oracle.engine_input(tables)
    plan = make_plan(vf, {"f": total}, merge_steps=[])
    tracemalloc.start()
    try:
        vf.run_interval_sim(feature_plan=plan, data=data)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_each_value_is_dropped_once_its_last_user_is_computed(vorn_engine):
    """Three values a pass (24 kB each here): keeping them all would hold 55 MB more for the longer chain."""
    tables = oracle.raw_tables(rows=3000)
    short, long = (peak_of_evaluation(vorn_engine, tables, terms) for terms in (150, 900))
    assert long - short < 3 * 2**20, (short, long)
