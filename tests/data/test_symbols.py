import json
import math

import pytest

from velmora._ext import data

from .conftest import FEEDS


def _write(path, obj):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(obj if isinstance(obj, str) else json.dumps(obj))


@pytest.mark.parametrize("flags, expected", [
    ((True, False), ("Binance", "LinearSwap")),
    ((0, 1), ("Binance", "Spot")),
    ((False, False), None),
    ((True, "yes"), None),
])
def test_trade_feed(flags, expected):
    feeds = [dict(FEEDS[0], is_trade=flags[0]), dict(FEEDS[1], is_trade=flags[1])]
    if expected is None:
        with pytest.raises(ValueError, match="^only support one trade feed$"):
            data.get_trade_exchange_market(feeds)
    else:
        assert data.get_trade_exchange_market(feeds) == expected


def test_symbol_map_and_its_failures(tree):
    assert data.read_symbol_names_map(tree["data_dir"], "Binance", "default") == tree["symbol_map"]
    with pytest.raises(KeyError):
        data.read_symbol_names_map(tree["data_dir"], "Binance", "other")
    with pytest.raises(FileNotFoundError):
        data.read_symbol_names_map(tree["data_dir"], "Okex", "default")


def test_meta_info_reads_the_day_before(tree):
    table, issues = data.read_meta_info(tree["data_dir"], "20240102", "Binance", "LinearSwap")
    with open(f"{tree['data_dir']}/meta_info/20240101/Binance_20240101.json") as f:
        records = json.load(f)["symbols_info"]["LinearSwap"]
    assert issues == {}
    assert table.index.name == "symbol"
    assert table.index.tolist() == [r["symbol"] for r in records]
    assert table["turnover"].tolist() == [r["turnover"] for r in records]


@pytest.mark.parametrize("content, error", [
    (None, "FileNotFoundError: [Errno 2] No such file or directory: "),
    ("{not json", "JSONDecodeError: "),
    ({"symbols_info": {}}, "KeyError: 'LinearSwap'"),
    ({"symbols_info": {"LinearSwap": [{"turnover": 1.0}]}}, "KeyError: 'symbol'"),
])
def test_meta_info_failures_are_recorded(tmp_path, content, error):
    if content is not None:
        _write(tmp_path / "meta_info/20240101/Binance_20240101.json", content)
    table, issues = data.read_meta_info(str(tmp_path), "20240102", "Binance", "LinearSwap")
    assert table is None
    assert list(issues) == ["dynamic_symbols"]
    [[code, message]] = issues["dynamic_symbols"]
    assert code == (0, 0, 0) and message.startswith(error)


def test_meta_info_bad_day_text_is_recorded(tmp_path):
    table, issues = data.read_meta_info(str(tmp_path), "2024-13-45", "Binance", "LinearSwap")
    assert table is None and issues["dynamic_symbols"][0][0] == (0, 0, 0)


@pytest.fixture
def meta_dir(tmp_path):
    records = [{"symbol": "A", "turnover": 5.0}, {"symbol": "B", "turnover": None},
               {"symbol": "C", "turnover": 9.0, "extra": 1}, {"symbol": "D", "turnover": 7.0}]
    _write(tmp_path / "meta_info/20240101/Binance_20240101.json", {"symbols_info": {"LinearSwap": records}})
    # column-wise form of the same market
    _write(tmp_path / "meta_info/20240102/Binance_20240102.json",
           {"symbols_info": {"LinearSwap": {"symbol": ["A", "B"], "turnover": [1.0, 2.0]}, "Spot": []}})
    return str(tmp_path)


@pytest.mark.parametrize("count, expected", [
    (2, ["C", "D"]), (3, ["C", "D", "A"]), (10, ["C", "D", "A", "B"]), (0, []),
])
def test_top_turnover(meta_dir, count, expected):
    rule = {"rule": "top_turnover", "count": count}
    assert data.get_dynamic_symbols(rule, meta_dir, "20240102", "Binance", "LinearSwap") == (expected, {})


def test_top_turnover_other_layouts(meta_dir):
    rule = {"rule": "top_turnover", "count": 5}
    assert data.get_dynamic_symbols(rule, meta_dir, "20240103", "Binance", "LinearSwap") == (["B", "A"], {})
    assert data.get_dynamic_symbols(rule, meta_dir, "20240103", "Binance", "Spot") == ([], {})


