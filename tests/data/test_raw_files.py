import io
import os

import numpy as np
import pandas as pd
import pytest

from velmora._ext import data, tools

from tests.fixtures.market_data import raw_file_path, write_zst

from . import oracle

DAY1 = pd.Timestamp("2024-01-01").value
DAY2 = pd.Timestamp("2024-01-02").value
NS = 10**9


def _read(tree, symbol="ETHUSDT", market="LinearSwap", sources=("primary", "backup"), combined=False,
          dates=("20240101", "20240102", "20240103"), issues=None):
    issues = {} if issues is None else issues
    raw, out = data.read_raw_features(tree["data_dir"], list(sources), combined, "Binance", market, symbol,
                                      list(dates), issues)
    assert out is issues
    return raw, issues


def _assert_same_map(raw, expected):
    assert list(raw) == list(expected)
    for k in expected:
        pd.testing.assert_series_equal(raw[k], expected[k])


@pytest.mark.parametrize("market, n_raw", [("LinearSwap", 37), ("Spot", 34)])
def test_empty_day_table(market, n_raw):
    df = data.create_empty_dataframe("20240102", "Binance", market, "BTCUSDT")
    assert df.shape == (8640, 1 + n_raw)
    assert df.columns[0] == "ts" and df["ts"].dtype == np.int64
    assert df["ts"].iloc[0] == DAY2 + 10 * NS and df["ts"].iloc[-1] == DAY2 + 86400 * NS
    assert list(df.columns[1:]) == [f"Binance_{market}_BTCUSDT.{n}" for n in tools.Constants.get_raw_features(market)]
    assert df.iloc[:, 1:].isna().all().all() and (df.dtypes.iloc[1:] == np.float64).all()


