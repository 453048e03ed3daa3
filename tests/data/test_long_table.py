import numpy as np
import pandas as pd
import pytest

from velmora._ext import data

from . import oracle

SYMS = pd.Index(["A", "B", "C"], name="symbol")


def _table(values, times, symbols=SYMS):
    return pd.DataFrame(np.asarray(values, dtype=float), index=pd.Index(np.asarray(times, dtype=np.int64), name="ts"),
                        columns=symbols)


def _basic(times):
    n = len(times)
    rng = np.random.default_rng(0)
    return {k: _table(rng.normal(size=(n, 3)), times) for k in ("price", "move", "funding_rate", "funding_time")}


def test_day_map_with_labels_matches_stacking(tree, params):
    fm, _ = data.read_data_to_features_map(params)
    day = fm["price"].index[8640:2 * 8640]
    rng = np.random.default_rng(1)
    shape = (len(day), fm["price"].shape[1])
    for key in ("b|f|1-Bi_Sw", "a|g|Bi_Sw", "ret-300", "ret-30", "ret_decay-30,2", "ret_decay-30,0.5"):
        values = rng.normal(size=shape)
        values[rng.random(shape) < (0.6 if key.startswith("ret-") else 0.1)] = np.nan
        fm[key] = pd.DataFrame(values, index=day, columns=fm["price"].columns)
    out = data.transform_features_map_to_full_features_df(fm)
    expected = oracle.long_table(fm)
    assert list(out.columns) == ["price", "move", "funding_rate", "funding_time", "a|g|Bi_Sw", "b|f|1-Bi_Sw",
                                 "ret-30", "ret-300", "ret_decay-30,0.5", "ret_decay-30,2"]
    pd.testing.assert_frame_equal(out.sort_index(), expected, check_index_type=False)
    assert out.index.names == ["ts", "symbol"] and out.index.levels[0].dtype == np.int64
    assert 0 < len(out) < len(day) * shape[1]
    assert "ret-30" in fm and len(fm) == 150 + 6  # the map is left as it was


def test_edge_rows():
    times = [10, 20, 30]
    fm = _basic(times)
    nan = np.nan
    fm["ret-300"] = _table([[nan, nan, nan], [1.0, nan, nan], [nan, nan, nan]], times)
    fm["ret-30"] = _table([[nan, nan, nan], [nan, nan, nan], [nan, 2.0, nan]], times)
    fm["ret-60"] = _table([[nan] * 3] * 3, times)
    fm["ret_decay-30,1"] = _table([[5.0, 5.0, 5.0]] * 3, times)  # decay labels never keep a row
    fm["x|feat|"] = _table([[nan] * 3] * 2, times[:2])  # a feature without the last time
    fm["Binance_LinearSwap.mclose_10s"] = _table([[1.0] * 3] * 3, times)
    fm["Binance_LinearSwap.price"] = _table([[1.0] * 3] * 3, times)
    out = data.transform_features_map_to_full_features_df(fm)
    assert list(out.columns) == ["price", "move", "funding_rate", "funding_time", "x|feat|", "ret-30", "ret-60",
                                 "ret-300", "ret_decay-30,1"]
    assert out.index.tolist() == [(20, "A"), (30, "B")]
    assert out["x|feat|"].isna().all() and out["ret_decay-30,1"].tolist() == [5.0, 5.0]
    pd.testing.assert_frame_equal(out, oracle.long_table(fm), check_index_type=False)


@pytest.mark.parametrize("labels", [{}, {"ret-30": [[np.nan] * 3] * 2}])
def test_no_label_value_gives_no_rows(labels):
    fm = _basic([10, 20])
    fm.update({k: _table(v, [10, 20]) for k, v in labels.items()})
    fm["f|x|"] = _table([[1.0] * 3] * 2, [10, 20])
    out = data.transform_features_map_to_full_features_df(fm)
    assert out.empty and list(out.columns) == ["price", "move", "funding_rate", "funding_time", "f|x|"] + list(labels)
    assert out.index.names == ["ts", "symbol"]


def test_tables_of_different_extent():
    """Basic tables over the loaded days, labels over the day window and fewer symbols."""
    fm = _basic([0, 10, 20, 30])
    fm["ret-30"] = _table([[1.0, np.nan], [np.nan, 2.0]], [20, 30], pd.Index(["C", "A"], name="symbol"))
    fm["z|f|"] = _table([[7.0, 8.0]], [30], pd.Index(["A", "D"], name="symbol"))
    out = data.transform_features_map_to_full_features_df(fm)
    assert out.index.tolist() == [(20, "C"), (30, "A")]
    assert out["price"].tolist() == [fm["price"].loc[20, "C"], fm["price"].loc[30, "A"]]
    assert np.isnan(out["z|f|"].iloc[0]) and out["z|f|"].iloc[1] == 7.0
    pd.testing.assert_frame_equal(out, oracle.long_table(fm), check_index_type=False)


def test_missing_basic_key():
    fm = _basic([10])
    del fm["funding_time"]
    with pytest.raises(KeyError):
        data.transform_features_map_to_full_features_df(fm)
