import hashlib
import json
import shutil

import numpy as np
import pandas as pd
import pytest

from velmora._ext import data

from tests.fixtures.market_data import raw_file_path, write_zst

from . import oracle
from .conftest import FEEDS

TRADE = ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"]
REF_DELISTED = [(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted"]
TRADE_DELISTED = [(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted"]


def _codes_and_heads(issues):
    return {k: [(tuple(c), m.split(":")[0]) for c, m in v] for k, v in issues.items()}


@pytest.mark.parametrize("combined", [False, True])
def test_day_map_matches_reference(tree, params, combined):
    params["is_sources_combined"] = combined
    fm, issues = data.read_data_to_features_map(params)
    expected = oracle.features_map(tree["data_dir"], FEEDS, TRADE, tree["symbol_map"], ["primary", "backup"],
                                   combined, ["20240101", "20240102", "20240103"])
    assert list(fm) == list(expected)
    for k, table in expected.items():
        pd.testing.assert_frame_equal(fm[k], table)
    swap_first = "AlternativeDataWarning" if not combined else "FileNotFoundError"
    assert _codes_and_heads(issues) == {
        "ETHUSDT": [((0, 2, 20240102), swap_first)],
        "SOLUSDT": [((0, 1, 0), "SymbolDelistedWarning")] * 2,
        "XRPUSDT": [((0, 1, 0), "SymbolDelistedWarning")] * 2,
        "BTCUSDT": [((0, 2, 20240103), "ZstdError"), ((0, 2, 20240103), "FileNotFoundError")],
    }
    assert issues["SOLUSDT"] == [REF_DELISTED] * 2 and issues["XRPUSDT"] == [TRADE_DELISTED] * 2


def test_map_keys_shapes_and_columns(tree, params):
    fm, _ = data.read_data_to_features_map(params)
    keys = list(fm)
    assert keys[:37][0] == "Binance_LinearSwap.open_10s" and keys[77:81] == ["price", "move", "funding_rate",
                                                                              "funding_time"]
    assert len(keys) == 81 + 69 and keys[81] == "Binance_Spot.open_10s" and keys[-1] == "Binance_Spot.price"
    price = fm["price"]
    assert price.shape == (3 * 8640, 4) and price.columns.name == "symbol" and price.index.name == "ts"
    assert list(price.columns) == ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT"]
    assert list(fm["Binance_Spot.mclose_10s"].columns) == ["1000PEPEUSDT", "BTCUSDT", "ETHUSDT"]
    assert price.index[0] == pd.Timestamp("2024-01-01 00:00:10").value
    assert price.index[-1] == pd.Timestamp("2024-01-04").value
    assert all(t.dtypes.eq(np.float64).all() for t in fm.values())
    # the reference feed's scaled symbol, labelled by the trade symbol, in trade units
    spot_raw, _ = data.read_raw_features(tree["data_dir"], ["primary", "backup"], False, "Binance", "Spot",
                                         "PEPEUSDT", ["20240101", "20240102", "20240103"], {})
    np.testing.assert_array_equal(fm["Binance_Spot.mclose_10s"]["1000PEPEUSDT"].to_numpy(),
                                  spot_raw["Binance_Spot_PEPEUSDT.mclose_10s"].to_numpy() * 1000)


def test_reference_feed_listed_first(params):
    params["feeds"] = [dict(FEEDS[1]), dict(FEEDS[0])]
    params["look_back_days"] = params["look_ahead_days"] = 0
    fm, _ = data.read_data_to_features_map(params)
    assert list(fm)[0] == "Binance_Spot.open_10s" and list(fm)[69] == "Binance_LinearSwap.open_10s"
    assert len(fm["price"]) == 8640


def test_dynamic_selection_and_missing_meta(params):
    params.update(static_symbols=["BTCUSDT"], dynamic_symbols={"rule": "top_turnover", "count": 1},
                  look_back_days=0, look_ahead_days=0, feeds=[dict(FEEDS[0])])
    fm, issues = data.read_data_to_features_map(params)
    assert list(fm["price"].columns) == ["BTCUSDT"]  # BTC has the top turnover on 20240101
    params["date"] = "20240103"  # its meta file (of 20240102) is missing: static symbols only
    fm, issues = data.read_data_to_features_map(params)
    assert list(issues) == ["dynamic_symbols"] and issues["dynamic_symbols"][0][0] == (0, 0, 0)
    assert list(fm["price"].columns) == ["BTCUSDT"]
    params["symbol_mode"] = "all"
    fm, issues = data.read_data_to_features_map(params)
    assert fm == {} and list(issues) == ["dynamic_symbols"]


def test_no_trade_symbol_reads_nothing(params, tmp_path):
    params.update(dynamic_symbols={"rule": "", "count": 0}, symbol_mode="all")
    assert data.read_data_to_features_map(params) == ({}, {})


@pytest.mark.parametrize("date, back, ahead, days", [
    ("20240301", 2, 1, [20240228, 20240229, 20240301, 20240302]),
    ("20241231", 0, 1, [20241231, 20250101]),
    ("20240102", 0, 0, [20240102]),
])
def test_day_range(tmp_path, date, back, ahead, days):
    (tmp_path / "meta_info/overall").mkdir(parents=True)
    (tmp_path / "meta_info/overall/Binance_overall.json").write_text(json.dumps({"m_symbol_map": {"AAA": "AAA"}}))
    params = {"data_dir": str(tmp_path), "look_back_days": back, "look_ahead_days": ahead, "static_symbols": ["AAA"],
              "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any", "feeds": [dict(FEEDS[0])],
              "sources": ["nowhere"], "is_sources_combined": False, "mapping": "m", "date": date}
    fm, issues = data.read_data_to_features_map(params)
    assert [c[2] for c, _ in issues["AAA"]] == days
    assert len(fm["price"]) == 8640 * len(days) and fm["price"]["AAA"].isna().all()


def test_missing_parameter_and_overall_map(params):
    del params["look_back_days"]
    with pytest.raises(KeyError, match="look_back_days"):
        data.read_data_to_features_map(params)
    params["look_back_days"] = 0
    params["mapping"] = "other"
    with pytest.raises(KeyError):
        data.read_data_to_features_map(params)
    params["mapping"] = "default"
    params["feeds"] = [dict(FEEDS[0], is_trade=False)]
    with pytest.raises(ValueError, match="^only support one trade feed$"):
        data.read_data_to_features_map(params)


def test_symbols_that_are_no_plain_names_keep_the_day_going(tree, params, tmp_path):
    """Daily-meta symbols holding '/', '.' or '_' are recorded as unreadable for every source and day,
    keep an all-missing column in every table, and leave the other symbols as they read alone."""
    params.update(look_back_days=0, look_ahead_days=0)
    plain_map, plain_issues = data.read_data_to_features_map(params)
    shutil.copytree(tree["data_dir"], tmp_path / "data")
    odd = ["../evil", "A_B", "X.Y"]
    overall = tmp_path / "data/meta_info/overall/Binance_overall.json"
    content = json.loads(overall.read_text())
    content["default_symbol_map"].update({s: s for s in odd})
    overall.write_text(json.dumps(content))
    daily = tmp_path / "data/meta_info/20240101/Binance_20240101.json"
    content = json.loads(daily.read_text())
    content["symbols_info"]["LinearSwap"] += [{"symbol": s, "turnover": 1e15} for s in odd]
    daily.write_text(json.dumps(content))
    params.update(data_dir=str(tmp_path / "data"), dynamic_symbols={"rule": "top_turnover", "count": 3})

    fm, issues = data.read_data_to_features_map(params)
    assert list(fm) == list(plain_map)
    for key, table in fm.items():
        assert set(odd) <= set(table.columns) and table[odd].isna().all().all()
        pd.testing.assert_frame_equal(table.drop(columns=odd), plain_map[key])
    for s in odd:  # two sources, two feeds
        assert [c for c, _ in issues[s]] == [(0, 2, 20240102)] * 4
        assert all(m.startswith(f"ValueError: symbol {s!r} is no plain symbol name") for _, m in issues[s])
    moved = str(tmp_path / "data")  # the records name the files of the copy
    assert {k: [[c, m.replace(moved, tree["data_dir"])] for c, m in v]
            for k, v in issues.items() if k not in odd} == plain_issues


def _digest(fm, issues):
    """One hash over every key's table (name, columns, index, dtypes, every value's bytes) and the record."""
    h = hashlib.sha256()
    for key, t in fm.items():
        h.update(repr((key, list(t.columns), t.columns.name, t.index.name, str(t.index.dtype),
                       list(map(str, t.dtypes)))).encode())
        h.update(np.ascontiguousarray(t.index.to_numpy()).tobytes())
        h.update(np.ascontiguousarray(t.to_numpy()).tobytes())
    h.update(repr(issues).encode())
    return h.hexdigest()


@pytest.fixture(scope="module")
def odd_tree(tree, tmp_path_factory):
    """The session tree with files the direct reader leaves to the general one or records: a truncated file
    (backup has it), a quoted header (read by the general CSV reader) and a day missing a row in backup."""
    out = tmp_path_factory.mktemp("odd") / "data"
    shutil.copytree(tree["data_dir"], out)
    path = raw_file_path(str(out), "primary", "Binance", "LinearSwap", "SOLUSDT", "20240101")
    whole = open(path, "rb").read()
    open(path, "wb").write(whole[: len(whole) // 2])
    path = raw_file_path(str(out), "primary", "Binance", "Spot", "PEPEUSDT", "20240102")
    write_zst(path, pd.read_csv(path, float_precision="round_trip").to_csv(index=False, quoting=1).encode())
    path = raw_file_path(str(out), "backup", "Binance", "LinearSwap", "BTCUSDT", "20240101")
    write_zst(path, pd.read_csv(path, float_precision="round_trip").drop(index=[40]).to_csv(index=False).encode())
    return str(out)


@pytest.mark.parametrize("combined", [False, True])
def test_day_map_same_for_any_thread_count_and_as_read_symbol_by_symbol(odd_tree, params, monkeypatch, combined):
    """The day's map is bit for bit the same read with 1, 2 or 8 threads and read feed by feed and symbol by
    symbol through functions replaced on the submodule, which are then called for every one."""
    params.update(data_dir=odd_tree, is_sources_combined=combined)
    digests = set()
    for threads in ("1", "2", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        fm, issues = data.read_data_to_features_map(params)
        digests.add(_digest(fm, issues))
    [(code, message)] = [e for e in issues["SOLUSDT"] if e[0] == (0, 2, 20240101)]
    assert message.startswith("ZstdError: incomplete zstd frame" if combined else "AlternativeDataWarning")
    assert len(fm) == 150
    for name, calls in (("read_raw_features", 7), ("process_raw_features", 7), ("get_symbol", 10)):
        own, called = getattr(data, name), []
        monkeypatch.setattr(data, name, lambda *a, own=own, called=called: called.append(a) or own(*a))
        assert digests == {_digest(*data.read_data_to_features_map(params))} and len(called) == calls
        monkeypatch.undo()


def test_copies_by_rule_are_tables_of_their_own(params):
    """Current-bar keys and the basic price are copies: a change made to one table never shows in another."""
    fm, _ = data.read_data_to_features_map(params)
    raw, current, price = (fm[k] for k in ("Binance_LinearSwap.mclose_10s", "Binance_LinearSwap.cmclose_10s", "price"))
    kept = {k: fm[k].to_numpy().copy() for k in ("Binance_LinearSwap.cmclose_10s", "price")}
    raw.iloc[5, 0] = -1.0
    raw.to_numpy()[100:200, 1] = 2.0
    for k, before in kept.items():
        np.testing.assert_array_equal(fm[k].to_numpy(), before)
    current.iloc[0, 0] = 7.0
    price.to_numpy()[:, 2] = 8.0
    assert raw.iloc[0, 0] != 7.0 and not (raw.to_numpy()[:, 2] == 8.0).any() and current.iloc[0, 2] != 8.0
    assert raw.iloc[5, 0] == -1.0 and (raw.to_numpy()[100:200, 1] == 2.0).all()