def test_empty_day_table_follows_the_interval():
    tools.Constants.set({"DUMP_TIME_INTERVAL": 7, "INDEX_NAME": "time"})
    df = data.create_empty_dataframe("20240102", "Binance", "Spot", "X")
    assert len(df) == 86400 // 7 and df.columns[0] == "time" and df.columns[1].endswith("_7s")
    assert df["time"].iloc[-1] == DAY2 + (86400 // 7) * 7 * NS


@pytest.mark.parametrize("symbol, market, combined", [
    ("ETHUSDT", "LinearSwap", False), ("ETHUSDT", "LinearSwap", True), ("PEPEUSDT", "Spot", True),
    ("BTCUSDT", "Spot", False),
])
def test_read_matches_reference(tree, symbol, market, combined):
    sources = ["primary", "backup"]
    raw, _ = _read(tree, symbol, market, sources, combined)
    days = ["20240101", "20240102", "20240103"]
    _assert_same_map(raw, oracle.read_raw(tree["data_dir"], sources, combined, "Binance", market, symbol, days))
    assert len(raw[f"Binance_{market}_{symbol}.mclose_10s"]) == 3 * 8640


def test_merging_fills_every_blank_from_the_second_source(tree):
    merged, issues = _read(tree, "BTCUSDT", combined=True)
    backup, _ = _read(tree, "BTCUSDT", sources=["backup"])
    primary, _ = _read(tree, "BTCUSDT", sources=["primary"])
    assert issues == {}
    assert sum(s.isna().sum() for s in primary.values()) > sum(s.isna().sum() for s in backup.values())
    _assert_same_map(merged, backup)


def _missing(data_dir, source, symbol, day):
    path = raw_file_path(data_dir, source, "Binance", "LinearSwap", symbol, day)
    return f"{source}: FileNotFoundError: [Errno 2] No such file or directory: {path!r}"


def test_first_available_falls_back_with_one_warning(tree):
    raw, issues = _read(tree, "ETHUSDT")
    backup, _ = _read(tree, "ETHUSDT", sources=["backup"])
    assert issues == {"ETHUSDT": [[(0, 2, 20240102),
                                   "AlternativeDataWarning: Sources ['primary'] are not available for "
                                   "(Binance, LinearSwap, 20240102), using backup instead; " +
                                   _missing(tree["data_dir"], "primary", "ETHUSDT", "20240102")]]}
    day2 = slice(8640, 2 * 8640)
    for k in raw:
        pd.testing.assert_series_equal(raw[k].iloc[day2], backup[k].iloc[day2])


def test_warning_names_every_source_tried(tree):
    raw, issues = _read(tree, "ETHUSDT", sources=["a", "b", "backup"], dates=["20240101"])
    causes = "; ".join(_missing(tree["data_dir"], s, "ETHUSDT", "20240101") for s in ("a", "b"))
    assert issues == {"ETHUSDT": [[(0, 2, 20240101), "AlternativeDataWarning: Sources ['a', 'b'] are not available "
                                                     "for (Binance, LinearSwap, 20240101), using backup instead; " +
                                   causes]]}


@pytest.mark.parametrize("combined", [False, True])
def test_no_readable_source_gives_a_missing_day(tree, combined):
    raw, issues = _read(tree, "BTCUSDT", "Spot", combined=combined)
    entries = issues["BTCUSDT"]
    assert [e[0] for e in entries] == [(0, 2, 20240103)] * 2
    assert entries[0][1].startswith("ZstdError: ") and entries[1][1].startswith("FileNotFoundError: ")
    assert "/primary/" in entries[0][1] or "primary" not in entries[1][1]
    mclose = raw["Binance_Spot_BTCUSDT.mclose_10s"]
    assert mclose.iloc[2 * 8640:].isna().all() and mclose.iloc[:2 * 8640].notna().any()
    assert mclose.index[-1] == pd.Timestamp("2024-01-04").value


def test_merging_records_unreadable_first_source_only(tree):
    raw, issues = _read(tree, "ETHUSDT", combined=True, dates=["20240102"])
    backup, _ = _read(tree, "ETHUSDT", sources=["backup"], dates=["20240102"])
    assert [e[0] for e in issues["ETHUSDT"]] == [(0, 2, 20240102)]
    assert issues["ETHUSDT"][0][1].startswith("FileNotFoundError: ")
    _assert_same_map(raw, backup)


def test_no_sources_gives_empty_days_without_entries(tree):
    issues = {"x": []}
    raw, _ = _read(tree, sources=[], issues=issues)
    assert issues == {"x": []}
    assert len(raw) == 37 and all(s.isna().all() and len(s) == 3 * 8640 for s in raw.values())


def test_reference_feed_entries_go_under_the_symbol_read(tree):
    _, issues = _read(tree, "PEPEUSDT", "Spot", sources=["nowhere"], dates=["20240101"])
    assert list(issues) == ["PEPEUSDT"]


def _write_day(path, df):
    write_zst(path, df.to_csv(index=False).encode())


def _day_frame(tree, source, symbol="BTCUSDT", day="20240101"):
    return pd.read_csv(raw_file_path(tree["data_dir"], source, "Binance", "LinearSwap", symbol, day),
                       float_precision="round_trip")


def test_merging_aligns_later_sources_on_time(tree, tmp_path):
    """A later source with a missing or an extra row still fills each cell from the same time."""
    full = _day_frame(tree, "backup")
    col = "Binance_LinearSwap_BTCUSDT.mclose_10s"
    first = full.copy()
    first.loc[[100, 200, 8000], col] = np.nan
    short = full.drop(index=[50]).reset_index(drop=True)        # a row missing before the holes
    extra = pd.concat([full.iloc[:1], full]).reset_index(drop=True)  # a duplicated first row
    extra.loc[0, col] = -1.0
    for name, df in (("first", first), ("short", short), ("extra", extra)):
        _write_day(raw_file_path(str(tmp_path), name, "Binance", "LinearSwap", "BTCUSDT", "20240101"), df)
    for later in ("short", "extra"):
        raw, issues = data.read_raw_features(str(tmp_path), ["first", later], True, "Binance", "LinearSwap",
                                             "BTCUSDT", ["20240101"], {})
        assert issues == {}
        np.testing.assert_array_equal(raw[col].to_numpy(), full[col].to_numpy())
        assert raw[col].index.tolist() == full["ts"].tolist()


def test_merging_never_adds_columns_and_fills_rows_left_out(tree, tmp_path):
    """A later source fills the first file's columns only; the rows the first file left out (all but its first
    100) count as empty rows and take the later source's values."""
    full = _day_frame(tree, "backup")
    first = full.iloc[:100].drop(columns=["Binance_LinearSwap_BTCUSDT.bc_10s"])
    first.loc[5, "Binance_LinearSwap_BTCUSDT.mclose_10s"] = np.nan
    _write_day(raw_file_path(str(tmp_path), "a", "Binance", "LinearSwap", "BTCUSDT", "20240101"), first)
    _write_day(raw_file_path(str(tmp_path), "b", "Binance", "LinearSwap", "BTCUSDT", "20240101"), full)
    raw, _ = data.read_raw_features(str(tmp_path), ["a", "b"], True, "Binance", "LinearSwap", "BTCUSDT",
                                    ["20240101"], {})
    assert "Binance_LinearSwap_BTCUSDT.bc_10s" not in raw and len(raw) == 36
    s = raw["Binance_LinearSwap_BTCUSDT.mclose_10s"]
    assert s.index.tolist() == full["ts"].tolist()
    np.testing.assert_array_equal(s.to_numpy(), full["Binance_LinearSwap_BTCUSDT.mclose_10s"].to_numpy())


def test_days_with_different_columns_stack_as_union(tree, tmp_path):
    full = _day_frame(tree, "backup")
    _write_day(raw_file_path(str(tmp_path), "s", "Binance", "LinearSwap", "BTCUSDT", "20240101"),
               full.drop(columns=["Binance_LinearSwap_BTCUSDT.bc_10s"]).assign(extra=1.5))
    raw, _ = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "LinearSwap", "BTCUSDT",
                                    ["20240101", "20240102"], {})
    assert list(raw)[-2:] == ["extra", "Binance_LinearSwap_BTCUSDT.bc_10s"]
    assert raw["extra"].iloc[:8640].eq(1.5).all() and raw["extra"].iloc[8640:].isna().all()
    assert raw["Binance_LinearSwap_BTCUSDT.bc_10s"].iloc[:8640].isna().all()