def test_dynamic_rules(meta_dir, tmp_path):
    missing = str(tmp_path / "nowhere")
    # no rule: nothing is read, not even a missing file
    assert data.get_dynamic_symbols({"rule": "", "count": 3}, missing, "20240102", "Binance", "LinearSwap") == ([], {})
    # a missing file is recorded whatever the rule
    for rule in ("top_turnover", "bottom_turnover"):
        symbols, issues = data.get_dynamic_symbols({"rule": rule, "count": 3}, missing, "20240102", "Binance",
                                                   "LinearSwap")
        assert symbols == [] and issues["dynamic_symbols"][0][0] == (0, 0, 0)
    with pytest.raises(ValueError, match="^only support top_turnover$"):
        data.get_dynamic_symbols({"rule": "bottom_turnover", "count": 3}, meta_dir, "20240102", "Binance", "LinearSwap")
    with pytest.raises(KeyError):
        data.get_dynamic_symbols({"rule": ""}, meta_dir, "20240102", "Binance", "LinearSwap")


@pytest.mark.parametrize("static, dynamic, mode, expected", [
    (["B", "A"], ["A", "C"], "any", ["A", "B", "C"]),
    (["B", "A"], ["A", "C"], "all", ["A"]),
    (["B", "A", "B"], [], "any", ["A", "B"]),
    (["B", "A"], [], "all", []),
    (["b", "B", "a"], [], "any", ["B", "a", "b"]),
])
def test_trade_symbols(static, dynamic, mode, expected):
    assert data.get_trade_symbols(static, dynamic, mode) == expected


@pytest.mark.parametrize("mode", ["ANY", "every", None])
def test_trade_symbols_mode(mode):
    """The fixed message stands; a note names the key and the value given."""
    with pytest.raises(ValueError) as caught:
        data.get_trade_symbols(["A"], [], mode)
    assert str(caught.value) == "only support any and all"
    assert caught.value.__notes__ == [f"symbol_mode is {mode!r}"]


SYMBOL_MAP = {"BTCUSDT": "BTCUSDT", "1000XYZUSDT": "XYZUSDT", "OLDUSDT": "NULL", "SOLUSDT": "", "BADUSDT": "XYZ"}
TRADE_DELISTED = "SymbolDelistedWarning: Trade symbol is delisted"
REF_DELISTED = "SymbolDelistedWarning: Ref symbol is delisted"


@pytest.mark.parametrize("trade_symbol, is_trade, symbol, multiplier, message", [
    ("BTCUSDT", True, "BTCUSDT", 1, None),
    ("BTCUSDT", False, "BTCUSDT", 1, None),
    ("1000XYZUSDT", True, "1000XYZUSDT", 1, None),
    ("1000XYZUSDT", False, "XYZUSDT", 1000, None),
    ("OLDUSDT", True, None, 1, TRADE_DELISTED),
    ("OLDUSDT", False, None, 1, TRADE_DELISTED),
    ("SOLUSDT", True, "SOLUSDT", 1, REF_DELISTED),
    ("SOLUSDT", False, None, 1, REF_DELISTED),
])
def test_symbol_of_a_feed(trade_symbol, is_trade, symbol, multiplier, message):
    issues = {"dynamic_symbols": []}
    got = data.get_symbol(trade_symbol, is_trade, SYMBOL_MAP, issues)
    assert got == (symbol, multiplier, issues) and got[2] is issues
    expected = {"dynamic_symbols": []}
    if message:
        expected[trade_symbol] = [[(0, 1, 0), message]]
    assert issues == expected


def test_symbol_failures_reach_the_caller():
    with pytest.raises(KeyError):
        data.get_symbol("NEWUSDT", True, SYMBOL_MAP, {})
    with pytest.raises(ValueError, match="invalid literal for int"):
        data.get_symbol("BADUSDT", False, SYMBOL_MAP, {})


def test_delisting_recorded_once_per_feed():
    issues = {}
    for is_trade in (True, False):
        data.get_symbol("OLDUSDT", is_trade, SYMBOL_MAP, issues)
    assert issues == {"OLDUSDT": [[(0, 1, 0), TRADE_DELISTED]] * 2}


def _as_json_reads(raw, keys, table):
    """What reading `raw` whole with json.loads and indexing it by `keys` gives (a daily file's records made
    a table as read_meta_info makes it), or the failure's type name and text."""
    import pandas as pd
    try:
        value = json.loads(raw)
        for key in keys:
            value = value[key]
        if table:
            value = (pd.DataFrame(columns=["symbol", "turnover"]) if value == [] else pd.DataFrame(value))
            for need in ("symbol", "turnover"):
                if need not in value.columns:
                    raise KeyError(need)
            value = value.set_index("symbol")
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return value


