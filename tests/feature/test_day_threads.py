"""A day with every feature family on the core's threads: the day's direct features are the same bits
for any thread count, the same as every family computed over all loaded rows and cut at the day's
start (what a subclass that replaces a family method still gets), and the same as the build before
the families ran in pieces of columns and kept only the day's rows."""
import hashlib

import numpy as np
import pandas as pd
import pytest

from velmora._ext import feature

from . import entry_day
from .entry_day import ALL, SWAP
from .exprs_plan import PLAN

START = pd.Timestamp(entry_day.DATE).value + 10 * 10**9
END = pd.Timestamp(entry_day.DATE).value + 86400 * 10**9

# digest() of the direct result of feature.add_features on entry_day's day with PLAN, as the build
# before gave it (one thread, every family table over all loaded rows, cut afterwards)
BEFORE = "c369dd9916346f26310fe496c973905c80fa41e47cfc6a9ce149046766b308bb"


def digest(tables):
    """Every key in order with its table's row times, symbols, dtype and value bits."""
    h = hashlib.sha256()
    for key, table in tables.items():
        h.update(key.encode() + b"\0")
        h.update(np.asarray(table.index, dtype=np.int64).tobytes())
        h.update("\0".join(map(str, table.columns)).encode() + b"\0")
        values = table.to_numpy()
        h.update(str(values.dtype).encode())
        h.update(np.ascontiguousarray(values).tobytes())
    return h.hexdigest()


class AllRows(feature.PYFeatureCalculator):
    """Replaces one family method: every family then stores all loaded rows, as a subclass may read them."""

    def add_macd_features(self, features_map, *args):
        features_map = super().add_macd_features(features_map, *args)
        self.rows = [len(features_map[k]) for k in features_map if k.startswith("macd|")]
        self.loaded = len(features_map["price"])
        return features_map


@pytest.fixture(scope="module")
def all_rows():
    fm, _ = entry_day.day()
    calc = AllRows()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("OMP_NUM_THREADS", "1")
        out = calc.add_features(fm, PLAN, ALL, START, END)
    return calc, out


@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_every_family_gives_the_same_day_on_any_number_of_threads(monkeypatch, all_rows, threads):
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    fm, issues = entry_day.day()
    direct, _, _, _ = feature.add_features(fm, issues, entry_day.params(PLAN))
    calc, whole = all_rows
    # the subclass's own family saw every loaded row of what it stored
    assert calc.rows and set(calc.rows) == {calc.loaded} and calc.loaded > len(direct["macd|macd0|6-12-26-9-Bi_Sw"])
    assert list(direct) == list(whole)
    for key in whole:
        pd.testing.assert_frame_equal(direct[key], whole[key], check_exact=True, obj=key)
        assert direct[key].index[0] >= START or "|" not in key
    # the families stored the day's rows alone, not all loaded rows cut afterwards
    key = "macd|macd0|6-12-26-9-Bi_Sw"
    assert direct[key].to_numpy().flags.f_contiguous and not whole[key].to_numpy().flags.f_contiguous
    assert digest(direct) == digest(whole) == BEFORE


@pytest.mark.parametrize("threads", ["1", "8"])
def test_direct_family_calls_keep_every_row(monkeypatch, threads):
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    fm, _ = entry_day.day()
    calc = feature.PYFeatureCalculator()
    fm = calc.add_merged_interval_features(fm, [6])
    out = calc.add_volume_features(fm, 6, 300, SWAP, "Binance_Spot")
    for key in ("volume|imbalance|6-300-Bi_Sw", "volume|ref_trade_ratio|6-300-Bi_Sw-Bi_Sp"):
        assert out[key].index.equals(fm["price"].index)


BARS_PLAN = {"count_volume": [[6, 300, SWAP, "Binance_Spot"]], "ohlcv": [[6, 300, SWAP, "Binance_Spot"]]}


def with_all_rows(cls):
    """cls with one family method replaced by itself: every family of the day keeps all rows, and the
    working map builds every merged bar the families read."""

    class AllRowsOf(cls):
        def add_ohlcv_features(self, features_map, *args):
            return super().add_ohlcv_features(features_map, *args)

    return AllRowsOf


def assert_same_day(got, want):
    assert list(got) == list(want)
    for key in want:
        pd.testing.assert_frame_equal(got[key], want[key], check_exact=True, obj=key)


def test_merged_bars_are_built_by_the_map_where_a_subclass_rescales_them(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "8")
    seen = []

    class Scaled(feature.PYFeatureCalculator):
        @staticmethod
        def adjust_cummulative_current_features(ts, ts0, merge_step, features):
            seen.append([len(f) for f in features])
            return [f * 2 for f in features]

    fm, _ = entry_day.day()
    got = Scaled().add_features(fm, BARS_PLAN, ALL, START, END)
    loaded = len(fm["price"].loc[:END])
    assert seen and all(rows == [loaded] * len(rows) for rows in seen)  # the whole merged tables, history too
    assert_same_day(got, with_all_rows(Scaled)().add_features(fm, BARS_PLAN, ALL, START, END))


def test_a_replaced_merged_bar_build_is_the_one_used(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "8")
    fm, _ = entry_day.day()
    plain = feature.PYFeatureCalculator().add_features(fm, BARS_PLAN, ALL, START, END)
    build = feature.MergedIntervalFeatureCalculator.calculate_current_features
    monkeypatch.setattr(feature.MergedIntervalFeatureCalculator, "calculate_current_features",
                        lambda self, cdf, new_df: build(self, cdf, new_df) * 1.5)
    got = feature.PYFeatureCalculator().add_features(fm, BARS_PLAN, ALL, START, END)
    assert_same_day(got, with_all_rows(feature.PYFeatureCalculator)().add_features(fm, BARS_PLAN, ALL, START, END))
    assert not got["ohlcv|vwap|6-300-Bi_Sw"].equals(plain["ohlcv|vwap|6-300-Bi_Sw"])