# the first two times of the day 20240101's grid
T1, T2 = DAY1 + 10 * NS, DAY1 + 20 * NS


@pytest.mark.parametrize("text", [
    f'ts,"a.x_10s",b\n{T1},"1.5",+2\n{T2},,NA\n',   # quoting and a sign: the general reader
    f"ts,a.x_10s,b\r\n{T1},1.5,2\r\n\r\n{T2},,NA\r\n",  # CRLF and a blank line
    f"ts,a.x_10s,b\r{T1},1.5,2\r{T2},nan,NA\r",  # bare carriage returns end the lines
    # a byte-order mark, a quoted name holding a comma, a quote and a line break, a line of spaces and tabs
    f'\ufeffts,a.x_10s,b,"c,""\nd"\n{T1},1.5,2,3\n \t \n{T2},,NA,"4"',
])
def test_general_csv_forms(tmp_path, text):
    path = raw_file_path(str(tmp_path), "s", "Binance", "Spot", "X", "20240101")
    write_zst(path, text.encode())
    raw, issues = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"], {})
    assert issues == {}
    assert raw["a.x_10s"].tolist()[0] == 1.5 and np.isnan(raw["a.x_10s"].tolist()[1])
    assert raw["b"].tolist()[0] == 2.0 and raw["b"].index.tolist()[:2] == [T1, T2]
    assert len(raw["b"]) == 8640 and raw["b"].iloc[1:].isna().all()  # the rows left out read as empty