_RECORDS = '[{"symbol": "A", "turnover": 1.5, "note": null}, {"symbol": "B", "turnover": -2, "extra": [1, {"x": 2}]}]'
_DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("text", [
    # read: other members (of any shape and depth) passed over, the last of equal keys taken, escaped keys
    '{"default_symbol_map": {"A": "A", "B": ""}, "symbols_info": {"Spot": [], "LinearSwap": %s}}' % _RECORDS,
    '{"symbols_info": {"LinearSwap": []}, "symbols_info": {"LinearSwap": %s, "Spot": 5}}' % _RECORDS,
    '{"symbols\\u005finfo": {"Linear\\u0053wap": %s}, "default_symbol_map": {"\\ud800": "\\u00e9\\n"}}' % _RECORDS,
    '{"x": [1e5, -0.5E-3, 1E+2, 0, -0, NaN, Infinity, -Infinity, true, false, null, "\\"\\\\\\/\\b\\f\\r\\t"],'
    ' "symbols_info": {"LinearSwap": {"symbol": ["A"], "turnover": [NaN]}}, "default_symbol_map": {}}',
    ' \t\n{"symbols_info": {"LinearSwap": [{"symbol": "\u00e9\U0001F600", "turnover": 1}]}} \r\n',
    '{"symbols_info": {"LinearSwap": [{"symbol": "A", "turnover": 1}], "Spot": %s}}' % _DEEP[:1000],
    # the path leads to no object, or to no member
    '{"symbols_info": {"Spot": []}, "symbols_info": {"LinearSwap": []}}',
    '{"symbols_info": {"LinearSwap": []}, "symbols_info": {"Spot": []}}',
    '{"symbols_info": [1, 2], "default_symbol_map": "text"}', '[{"symbols_info": 1}]', '"text"', '5', '1.5',
    'null', 'true', '{}', '{"symbols_info": {"LinearSwap": [{"turnover": 1}]}}',
    # malformed, anywhere in the text
    '', '   ', '{} x', '{"a": 1,}', '{"a" 1}', '{"a": 1 "b": 2}', '{"a": [1 2]}', '{"a": [1,]}', '{1: 2}',
    '{"a": "x\ty"}', '{"a": "\\x"}', '{"a": "\\u12"}', '{"a": "\\u12zz"}', '{"a": "\\ud800\\uzzzz"}',
    '{"a": "unterminated', '{"a": "end\\', '{"a": 01}', '{"a": -}', '{"a": 1.}', '{"a": 1e}', '{"a": 1e+}',
    '{"a": .5}', '{"a": nul}', '{"a": tru}', '{"a": -Inf}', '{"a": Nan}', '{"a": 1', '{"a"', '{', '[',
    '{"symbols_info": {"LinearSwap": [{"symbol": "A", "turnover": 1}]}, "a": [1, 2}',
    '{"a": %s, "symbols_info": {}}' % _DEEP,  # too deep for the reader
    '{"a": 1%s, "symbols_info": {}}' % ("0" * 5000),  # an integer beyond the interpreter's digit limit
])
def test_meta_files_read_as_the_json_reader_reads_them(tmp_path, text):
    """Both meta files give what reading them whole as JSON and indexing the result gives: the same values,
    or a failure of the same type and text (the daily file's recorded, the overall file's raised)."""
    import pandas as pd
    raw = text.encode("utf-8", "surrogatepass")
    for where, name in (("overall", "Binance_overall.json"), ("20240101", "Binance_20240101.json")):
        (tmp_path / "meta_info" / where).mkdir(parents=True, exist_ok=True)
        (tmp_path / "meta_info" / where / name).write_bytes(raw)
    expected = _as_json_reads(raw, ["default_symbol_map"], False)
    try:
        got = data.read_symbol_names_map(str(tmp_path), "Binance", "default")
    except Exception as e:
        got = f"{type(e).__name__}: {e}"
    assert got == expected
    expected = _as_json_reads(raw, ["symbols_info", "LinearSwap"], True)
    table, issues = data.read_meta_info(str(tmp_path), "20240102", "Binance", "LinearSwap")
    if isinstance(expected, str):
        assert table is None and issues == {"dynamic_symbols": [[(0, 0, 0), expected]]}
    else:
        assert issues == {}
        pd.testing.assert_frame_equal(table, expected, check_exact=True)


@pytest.mark.parametrize("encoding", ["utf-8-sig", "utf-16", "utf-16-be", "utf-32-le"])
def test_meta_files_in_other_encodings(tmp_path, encoding):
    raw = '{"default_symbol_map": {"A\u00e9": "A"}}'.encode(encoding)
    _write(tmp_path / "meta_info/overall/Binance_overall.json", "")
    (tmp_path / "meta_info/overall/Binance_overall.json").write_bytes(raw)
    assert data.read_symbol_names_map(str(tmp_path), "Binance", "default") == json.loads(raw)["default_symbol_map"]
