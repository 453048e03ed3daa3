"""Rows a file leaves out read as the empty rows it could have written, whether the day is read the direct way
or the general way; with combined sources a later source fills them like any other empty cell."""
import shutil

import numpy as np
import pandas as pd
import pytest

from velmora._ext import data

from .conftest import day_params
from tests.fixtures.market_data import raw_file_path, raw_names, write_zst

DAY = "20240102"


@pytest.fixture
def tree(two_sources_copy):
    return two_sources_copy


def _params(data_dir, symbols):
    return day_params(data_dir, static_symbols=symbols, sources=["primary", "backup"], is_sources_combined=True)


def _csv(df, quoted=False):
    text = df.to_csv(index=False).encode()
    # a byte-order mark and a quoted header: the general CSV reader's text
    return b'\xef\xbb\xbf"ts"' + text[2:] if quoted else text


# the first source's file of BTCUSDT's second day: the rows it leaves out, and whether its header is quoted
CASES = {
    "gap_of_110": (range(1000, 1110), False),
    "first_rows": (range(0, 110), False),
    "last_rows": (range(8530, 8640), False),
    "header_only": (range(0, 8640), False),
    "header_only_quoted": (range(0, 8640), True),
    "gap_quoted_header": (range(1000, 1110), True),
}


@pytest.mark.parametrize("way", ["direct", "general"])
@pytest.mark.parametrize("symbols", [["BTCUSDT", "ETHUSDT"], ["BTCUSDT"]])
@pytest.mark.parametrize("case", list(CASES))
def test_rows_left_out_take_the_later_sources_values(tree, monkeypatch, case, symbols, way):
    """Every cell of a row the first file left out holds the backup's value (the backup's values differ from
    the first source's); every other cell keeps the first source's value; the table keeps the whole grid."""
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    left_out, quoted = CASES[case]
    first_path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", DAY)
    first = pd.read_csv(first_path, float_precision="round_trip")
    backup = first.copy()
    values = [c for c in first.columns if c != "ts"]
    backup[values] = backup[values] * 1.5 + 1.0
    write_zst(raw_file_path(tree, "backup", "Binance", "LinearSwap", "BTCUSDT", DAY), _csv(backup))
    write_zst(first_path, _csv(first.drop(index=left_out), quoted))

    fm, issues = data.read_data_to_features_map(_params(tree, symbols))
    assert issues == {}
    gap = np.zeros(len(first), dtype=bool)
    gap[list(left_out)] = True
    for name in raw_names("LinearSwap"):
        got = fm[f"Binance_LinearSwap.{name}_10s"]["BTCUSDT"]
        assert len(got) == 2 * 8640 and got.index[8640:].tolist() == first["ts"].tolist()
        column = f"Binance_LinearSwap_BTCUSDT.{name}_10s"
        expected = np.where(gap, backup[column].to_numpy(), first[column].to_numpy())
        np.testing.assert_array_equal(got.to_numpy()[8640:], expected, err_msg=name)
    # the price level is carried over the filled rows like over any others
    assert fm["Binance_LinearSwap.price"]["BTCUSDT"].iloc[8640:].notna().all()


@pytest.mark.parametrize("way", ["direct", "general"])
def test_rows_no_source_holds_stay_empty(tree, monkeypatch, way):
    """The backup lacks half of the first file's gap: those rows stay empty, the rest is filled."""
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    first_path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", DAY)
    first = pd.read_csv(first_path, float_precision="round_trip")
    write_zst(raw_file_path(tree, "backup", "Binance", "LinearSwap", "BTCUSDT", DAY),
              _csv(first.drop(index=range(1000, 1055))))
    write_zst(first_path, _csv(first.drop(index=range(1000, 1110))))
    fm, issues = data.read_data_to_features_map(_params(tree, ["BTCUSDT", "ETHUSDT"]))
    got = fm["Binance_LinearSwap.mclose_10s"]["BTCUSDT"].to_numpy()[8640:]
    expected = first["Binance_LinearSwap_BTCUSDT.mclose_10s"].to_numpy().copy()
    expected[1000:1055] = np.nan
    assert issues == {}
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("way", ["direct", "general"])
@pytest.mark.parametrize("combined", [False, True])
@pytest.mark.parametrize("symbols", [["BTCUSDT", "ETHUSDT"], ["BTCUSDT"]])
def test_rows_left_out_read_as_empty_rows(tree, tmp_path, monkeypatch, way, combined, symbols):
    """A file that leaves rows out gives the day map of the same file with those rows written empty, every key
    equal (the carried-forward levels carried over them, their times kept when no other symbol has them)."""
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    empty = str(tmp_path / "empty_rows")
    shutil.copytree(tree, empty)
    rows = list(range(0, 40)) + list(range(1000, 1110)) + list(range(8600, 8640))
    for folder, source in ((tree, "primary"), (empty, "primary"), (tree, "backup"), (empty, "backup")):
        path = raw_file_path(folder, source, "Binance", "LinearSwap", "BTCUSDT", DAY)
        day = pd.read_csv(path, float_precision="round_trip")
        if source == "backup":  # the backup holds none of those rows either
            write_zst(path, _csv(day.drop(index=rows)))
        elif folder == tree:
            write_zst(path, _csv(day.drop(index=rows)))
        else:
            day.loc[rows, day.columns[1:]] = np.nan
            write_zst(path, _csv(day))
    got, want = [data.read_data_to_features_map({**_params(d, symbols), "is_sources_combined": combined})
                 for d in (tree, empty)]
    assert got[1] == want[1] == {}
    assert list(got[0]) == list(want[0])
    for key, table in want[0].items():
        pd.testing.assert_frame_equal(got[0][key], table, check_exact=True, obj=key)