@pytest.mark.parametrize("header, row", [
    ('"ts",a.x_10s,b', "{t},{a},{b}"),                     # the time's name quoted
    ('"ts","a.x_10s","b"', "{t},{a},{b}"),                 # every name
    ('b,"a.x_10s","c,""d""",ts', "{b},{a},{b},{t}"),       # a comma and quotes inside a name, the time last
    ('"ts",a.x_10s,"b"\r', "{t},{a},{b}\r"),              # lines ended by a carriage return and a line break
    ('"ts"x,ts,a.x_10s,b', "9,{t},{a},{b}"),               # text after a closing quote: the general reader's own
])
def test_quoted_header_names_read_as_the_general_reader_reads_them(tmp_path, header, row):
    values = [(T1, "1.5", "0.1"), (T2, "", "3e-320"), (T2 + 10 * NS, "2.000000000000000111", "-7")]
    text = "\n".join([header] + [row.format(t=t, a=a, b=b) for t, a, b in values] + [""]).encode()
    write_zst(raw_file_path(str(tmp_path), "s", "Binance", "Spot", "X", "20240101"), text)
    raw, issues = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"], {})
    expected = pd.read_csv(io.BytesIO(text), float_precision="round_trip").set_index("ts").astype("float64")
    assert issues == {} and list(raw) == list(expected.columns)
    for name, series in raw.items():
        np.testing.assert_array_equal(series.iloc[:3].to_numpy(), expected[name].to_numpy())
        assert series.iloc[3:].isna().all() and series.index[:3].tolist() == expected.index.tolist()


@pytest.mark.parametrize("payload, error", [
    (b"ts,a\xff\n10,1.5\n", "UnicodeDecodeError: "),  # a header that does not decode
    (b"", "EmptyDataError: "),
])
def test_malformed_text_is_an_unreadable_file(tmp_path, payload, error):
    path = raw_file_path(str(tmp_path), "s", "Binance", "Spot", "X", "20240101")
    write_zst(path, payload)
    raw, issues = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"], {})
    [[code, message]] = issues["X"]
    assert code == (0, 2, 20240101) and message.startswith(error)
    assert len(raw) == 34 and all(s.isna().all() for s in raw.values())


# the numeric reader's text, or the general reader's (quoted names and a quoted value)
@pytest.mark.parametrize("quoted", [False, True])
@pytest.mark.parametrize("columns, name_bytes, field, error", [
    (7767, 8, 4096, None),  # at the bounds: read
    # a table of few rows put on the day's grid: beyond 2**26 values, which its text does not pay for
    (7768, 8, 3, "day tables of at most 67108864 values, or as many as the bytes of the file's header and rows, on "
                 "the day's grid (columns times its 8640 rows) in {path!r}, got 7768 columns and {size} bytes"),
    (2, 2**20, 3, "a header of at most 1048576 bytes in {path!r}, got more"),
    (2, 8, 4097, "fields of at most 4096 bytes in {path!r}: row 1 holds a longer one"),
])
def test_what_a_day_file_holds_beyond_its_rows_is_bounded(tmp_path, quoted, columns, name_bytes, field, error):
    """Both readers keep the same bounds: a header of 1 MiB, fields of 4096 bytes, and a day table on the day's
    grid of 2**26 values (7767 columns over the 8640 rows of the day) where the file's text pays for less."""
    path = raw_file_path(str(tmp_path), "s", "Binance", "Spot", "X", "20240101")
    names = [f"c{i}".ljust(name_bytes, "_") for i in range(columns - 1)]
    names = [f'"{n}"' if quoted else n for n in names]
    value = "1.5".rjust(field, "0")  # leading zeros: the same number, as long as asked
    first = '"1.5"' if quoted else "1.5"
    rows = [f"{T1},{first}" + ",2" * (columns - 2), f"{T2},{value}" + ",2" * (columns - 2)]
    text = "\n".join([",".join(["ts"] + names)] + rows + [""]).encode()
    write_zst(path, text[:-1])
    raw, issues = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"], {})
    if error is None:
        assert issues == {} and len(raw) == columns - 1 and raw["c0______"].tolist()[:2] == [1.5, 1.5]
    else:
        size = len(text) - 1  # the header and rows, the last row without its line break
        assert issues == {"X": [[(0, 2, 20240101), "ValueError: only support " + error.format(path=path, size=size)]]}


