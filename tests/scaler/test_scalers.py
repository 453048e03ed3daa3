import numpy as np
import pandas as pd
import pytest

from tests.scaler import oracle
from velmora._ext import scaler


def params(name, vlimits=None, qlimits=(0.1, 0.9), shared=False, inner=2.0, outer=1.5):
    return {"name": name, "vlimits": vlimits, "qlimits": qlimits, "is_limits_shared": shared,
            "inner_scale": inner, "outer_scale": outer}


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    idx = pd.MultiIndex.from_product([np.arange(40), ["c", "a", "b"]], names=["ts", "symbol"])
    t = pd.DataFrame(rng.normal(size=(120, 3)), index=idx, columns=["x|1", "x|2", "x|3"])
    t.iloc[::7, 1] = np.nan
    t.iloc[5, 0] = 0.0
    return t


def expanded(record, symbols):
    if not record:
        return record
    return {side: {s: record[side].get("overall", record[side].get(s)) for s in symbols} for side in record}


@pytest.mark.parametrize("name", ["clip", "tanh"])
@pytest.mark.parametrize("vlimits,qlimits,shared", [(None, [0.1, 0.9], False), (None, [0.05, 0.8], True),
                                                    ([-1, 0.5], [0.1, 0.9], False), ([-0.5, 2], None, True)])
def test_limits_and_transforms_match_pandas(table, name, vlimits, qlimits, shared):
    stats, scaled = scaler.setup_scaler(params(name, vlimits, qlimits, shared))
    record = stats(table)
    assert record == oracle.stats(table, vlimits, qlimits, shared)
    assert list(record) == ["lower", "upper"]
    assert list(record["lower"]) == (["overall"] if shared else ["a", "b", "c"])
    full = expanded(record, "abc")
    test = table.iloc[::-1] * 1.5
    before = table.copy()
    train_out, test_out = scaled(full, table, test)
    for got, data in ((train_out, table), (test_out, test)):
        want = oracle.transform(name, full, data, 2.0, 1.5)
        pd.testing.assert_frame_equal(got, want, rtol=1e-12, atol=1e-15)
    pd.testing.assert_frame_equal(table, before)


def test_quantile_levels_of_the_worked_columns():
    idx = pd.MultiIndex.from_arrays([np.arange(101), ["s"] * 101])
    stats, _ = scaler.setup_scaler(params("clip", qlimits=[0.01, 0.99], shared=True))
    rec = stats(pd.DataFrame({"a": np.arange(1.0, 102.0), "b": np.r_[np.arange(1.0, 101.0), np.nan]}, index=idx))
    assert rec == {"lower": {"overall": {"a": 2.0, "b": 1.0}}, "upper": {"overall": {"a": 100.0, "b": 100.0}}}


def test_label_series_and_one_column_tables_keep_their_kind(table):
    for name in ("clip", "tanh", None):
        stats, scaled = scaler.setup_scaler(params(name, shared=True))
        label = table["x|1"].rename("ret-30")
        rec = expanded(stats(label), "abc")
        assert not rec or list(rec["lower"]["a"]) == ["ret-30"]
        s, _ = scaled(rec, label, label)
        assert isinstance(s, pd.Series) and s.name == "ret-30"
        one = table[["x|1"]]
        f, _ = scaled(expanded(stats(one), "abc"), one, one)
        assert isinstance(f, pd.DataFrame) and list(f.columns) == ["x|1"]


def test_identity_scaler_returns_copies(table):
    stats, scaled = scaler.setup_scaler(params(None))
    assert stats(table) == {}
    train, test = scaled({}, table, table["x|1"])
    pd.testing.assert_frame_equal(train, table)
    assert train is not table and isinstance(test, pd.Series)


@pytest.mark.parametrize("x,want", [(1.0, np.tanh(1.0)), (-1.0, -np.tanh(1.0)), (0.0, 0.0)])
def test_tanh_worked_values(x, want):
    idx = pd.MultiIndex.from_arrays([[0], ["s"]])
    rec = {"lower": {"s": {"v": -1.0}}, "upper": {"s": {"v": 1.0}}}
    t = scaler.TanhScaler(None, None, True, 2, 1)
    assert t.transform_data(rec, pd.DataFrame({"v": [x]}, index=idx))["v"].iloc[0] == pytest.approx(want, abs=1e-15)


def test_tanh_with_equal_limits_keeps_zeros():
    idx = pd.MultiIndex.from_arrays([[0, 1, 2, 3], ["s"] * 4])
    rec = {"lower": {"s": {"v": 0.0}}, "upper": {"s": {"v": 0.0}}}
    got = scaler.TanhScaler(None, None, True, 1, 3).transform_data(rec, pd.Series([0.0, 2.0, -1.0, np.nan], idx, name="v"))
    np.testing.assert_array_equal(got.to_numpy(), [0.0, 3.0, -3.0, np.nan])


def test_clip_missing_limit_sets_no_bound():
    idx = pd.MultiIndex.from_arrays([[0, 1, 2], ["s"] * 3])
    rec = {"lower": {"s": {"v": np.nan}}, "upper": {"s": {"v": 1.0}}}
    got = scaler.ClipScaler(None, None, True).transform_data(rec, pd.Series([-9.0, 5.0, np.nan], idx, name="v"))
    np.testing.assert_array_equal(got.to_numpy(), [-9.0, 1.0, np.nan])


def test_prepare_lower_and_upper_full_arrays_and_override(table):
    stats, _ = scaler.setup_scaler(params("clip"))
    rec = stats(table)
    lower, upper = scaler.LowerUpperScaler.prepare_lower_and_upper(rec, table)
    want = oracle.expand(rec, table)
    np.testing.assert_array_equal(lower, want[0])
    np.testing.assert_array_equal(upper, want[1])

    class Narrow(scaler.ClipScaler):
        @staticmethod
        def prepare_lower_and_upper(scaler_stats_dict, data):
            n = np.zeros(data.shape)
            return n - 0.1, n + 0.1

    got = Narrow(None, [0.1, 0.9], False).transform_data(rec, table)
    assert got.abs().max().max() == pytest.approx(0.1)


def test_calculate_scaled_data_uses_the_objects_own_transform(table):
    class Doubling(scaler.Scaler):
        def transform_data(self, scaler_stats_dict, data):
            return data * 2

    a, b = Doubling().calculate_scaled_data({}, table, table)
    pd.testing.assert_frame_equal(a, table * 2)


def test_scaler_errors(table):
    with pytest.raises(ValueError, match="^only support clip and tanh$"):
        scaler.setup_scaler(params("minmax"))
    with pytest.raises(KeyError):
        scaler.setup_scaler({k: v for k, v in params("clip").items() if k != "outer_scale"})
    stats, scaled = scaler.setup_scaler(params("clip", qlimits=None))
    with pytest.raises(ValueError, match="^only support"):
        stats(table)
    stats, scaled = scaler.setup_scaler(params("clip"))
    rec = stats(table[table.index.get_level_values(1) != "b"])
    with pytest.raises(KeyError, match="b"):
        scaled(rec, table, table)
    with pytest.raises(ValueError, match="^only support"):
        scaled(stats(table), table[["x|1"]], table)
