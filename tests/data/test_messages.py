"""What the records and errors of a day's read say: each failed read names its file, a day taken from a later
source keeps why the earlier ones failed, a name no path can hold is named with what is wrong, and the fixed
messages of symbol_mode keep their text with a note naming the value."""
import os

import pytest

from velmora._ext import data, feature

from .conftest import FEEDS, day_params
from tests.fixtures.market_data import raw_file_path, write_zst

DAY = "20240102"
HEAD = "AlternativeDataWarning: Sources {tried} are not available for (Binance, LinearSwap, 20240102), using {used} instead"


@pytest.fixture
def tree(two_sources_copy):
    return two_sources_copy


def _params(data_dir, **changes):
    return day_params(data_dir, **{"look_back_days": 0, **changes})


def _damage(path, kind):
    os.remove(path)
    if kind == "io_error":  # a regular file whose read fails with EIO
        os.symlink("/proc/self/mem", path)
    elif kind == "not_zstd":
        with open(path, "wb") as f:
            f.write(b"no compressed data here" * 10)
    else:
        write_zst(path, b"")


@pytest.mark.parametrize("way", ["direct", "general"])
@pytest.mark.parametrize("kind, failure", [
    ("io_error", "OSError: [Errno 5] Input/output error"),
    ("not_zstd", "ZstdError: zstd decompressor error: Unknown frame descriptor"),
    ("empty_text", "EmptyDataError: No columns to parse from file"),
])
def test_a_failed_read_names_its_file_also_when_a_later_source_is_used(tree, monkeypatch, kind, failure, way):
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", DAY)
    _damage(path, kind)
    record = f"{failure}: {path!r}"
    _, issues = data.read_data_to_features_map(_params(tree))
    assert issues == {"BTCUSDT": [[(0, 2, 20240102), record]]}
    _, issues = data.read_data_to_features_map(_params(tree, sources=["nowhere", "primary", "backup"],
                                                       feeds=FEEDS[:1], static_symbols=["BTCUSDT"]))
    missing = raw_file_path(tree, "nowhere", "Binance", "LinearSwap", "BTCUSDT", DAY)
    assert issues == {"BTCUSDT": [[(0, 2, 20240102), HEAD.format(tried="['nowhere', 'primary']", used="backup") +
                                   f"; nowhere: FileNotFoundError: [Errno 2] No such file or directory: {missing!r}"
                                   f"; primary: {record}"]]}


ODD_EXCHANGE = [dict(FEEDS[0]), dict(FEEDS[1], exchange="Bi\udcffnance")]


@pytest.mark.parametrize("changes, message", [
    ({"mapping": "de\udcfffault"}, "only support mapping names of valid text, got 'de\\udcfffault'"),
    ({"sources": ["primary", "ba\udcffckup"]}, "only support source names of valid text, got 'ba\\udcffckup'"),
    ({"feeds": [dict(FEEDS[0], exchange="Bi\udcffnance"), FEEDS[1]]},
     "only support exchange names of valid text, got 'Bi\\udcffnance'"),
    ({"feeds": ODD_EXCHANGE}, "only support exchange names of valid text, got 'Bi\\udcffnance'"),
    ({"feeds": [FEEDS[0], dict(FEEDS[1], market="Sp\udcffot")]},
     "only support market names of valid text, got 'Sp\\udcffot'"),
])
def test_a_name_no_path_can_hold_is_named(tree, changes, message):
    with pytest.raises(ValueError) as caught:
        data.read_data_to_features_map(_params(tree, **changes))
    assert str(caught.value).startswith(message + ": a lone surrogate '\\udcff' at position ")


def test_a_source_no_path_can_hold_is_refused_by_the_raw_read(tree):
    """Refused with what is wrong, not recorded as a cast failure naming a C++ type."""
    with pytest.raises(ValueError, match="^only support source names of valid text, got 'pri\\\\udcffmary'"):
        data.read_raw_features(tree, ["pri\udcffmary"], False, "Binance", "LinearSwap", "BTCUSDT", [DAY], {})


FEATURE_PARAMS = {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False, "date": DAY}


@pytest.mark.parametrize("changes, note", [
    ({"symbol_mode": "all", "dynamic_symbols": {"rule": "top_turnover", "count": 2}, "date": "20240105"},
     "the features map is empty: no trade symbol was selected for the day; the daily meta file could not be read "
     "(FileNotFoundError: "),
    ({"symbol_mode": "all"},
     "the features map is empty: no trade symbol was selected for the day; static_symbols and the dynamic symbols "
     "(none when the rule is empty) have no symbol in common under symbol_mode 'all'"),
    ({"static_symbols": ["OLDUSDT"], "mapping": "old"},
     "the features map is empty: the day's trade symbols ['OLDUSDT'] are delisted ('NULL' in the symbol map)"),
])
def test_a_day_without_trade_symbols_says_why_its_map_has_no_price(tree, changes, note):
    """The day's map is empty, as it is allowed to be; the features step keeps its KeyError and says why."""
    overall = os.path.join(tree, "meta_info", "overall", "Binance_overall.json")
    with open(overall) as f:
        text = f.read()
    with open(overall, "w") as f:
        f.write(text.rstrip().rstrip("}") + ', "old_symbol_map": {"OLDUSDT": "NULL"}}')
    features_map, issues = data.read_data_to_features_map(_params(tree, **changes))
    assert features_map == {}
    with pytest.raises(KeyError) as caught:
        feature.add_features(features_map, issues, FEATURE_PARAMS)
    assert caught.value.args == ("price",)
    [got] = caught.value.__notes__
    assert got.startswith(note)