def test_text_values_fail_when_converting(tmp_path):
    path = raw_file_path(str(tmp_path), "s", "Binance", "Spot", "X", "20240101")
    write_zst(path, f"ts,a\n{T1},1.5\n{T2},abc\n".encode())
    with pytest.raises(ValueError, match="could not convert string to float") as caught:
        data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"], {})
    assert caught.value.__notes__ == [f"in column 'a' of {path!r}"]


@pytest.mark.parametrize("symbol", ["../../outside/X", "..", "a\\..\\b", "sub/X"])
def test_symbols_never_lead_outside_the_data_folder(tree, tmp_path, symbol):
    """A symbol with a path separator or '..' is an unreadable file, even when the path it would
    form points at a readable file."""
    data_dir = tmp_path / "data"
    data_dir.mkdir()
    target = raw_file_path(str(data_dir), "s", "Binance", "Spot", symbol, "20240101")
    full = _day_frame(tree, "backup")
    _write_day(os.path.normpath(target), full)
    raw, issues = data.read_raw_features(str(data_dir), ["s", "t"], False, "Binance", "Spot", symbol,
                                         ["20240101"], {})
    assert list(issues) == [symbol]
    assert [e[0] for e in issues[symbol]] == [(0, 2, 20240101)] * 2
    assert all(e[1].startswith("ValueError: ") for e in issues[symbol])
    assert all(s.isna().all() for s in raw.values())


@pytest.mark.parametrize("fill, offsets, expected", [
    # next funding given as seconds after each row's own time (None: missing)
    (False, [1800, 0, -1, None], [0.5, 0.0, np.nan, np.nan]),
    (True, [1800, None, None, None], [0.5, 0.5 - 10 / 3600, 0.5 - 20 / 3600, 0.5 - 30 / 3600]),
    (True, [None, 0, None, None], [np.nan, 0.0, np.nan, np.nan]),
])
def test_funding_time(fill, offsets, expected):
    ts = DAY2 + np.arange(4, dtype=np.int64) * 10 * NS
    raw = pd.Series([np.nan if o is None else t // NS + o for t, o in zip(ts, offsets)],
                    index=pd.Index(ts, name="ts"), name="f")
    out = data.calculate_funding_time(raw, fill)
    pd.testing.assert_series_equal(out, oracle.funding_hours(raw, fill))
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=0, atol=1e-12)
    assert raw.isna().sum() == offsets.count(None)  # the input is left as it was


def test_truncated_file_is_unreadable(tree, tmp_path):
    """An incomplete zstd frame, as an interrupted copy leaves it, is recorded and the next source is used;
    with no other source the day is all missing."""
    path = raw_file_path(str(tmp_path), "a", "Binance", "LinearSwap", "BTCUSDT", "20240101")
    os.makedirs(os.path.dirname(path))
    with open(raw_file_path(tree["data_dir"], "backup", "Binance", "LinearSwap", "BTCUSDT", "20240101"), "rb") as f:
        whole = f.read()
    with open(path, "wb") as f:
        f.write(whole[:len(whole) // 2])
    _write_day(raw_file_path(str(tmp_path), "b", "Binance", "LinearSwap", "BTCUSDT", "20240101"),
               _day_frame(tree, "backup"))
    for sources, expected in ((["a"], "ZstdError: incomplete zstd frame"), (["a", "b"], "AlternativeDataWarning")):
        raw, issues = data.read_raw_features(str(tmp_path), sources, False, "Binance", "LinearSwap", "BTCUSDT",
                                             ["20240101"], {})
        [[code, message]] = issues["BTCUSDT"]
        assert code == (0, 2, 20240101) and message.startswith(expected)
        assert len(raw["Binance_LinearSwap_BTCUSDT.mclose_10s"]) == 8640
        assert raw["Binance_LinearSwap_BTCUSDT.mclose_10s"].isna().all() == (sources == ["a"])


def test_general_reader_rounds_numbers_as_the_numeric_reader(tmp_path):
    """A text the numeric reader leaves to the general one (a quoted header) reads every number correctly
    rounded; pandas' default parser reads 912.7555772777217 one unit in the last place off."""
    texts = ["912.7555772777217", "175.65562060255903", "299.71189053738476"]
    body = "".join(f"{DAY1 + 10 * (i + 1) * NS},{t}\n" for i, t in enumerate(texts)).encode()
    for source, header in (("quoted", b'"ts","a"\n'), ("plain", b"ts,a\n")):
        write_zst(raw_file_path(str(tmp_path), source, "Binance", "Spot", "X", "20240101"), header + body)
        raw, issues = data.read_raw_features(str(tmp_path), [source], False, "Binance", "Spot", "X",
                                             ["20240101"], {})
        assert issues == {} and raw["a"].tolist()[:3] == [float(t) for t in texts]
        assert len(raw["a"]) == 8640 and raw["a"].iloc[3:].isna().all()  # the rows left out read as empty


@pytest.mark.parametrize("interval, error", [
    (10.0, None), (np.int64(10), None),  # a whole-valued number is that integer, and names print "_10s"
    (10.5, r"^only support integer DUMP_TIME_INTERVAL, got 10\.5$"),
    (float("nan"), r"^only support integer DUMP_TIME_INTERVAL, got nan$"),
    (0, r"^only support DUMP_TIME_INTERVAL of at least 1, got 0$"),
    ([10], r"^only support integer DUMP_TIME_INTERVAL, got \[10\]$"),
])
def test_empty_day_table_reads_the_interval_as_a_whole_number(interval, error):
    tools.Constants.set({"DUMP_TIME_INTERVAL": interval})
    if error:
        with pytest.raises(TypeError if isinstance(interval, list) else ValueError, match=error):
            data.create_empty_dataframe("20240102", "Binance", "Spot", "X")
        return
    df = data.create_empty_dataframe("20240102", "Binance", "Spot", "X")
    assert len(df) == 8640 and df.columns[1] == "Binance_Spot_X.open_10s"


@pytest.mark.parametrize("combined", [False, True])
def test_negative_path_length_is_an_unreadable_file(tree, tmp_path, combined):
    """bbo_mid_move is a path length: a negative value is a bad file, recorded naming the file and the column;
    the day is read from the next source. Generated files hold none."""
    col = "Binance_LinearSwap_BTCUSDT.bbo_mid_move_10s"
    full = _day_frame(tree, "backup")
    assert (full[col].dropna() >= 0).all()
    bad = full.copy()
    bad.loc[3, col] = -0.25
    path = raw_file_path(str(tmp_path), "a", "Binance", "LinearSwap", "BTCUSDT", "20240101")
    _write_day(path, bad)
    _write_day(raw_file_path(str(tmp_path), "b", "Binance", "LinearSwap", "BTCUSDT", "20240101"), full)
    raw, issues = data.read_raw_features(str(tmp_path), ["a", "b"], combined, "Binance", "LinearSwap", "BTCUSDT",
                                         ["20240101"], {})
    [[code, message]] = issues["BTCUSDT"]
    if combined:
        assert message == (f"ValueError: only support path lengths of at least 0 in {col}, got -0.25 at time "
                           f"{full['ts'][3]} in {path!r}")
    else:
        assert message.startswith("AlternativeDataWarning: Sources ['a']")
    np.testing.assert_array_equal(raw[col].to_numpy(), full[col].to_numpy())
