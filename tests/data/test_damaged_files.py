"""Damaged and hostile files of a day: zstd frame boundaries, few descriptors, special files at the paths,
daily meta files beyond the bounds, rows off the day's grid or of another field count, files that claim far
more than a day holds, and the data parameters refused before any work. Anything that could hang or run away
runs in a fresh interpreter with a timeout and a memory allowance."""
import hashlib
import io
import itertools
import json
import os
import string
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
import zstandard

from tests.limits import HANG
from velmora._ext import data

from .conftest import FEEDS, day_params
from tests.fixtures.market_data import (daily_meta_path, day_grid, generate_market_data, overall_meta_path,
                                        raw_file_path, raw_names, write_zst)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUFFER = 512 * 1024  # the reader's output buffer


@pytest.fixture
def tree(two_sources_copy):
    return two_sources_copy


_params = day_params


# The peak resident memory of the process's own address space, in MB (ru_maxrss of a fresh interpreter
# starts from the resident size of the process it was forked from).
_PEAK = """def peak_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) // 1024"""


def _run(script, timeout=HANG, memory_mb=None, address_space_gib=None):
    """The script in a fresh interpreter (under an address-space allowance above what it holds once loaded, or
    under a whole address-space limit); its last printed line."""
    head = f"import sys; sys.path.insert(0, {ROOT!r})\n"
    if memory_mb:
        head += ("import resource, numpy, pandas, velmora._ext\n"
                 "_pages = int(open('/proc/self/statm').read().split()[0])\n"
                 f"resource.setrlimit(resource.RLIMIT_AS, (_pages * resource.getpagesize() + {memory_mb} * 2**20,"
                 " resource.getrlimit(resource.RLIMIT_AS)[1]))\n")
    if address_space_gib:
        head += ("import resource\n"
                 f"resource.setrlimit(resource.RLIMIT_AS, (int({address_space_gib} * 2**30),"
                 " resource.getrlimit(resource.RLIMIT_AS)[1]))\n")
    proc = subprocess.run([sys.executable, "-c", head + script], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "PYTHONHASHSEED": "0"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip().splitlines()[-1]


# ---- zstd frames ending anywhere, also exactly as the output buffer fills

def _quiet_day_text(total, pad_at):
    """A header and a quiet day (no values) padded with blank lines to exactly `total` bytes."""
    names = [f"Binance_LinearSwap_X.{n}_10s" for n in raw_names("LinearSwap")]
    rows = [b"%d" % t + b"," * len(names) + b"\n" for t in day_grid("20240101")]
    rows[100] = rows[100].replace(b",,", b",1.5,", 1)  # one value, to see it arrive
    header = (",".join(["ts"] + names) + "\n").encode()
    pad = b"\n" * (total - len(header) - sum(map(len, rows)))
    at = len(rows) if pad_at == "end" else len(rows) // 2
    return header + b"".join(rows[:at]) + pad + b"".join(rows[at:])


@pytest.mark.parametrize("total, cuts, pad_at", [
    (BUFFER, [], "end"),                           # a quiet day of exactly one buffer
    (BUFFER - 1, [], "end"), (BUFFER + 1, [], "end"),
    (2 * BUFFER, [], "middle"),
    (2 * BUFFER, [BUFFER], "middle"),              # every frame ends on a buffer boundary
    (BUFFER + 70_000, [BUFFER], "end"),            # the first one does
    (2 * BUFFER, [300_007], "end"),                # a frame ends inside a line
    (BUFFER, [BUFFER], "end"),                     # an empty last frame
])
def test_frames_read_whole_across_buffer_boundaries(tree, total, cuts, pad_at):
    text = _quiet_day_text(total, pad_at)
    assert len(text) == total
    bounds = [0] + cuts + [total]
    payload = b"".join(zstandard.ZstdCompressor(level=3).compress(text[a:b]) for a, b in zip(bounds, bounds[1:]))
    path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "X", "20240101")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(payload)
    expected = pd.read_csv(io.BytesIO(text), float_precision="round_trip").set_index("ts").astype("float64")
    raw, issues = data.read_raw_features(tree, ["primary"], False, "Binance", "LinearSwap", "X", ["20240101"], {})
    assert issues == {}
    pd.testing.assert_frame_equal(pd.DataFrame(raw), expected, check_exact=True)
    with open(overall_meta_path(tree, "Binance"), "w") as f:
        json.dump({"default_symbol_map": {"X": "X"}}, f)
    fm, issues = data.read_data_to_features_map(_params(tree, static_symbols=["X"], feeds=FEEDS[:1],
                                                        look_back_days=0, date="20240101"))
    assert issues == {}
    np.testing.assert_array_equal(fm["Binance_LinearSwap.mclose_10s"]["X"].to_numpy(),
                                  expected["Binance_LinearSwap_X.mclose_10s"].to_numpy())


# ---- few free descriptors, little memory: the machine's state is never recorded as a file's

def test_few_descriptors_read_the_same_day(tree):
    """Under a descriptor limit of 16, 32 or 64, and with from 4 to 12 descriptors free, the day is read as
    without one, with no data issue (or OSError for no descriptor left; never a data issue); with none free,
    a raw file and the daily meta file raise OSError instead of being recorded. The day's map holds a few
    descriptors (its shared blocks' files, at most 8) while it lives."""
    out = _run(f"""
import hashlib, json, os, resource
os.environ["OMP_NUM_THREADS"] = "8"  # a file open on every thread at once
from velmora._ext import data
params = {_params(tree, sources=["primary", "backup"])!r}
def digest():
    fm, issues = data.read_data_to_features_map(params)
    h = hashlib.sha1(repr(issues).encode())
    for k, t in fm.items():
        h.update(k.encode() + repr(list(t.columns)).encode() + t.index.to_numpy().tobytes() + t.to_numpy().tobytes())
    return h.hexdigest(), fm
before = len(os.listdir("/proc/self/fd"))
unlimited, fm = digest()
held = len(os.listdir("/proc/self/fd")) - before
del fm
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
def under(limit, read=lambda: "same" if digest()[0] == unlimited else "differs"):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        return read()
    except OSError as e:
        return f"OSError {{e.errno}}"
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
same = [under(limit) == "same" for limit in (16, 32, 64)]
open_now = len(os.listdir("/proc/self/fd")) - 1  # without the listing's own
few = sorted({{under(open_now + free) for free in range(4, 13)}})
# none free: a raw file and the daily meta file are not recorded as unreadable
none = [under(open_now, lambda: data.read_raw_features({tree!r}, ["primary"], False, "Binance", "Spot", "BTCUSDT",
                                                       ["20240101"], {{}}) and "read"),
        under(open_now, lambda: data.read_meta_info({tree!r}, "20240102", "Binance", "LinearSwap") and "read")]
print(json.dumps([same, few, none, 1 <= held <= 8, len(os.listdir("/proc/self/fd")) == before]))
""")
    same, few, none, held_few, all_closed = json.loads(out)
    assert same == [True, True, True] and set(few) <= {"same", "OSError 24"} and held_few and all_closed, out
    assert none == ["OSError 24", "OSError 24"]


SHORT_OF_MEMORY = """
import hashlib, os
os.environ["OMP_NUM_THREADS"] = "8"
from velmora._ext import data
try:
    fm, issues = data.read_data_to_features_map({params!r})
except (MemoryError, OSError) as e:
    print(type(e).__name__)
else:
    h = hashlib.sha1(repr(issues).encode())
    for k, t in fm.items():
        h.update(k.encode() + t.to_numpy().tobytes())
    print("ok", h.hexdigest())
"""


@pytest.fixture(scope="module")
def eight_symbols(tmp_path_factory):
    """Three days of eight symbols: 48 files, six for each of eight threads."""
    out = tmp_path_factory.mktemp("eight") / "data"
    symbols = ["BTCUSDT", "ETHUSDT", "1000PEPEUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "ADAUSDT", "LTCUSDT"]
    return generate_market_data(out, ["20240101", "20240102", "20240103"], symbols, seed=7)["data_dir"], symbols


def test_little_memory_is_raised_never_recorded(eight_symbols):
    """A day on eight threads under 40 address-space limits, from too little for anything to more than the
    day takes: each run reads the day as without a limit, or raises MemoryError (or OSError); no good file
    is recorded as damaged, and building an error imports nothing (no ImportError)."""
    tree, symbols = eight_symbols
    script = SHORT_OF_MEMORY.format(params=_params(tree, static_symbols=symbols, look_ahead_days=1))
    whole = _run(script)
    limits = range(1, 1001, 25)  # megabytes above what the loaded interpreter holds
    with ThreadPoolExecutor(4) as pool:
        ends = dict(zip(limits, pool.map(lambda mb: _run(script, memory_mb=mb), limits)))
    assert whole.startswith("ok ")
    assert {mb: end for mb, end in ends.items() if end not in (whole, "MemoryError", "OSError")} == {}
    assert ends[1] == "MemoryError" and whole in ends.values()  # the sweep covers both ends


# ---- special files where files belong

SPECIAL = {
    # a named pipe at a raw file: recorded, and the backup source is used
    "raw_fifo": ("raw", "fifo", None),
    "daily_meta_fifo": ("daily", "fifo", "SpecialFileError: `{path}` is a named pipe"),
    "daily_meta_zero": ("daily", "/dev/zero", "SpecialFileError: `{path}` is a character device"),
    "daily_meta_huge": ("daily", "huge", "ValueError: only support meta files of at most 67108864 bytes, "
                                         "got more in '{path}'"),
    "overall_meta_fifo": ("overall", "fifo", "SpecialFileError: `{path}` is a named pipe"),
    "overall_meta_zero": ("overall", "/dev/zero", "SpecialFileError: `{path}` is a character device"),
}


@pytest.mark.parametrize("case", list(SPECIAL))
def test_special_files_are_refused_at_once(tree, case):
    where, kind, expected = SPECIAL[case]
    path = {"raw": raw_file_path(tree, "primary", "Binance", "LinearSwap", "ETHUSDT", "20240102"),
            "daily": daily_meta_path(tree, "Binance", "20240101"),
            "overall": overall_meta_path(tree, "Binance")}[where]
    os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate(65 * 2**20)
    else:
        os.symlink(kind, path)
    params = _params(tree, sources=["primary", "backup"], dynamic_symbols={"rule": "top_turnover", "count": 2})
    out = _run(f"""
from velmora._ext import data
try:
    fm, issues = data.read_data_to_features_map({params!r})
except Exception as e:
    if {where!r} != "overall":
        raise  # a daily meta file or a raw file is recorded and the day goes on
    print(repr(f"{{type(e).__name__}}: {{e}}"))
else:
    if {where!r} == "raw":
        raw, _ = data.read_raw_features({tree!r}, ["backup"], False, "Binance", "LinearSwap", "ETHUSDT",
                                        ["20240101", "20240102"], {{}})
        import numpy as np
        same = np.array_equal(fm["Binance_LinearSwap.mclose_10s"]["ETHUSDT"].to_numpy(),
                              raw["Binance_LinearSwap_ETHUSDT.mclose_10s"].to_numpy(), equal_nan=True)
        print(repr([issues["ETHUSDT"][0][1][:41], same]))
    else:
        print(repr(issues["dynamic_symbols"][0][1]))
""", memory_mb=1024)
    if where == "raw":
        assert eval(out) == ["AlternativeDataWarning: Sources ['primary", True]
    else:
        assert eval(out) == expected.format(path=path)


@pytest.mark.parametrize("kind, expected", [
    ("padded", "of at most 67108864 bytes"),  # valid JSON, then 65 MiB of spaces
    ("sparse", "of at most 67108864 bytes"),  # 64 GiB, none of it on disk
    # 63 MiB of empty records: parsed, some 25 times the file, 1.5 GB
    ("values", "whose part that is read takes at most 536870912 bytes in memory or 12 times the file's size, "
               "whichever is more"),
])
def test_daily_meta_file_beyond_the_bounds_is_recorded(tree, kind, expected):
    """The day goes on with its static symbols, the file recorded under "dynamic_symbols" and read within
    a small allowance."""
    path = daily_meta_path(tree, "Binance", "20240101")
    with open(path, "rb") as f:
        good = f.read()
    with open(path, "wb") as f:
        if kind == "padded":
            f.write(good + b" " * (65 * 2**20))
        elif kind == "sparse":
            f.truncate(64 * 2**30)
        else:
            f.write(b'{"symbols_info": {"LinearSwap": [' + b"{}," * (21 * 2**20 - 20) + b'{}]}}')
    params = _params(tree, dynamic_symbols={"rule": "top_turnover", "count": 2})
    out = _run(f"""
from velmora._ext import data
{_PEAK}
before = peak_mb()
fm, issues = data.read_data_to_features_map({params!r})
print(repr([issues, list(fm["price"].columns), peak_mb() - before < 400]))
""", memory_mb=1024)
    message = f"ValueError: only support meta files {expected}, got more in {path!r}"
    assert eval(out) == [{"dynamic_symbols": [[(0, 0, 0), message]]}, ["BTCUSDT", "ETHUSDT"], True]


def _write_large_meta_files(data_dir):
    """Meta files of the largest real size: an overall file of 730 symbol maps of 800 symbols each (13 MiB)
    and a daily file of 23,000 records of 25 fields (9.7 MiB, an exchange listing many option instruments)."""
    rng = np.random.default_rng(41)
    symbols = [f"S{j:04d}USDT" for j in range(800)]
    with open(overall_meta_path(data_dir, "Big"), "w") as f:
        json.dump({f"map{i:03d}_symbol_map": {s: ["", "NULL", s][i % 3] if j % 97 == 0 else s
                                                for j, s in enumerate(symbols)} for i in range(730)}, f)
    numbers = rng.random((23_000, 20)).round(6)
    fields = [f"f{k:02d}" for k in range(19)]
    records = [dict({"symbol": f"BTC-2406{k % 28:02d}-{50000 + k}-{'CP'[k % 2]}", "turnover": numbers[k, 0] * 1e6,
                     "state": "TRADING", "base": "BTC", "listed": k % 3 == 0, "note": None},
                    **dict(zip(fields, numbers[k, 1:].tolist()))) for k in range(23_000)]
    with open(daily_meta_path(data_dir, "Big", "20240101"), "w") as f:
        json.dump({"symbols_info": {"Spot": records[:500], "LinearSwap": records}}, f)
    return os.path.getsize(overall_meta_path(data_dir, "Big")), os.path.getsize(daily_meta_path(data_dir, "Big",
                                                                                                 "20240101"))


def test_meta_files_of_real_size_are_read_whole(tmp_path):
    """Each file as the JSON reader reads it, with no record, its parse growing memory by far less than the
    file's own size would allow."""
    data_dir = str(tmp_path)
    os.makedirs(os.path.dirname(overall_meta_path(data_dir, "Big")))
    os.makedirs(os.path.dirname(daily_meta_path(data_dir, "Big", "20240101")))
    sizes = _write_large_meta_files(data_dir)
    assert 13 * 2**20 < sizes[0] < 16 * 2**20 and 9 * 2**20 < sizes[1] < 12 * 2**20
    out = _run(f"""
import json
import pandas as pd
from velmora._ext import data
from tests.fixtures.market_data import daily_meta_path, overall_meta_path
{_PEAK}
before = peak_mb()
maps = [data.read_symbol_names_map({data_dir!r}, "Big", f"map{{i:03d}}") for i in (0, 1, 2, 729)]
grown = [peak_mb() - before]
table, issues = data.read_meta_info({data_dir!r}, "20240102", "Big", "LinearSwap")
grown.append(peak_mb() - before)
with open(overall_meta_path({data_dir!r}, "Big"), "rb") as f:
    overall = json.load(f)
same_maps = maps == [overall[f"map{{i:03d}}_symbol_map"] for i in (0, 1, 2, 729)]
del overall
with open(daily_meta_path({data_dir!r}, "Big", "20240101"), "rb") as f:
    expected = pd.DataFrame(json.load(f)["symbols_info"]["LinearSwap"]).set_index("symbol")
pd.testing.assert_frame_equal(table, expected, check_exact=True)
print(repr([same_maps, issues, grown[0] < 60, grown[1] < 150]))
""", address_space_gib=3)
    assert eval(out) == [True, {}, True, True]


def _symbols(n, letters, suffix=""):
    return ["".join(p) + suffix for p in itertools.islice(itertools.product(string.ascii_uppercase, repeat=letters), n)]


# Overall meta files as writers write them by default (compact UTF-8 JSON), each a shape whose symbol map takes
# more than 12 times the file's size by the reader's estimate: the map, the file's size where it is the point
SMALL_META_SHAPES = {
    # 300 six-character symbols mapped to themselves
    "six_character_symbols": (lambda: {"default_symbol_map": {s: s for s in _symbols(300, 6)}}, 5424),
    # 1,500 USDT symbols and an unrelated member whose text holds an emoji: each string takes its own width
    "usdt_symbols_and_an_emoji": (lambda: {"default_symbol_map": {s: s for s in _symbols(1500, 3, "USDT")},
                                           "note": "listed \U0001F680"}, None),
    "short_symbols": (lambda: {"default_symbol_map": {s: s for s in _symbols(676, 2)}}, None),
    # a map of mostly delisted symbols
    "null_entries": (lambda: {"default_symbol_map": {s: ["NULL", "NULL", "", s][i % 4]
                                                     for i, s in enumerate(_symbols(20_000, 5))}}, None),
    # symbols of characters beyond U+FFFF
    "non_bmp_symbols": (lambda: {"default_symbol_map": {"\U0001F438" + s: "\U0001F438" + s
                                                        for s in _symbols(2000, 3)}}, None),
    # 2.3 million seven-character symbols (44 MiB, beyond what 512 MiB covers at 12 times) and one emoji
    # elsewhere: some 11 times the file at the strings' own widths, 13 at four bytes a character
    "large_map_and_an_emoji": (lambda: {"other_symbol_map": {"X": "X"}, "note": "\U0001F680",
                                        "default_symbol_map": {s: s for s in _symbols(2_300_000, 5, "US")}}, None),
}


@pytest.mark.parametrize("case", list(SMALL_META_SHAPES))
def test_overall_meta_files_of_any_real_shape_are_read(tmp_path, case):
    """Each map reads as json.load reads it, with no refusal, in a fresh interpreter."""
    make, size = SMALL_META_SHAPES[case]
    data_dir = str(tmp_path)
    path = overall_meta_path(data_dir, "Binance")
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        json.dump(make(), f, separators=(",", ":"), ensure_ascii=False)
    assert size is None or os.path.getsize(path) == size
    out = _run(f"""
import json
from velmora._ext import data
got = data.read_symbol_names_map({data_dir!r}, "Binance", "default")
with open({path!r}, "rb") as f:
    expected = json.load(f)["default_symbol_map"]
print(got == expected and list(got) == list(expected))
""")
    assert out == "True"


# ---- rows off the day's grid

def _damage(df, kind):
    ts = df["ts"]
    return {
        "header_only": lambda: df.iloc[:0],
        "negative": lambda: df.assign(ts=-ts),
        "seconds": lambda: df.assign(ts=ts // 10**9),
        "milliseconds": lambda: df.assign(ts=ts // 10**6),
        "reversed": lambda: df.iloc[::-1],
        "shifted_5s": lambda: df.assign(ts=ts + 5 * 10**9),
        "duplicated": lambda: pd.concat([df.iloc[:10], df]),
        "past_the_day": lambda: pd.concat([df, df.assign(ts=ts + 86400 * 10**9)]),
        "no_time_column": lambda: df.rename(columns={"ts": ""}),
    }[kind]()


@pytest.mark.parametrize("way", ["direct", "general"])
@pytest.mark.parametrize("kind", ["header_only", "negative", "seconds", "milliseconds", "reversed", "shifted_5s",
                                  "duplicated", "past_the_day", "no_time_column"])
def test_damaged_file_never_changes_another_symbol(tree, monkeypatch, kind, way):
    """BTCUSDT's file of the first day damaged: ETHUSDT's columns of every table are bit for bit those of a
    day without that file, and the damage is recorded naming the file."""
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", "20240101")
    good = pd.read_csv(path, float_precision="round_trip")
    os.remove(path)
    without, _ = data.read_data_to_features_map(_params(tree))
    write_zst(path, _damage(good, kind).to_csv(index=False).encode())
    damaged, issues = data.read_data_to_features_map(_params(tree))
    assert list(damaged) == list(without)
    for key, table in without.items():
        pd.testing.assert_frame_equal(damaged[key][["ETHUSDT"]], table[["ETHUSDT"]], check_exact=True)
    [[code, message]] = issues["BTCUSDT"]
    expected = {"no_time_column": "ValueError: only support int64 data for time index: no column 'ts' in ",
                "header_only": "ValueError: only support raw files of at least one data row: no data rows in "
                }.get(kind, "ValueError: only support rows on the day's grid in ")
    assert code == (0, 2, 20240101) and message.startswith(expected + repr(path))
    if kind not in ("no_time_column", "header_only"):
        assert ": 8640 times every 10 s from 1704067210000000000 to 1704153600000000000" in message
    for key, table in without.items():  # the damaged symbol's day as a missing file leaves it
        pd.testing.assert_frame_equal(damaged[key], table, check_exact=True)


@pytest.mark.parametrize("way", ["direct", "general"])
@pytest.mark.parametrize("quoted", [False, True])  # the numeric reader's text, or the general reader's (a mark)
def test_file_of_no_rows_is_recorded_and_the_next_source_read(tree, monkeypatch, quoted, way):
    """The first source's file holding its header alone, plainly written or quoted: the same record naming the
    file, and the day is the backup's."""
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", "20240102")
    header = pd.read_csv(path).iloc[:0].to_csv(index=False).encode()
    write_zst(path, b'\xef\xbb\xbf"ts"' + header[2:] if quoted else header)
    fm, issues = data.read_data_to_features_map(_params(tree, sources=["primary", "backup"]))
    assert issues == {"BTCUSDT": [[(0, 2, 20240102), (
        "AlternativeDataWarning: Sources ['primary'] are not available for (Binance, LinearSwap, 20240102), using "
        "backup instead; primary: ValueError: only support raw files of at least one data row: no data rows in "
        f"{path!r}")]]}
    backup, _ = data.read_raw_features(tree, ["backup"], False, "Binance", "LinearSwap", "BTCUSDT", ["20240102"], {})
    for name in raw_names("LinearSwap"):
        np.testing.assert_array_equal(fm[f"Binance_LinearSwap.{name}_10s"]["BTCUSDT"].to_numpy()[8640:],
                                      backup[f"Binance_LinearSwap_BTCUSDT.{name}_10s"].to_numpy(), err_msg=name)


def _ragged(text, kind):
    """The day's text with one row of another field count; the row and its field count as recorded."""
    lines = text.split(b"\n")
    row = {"dropped_field": 100, "cut_value": 100, "cut_last_row": 8639, "extra_field": 0}[kind]
    line = lines[row + 1]
    if kind == "dropped_field":
        fields = line.split(b",")
        del fields[4]
        line = b",".join(fields)
    elif kind == "extra_field":
        line = line + b",1.5"
    else:  # cut inside a value, with or without the line break after it
        line = line[:line.index(b".", len(line) // 2) + 2]
    lines[row + 1] = line
    if kind == "cut_last_row":
        lines = lines[:row + 2]
    return b"\n".join(lines), row, "more" if kind == "extra_field" else str(line.count(b",") + 1)


@pytest.mark.parametrize("way", ["direct", "general"])
@pytest.mark.parametrize("kind", ["dropped_field", "cut_value", "cut_last_row", "extra_field"])
def test_row_of_another_field_count_is_recorded(tree, monkeypatch, kind, way):
    """A row with a field dropped or added, or cut inside a value: no value lands in another column or reads cut.
    The file is recorded naming the row, as a row off the grid is, and every table is bit for bit that of a day
    without the file, whichever way the day is read."""
    if way == "general":
        own = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: own(*a))
    path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", "20240101")
    with open(path, "rb") as f:
        text = zstandard.ZstdDecompressor().stream_reader(f).read()
    os.remove(path)
    without, _ = data.read_data_to_features_map(_params(tree))
    damaged_text, row, fields = _ragged(text, kind)
    write_zst(path, damaged_text)
    damaged, issues = data.read_data_to_features_map(_params(tree))
    assert issues == {"BTCUSDT": [[(0, 2, 20240101), f"ValueError: only support rows of as many fields as the header "
                                                      f"(38) in {path!r}: row {row} has {fields}"]]}
    assert list(damaged) == list(without)
    for key, table in without.items():
        pd.testing.assert_frame_equal(damaged[key], table, check_exact=True)


def test_decompression_bomb_keeps_no_more_than_the_day(tree):
    """Files of 0.9 GiB of valid-looking rows (the day, then the next day's rows over and over) at both
    symbols' trade files, and one the general CSV reader reads: read within a small memory allowance,
    recorded, and the day goes on."""
    names = [f"Binance_LinearSwap_{{s}}.{n}_10s" for n in raw_names("LinearSwap")]
    out = _run(f"""
import resource, zstandard
from velmora._ext import data
from tests.fixtures.market_data import day_grid, raw_file_path
grid = day_grid("20240102")
for s in ("BTCUSDT", "ETHUSDT", "Q"):
    header = (",".join(["ts"] + {names!r}).format(s=s) + "\\n").encode()
    if s == "Q":  # a byte-order mark and a quoted header: the general CSV reader's text
        header = b'\\xef\\xbb\\xbf"ts"' + header[2:]
    day = b"".join(b"%d" % t + b",1.5" * {len(names)} + b"\\n" for t in grid)
    later = b"".join(b"%d" % (t + 86400 * 10**9) + b",1.5" * {len(names)} + b"\\n" for t in grid)
    c = zstandard.ZstdCompressor(level=3).compressobj()
    parts = [c.compress(header + day)] + [c.compress(later) for _ in range(660)] + [c.flush()]
    with open(raw_file_path({tree!r}, "primary", "Binance", "LinearSwap", s, "20240102"), "wb") as f:
        f.write(b"".join(parts))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fm, issues = data.read_data_to_features_map({_params(tree)!r})
raw, issues2 = data.read_raw_features({tree!r}, ["primary"], False, "Binance", "LinearSwap", "BTCUSDT",
                                      ["20240102"], {{}})
raw, issues3 = data.read_raw_features({tree!r}, ["primary"], False, "Binance", "LinearSwap", "Q", ["20240102"], {{}})
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
price = fm["price"]
print(grown < 400, sorted(issues), issues["BTCUSDT"][0][1][:47], issues2["BTCUSDT"][0][1][:47], issues3["Q"][0][1][:47],
      bool(price.iloc[:8640].notna().any().all()), int(price.iloc[8640:].notna().sum().sum()), len(price))
""", memory_mb=1500)
    head = "ValueError: only support rows on the day's grid"
    assert out == f"True ['BTCUSDT', 'ETHUSDT'] {head} {head} {head} True 0 17280"


GRID_BOUND = ("ValueError: only support day tables of at most 67108864 values, or as many as the bytes of the file's "
              "header and rows, on the day's grid (columns times its 8640 rows) in 'PATH', got {} columns and {} bytes")
WIDE_HEADER = len(",".join(["ts"] + [f"Binance_LinearSwap_BTCUSDT.{n}_10s" for n in raw_names("LinearSwap")] +
                           [f"c{i}" for i in range(100_000)])) + 1  # bytes of the header naming 100,000 more columns
BOMBS = {
    # a byte-order mark and a quoted header (the general CSV reader's text), the day, then 0.9 GiB of blank
    # lines: the blank lines are skipped and never kept, as the numeric reader skips them, and the day's values
    # are read
    "blank_lines": ('b\'\\xef\\xbb\\xbf"ts"\' + header[2:] + day', 'b"\\n" * 2**20', b"", False, None),
    # one field of 0.9 GiB of digits in the middle of the day
    "long_field": ("header + day[:len(day) // 2] + b\"%d,\" % grid[4320]", 'b"7" * 2**20', "day[len(day) // 2:]", False,
                   "ValueError: only support fields of at most 4096 bytes in 'PATH': row 4320 holds a longer one"),
    # the day's columns and 100,000 more named by the header, every row with all its fields (0.9 GB of text that
    # pays for every value): read, the day's own columns kept
    "columns_100000": ("wide(100_000)", 'b""', b"", False, None),
    # a header alone naming them: the rows left out read as empty rows, so a day of them would take 6.9 GB;
    # a file of no rows is recorded, and with sources combined, where it would be such a day, refused as a
    # table its text does not pay for (the backup's file makes the day)
    "header_100000": ("wide(100_000, rows=0)", 'b""', b"", False,
                      "ValueError: only support raw files of at least one data row: no data rows in 'PATH'"),
    "header_100000_combined": ("wide(100_000, rows=0)", 'b""', b"", True, GRID_BOUND.format(100_038, WIDE_HEADER)),
    # the header and one row of empty fields
    "row_100000": ("wide(100_000, rows=1)", 'b""', b"", False,
                   GRID_BOUND.format(100_038, WIDE_HEADER + 19 + 4 * 37 + 100_000 + 1)),
}


@pytest.mark.parametrize("case", list(BOMBS))
def test_bombs_keep_memory_to_the_day(tree, case):
    """Files that claim far more than a day holds, at BTCUSDT's trade file of the second day, read under a 2.8 GiB
    address-space limit: memory grows by less than 400 MB, the file is recorded naming it (or read, where its
    text pays for what is kept) and the day goes on with every other file's values; nothing aborts."""
    head, filler, tail, combined, message = BOMBS[case]
    params = _params(tree, sources=["primary", "backup"], is_sources_combined=True) if combined else _params(tree)
    names = [f"Binance_LinearSwap_BTCUSDT.{n}_10s" for n in raw_names("LinearSwap")]
    path = raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", "20240102")
    clean, _ = data.read_data_to_features_map(params)
    others = hashlib.sha1(clean["price"]["ETHUSDT"].to_numpy().tobytes() +
                          clean["price"]["BTCUSDT"].iloc[:8640].to_numpy().tobytes()).hexdigest()
    backup, _ = data.read_data_to_features_map(_params(tree, sources=["backup"]))
    out = _run(f"""
import hashlib, resource, zstandard
from velmora._ext import data
from tests.fixtures.market_data import day_grid
grid = day_grid("20240102")
header = (",".join(["ts"] + {names!r}) + "\\n").encode()
day = b"".join(b"%d" % t + b",1.5" * {len(names)} + b"\\n" for t in grid)
def wide(k, rows=len(grid)):
    extra = ",".join(f"c{{i}}" for i in range(k)).encode()
    return header[:-1] + b"," + extra + b"\\n" + b"".join(b"%d" % t + b",1.5" * {len(names)} + b"," * k + b"\\n"
                                                       for t in grid[:rows])
c = zstandard.ZstdCompressor(level=1).compressobj()
with open({path!r}, "wb") as f:
    f.write(c.compress({head}))
    piece = {filler}
    for _ in range(900 if piece else 0):
        f.write(c.compress(piece))
    f.write(c.compress({tail}) + c.flush())
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fm, issues = data.read_data_to_features_map({params!r})
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
price = fm["price"]
print(repr([grown < 400, [(code, m.replace({path!r}, "PATH")) for code, m in issues.get("BTCUSDT", [])],
            sorted(issues), price["BTCUSDT"].iloc[8640:].tolist(),
            hashlib.sha1(price["ETHUSDT"].to_numpy().tobytes() + price["BTCUSDT"].iloc[:8640].to_numpy().tobytes()
                         ).hexdigest()]))
""", address_space_gib=2.8)
    grown, recorded, keys, btc, same = eval(out, {"nan": float("nan")})
    assert grown and same == others
    if message is None:  # read: the file's own values
        assert (recorded, keys, btc) == ([], [], [1.5] * 8640)
    else:  # recorded: the day is the next source's, or none
        day = backup["price"]["BTCUSDT"].iloc[8640:] if combined else pd.Series([np.nan] * 8640)
        assert (recorded, keys) == ([((0, 2, 20240102), message)], ["BTCUSDT"])
        np.testing.assert_array_equal(btc, day.to_numpy())


# A file at BTCUSDT's trade file of the second day: a header of the day's columns and 19,963 further ones, every
# row of the day with its time and every other field empty (70 KB on disk, a table of 1.3 GiB)
WIDE_EMPTY = {
    # a quoted "ts": read as the same file with a plain header, its day's columns placed and the rest dropped
    "quoted_header": (b'"ts"', b"%d"),
    "plain_header": (b"ts", b"%d"),
    # every time quoted too: the general CSV reader's text, whose reading would take some 4.5 GB: a MemoryError
    # before that reader starts where the room is not there
    "quoted_times": (b'"ts"', b'"%d"'),
}


@pytest.mark.parametrize("gib", [1.5, 2, 3, 3.5])
@pytest.mark.parametrize("form", list(WIDE_EMPTY))
def test_wide_file_of_empty_fields_under_address_space_limits(tree, form, gib):
    """Under each address-space limit, with sources combined: the day is the backup's (its values fill the empty
    fields) or a MemoryError, never a crash."""
    ts, time = WIDE_EMPTY[form]
    names = [f"Binance_LinearSwap_BTCUSDT.{n}_10s" for n in raw_names("LinearSwap")]
    names += [f"c{i}" for i in range(20_000 - len(names))]
    c = zstandard.ZstdCompressor(level=1).compressobj()
    with open(raw_file_path(tree, "primary", "Binance", "LinearSwap", "BTCUSDT", "20240102"), "wb") as f:
        f.write(c.compress(ts + b"," + ",".join(names).encode() + b"\n"))
        for t in day_grid("20240102"):
            f.write(c.compress(time % t + b"," * 20_000 + b"\n"))
        f.write(c.flush())
    params = _params(tree, sources=["primary", "backup"], is_sources_combined=True, look_back_days=0)
    out = _run(f"""
import numpy as np
from velmora._ext import data
backup, _ = data.read_data_to_features_map({dict(params, sources=["backup"])!r})
try:
    fm, issues = data.read_data_to_features_map({params!r})
except MemoryError:
    print("MemoryError")
else:
    print(issues == {{}} and list(fm) == list(backup) and all(
        np.array_equal(fm[k]["BTCUSDT"].to_numpy(), backup[k]["BTCUSDT"].to_numpy(), equal_nan=True) for k in fm))
""", address_space_gib=gib)
    assert out == ("MemoryError" if form == "quoted_times" else "True")


REAL_FILES = {
    # every value as its exact decimal expansion (as a decimal library writes a double), one of them the
    # smallest subnormal: fields of up to 757 characters
    "exact_decimal": ("exact", 0),
    # the same expansions without an exponent: the subnormal's takes 1,076 characters
    "exact_plain": ("plain", 0),
    # the day's columns and 260, 4,963 or 9,963 further ones (order-book levels), every row with all its fields:
    # the widest puts 86,410,000 values on the day's grid, beyond 2**26, which its text pays for
    "columns_298": ("shortest", 260),
    "columns_5000": ("shortest", 4963),
    "columns_10000": ("shortest", 9963),
}


@pytest.mark.parametrize("case", list(REAL_FILES))
def test_real_files_near_the_bounds_read_as_their_shortest_form(tree, case):
    """BTCUSDT's trade file of the second day written as a recording may write it: the day's map and the file's
    raw columns are bit for bit those of the same values written in their shortest form (which read as the
    values written), the further columns are carried through, and nothing is recorded."""
    form, extra = REAL_FILES[case]
    out = _run(f"""
import decimal, json
import numpy as np, pandas as pd, zstandard
from velmora._ext import data
from tests.fixtures.market_data import raw_file_path
path = raw_file_path({tree!r}, "primary", "Binance", "LinearSwap", "BTCUSDT", "20240102")
day = pd.read_csv(path, float_precision="round_trip")
day.iloc[4320, 5] = 5e-324
values = list(day.columns[1:])
forms = {{"shortest": repr, "exact": lambda v: str(decimal.Decimal(v)), "plain": lambda v: format(decimal.Decimal(v), "f")}}
def write(form, extra):  # row by row: the widest text takes 0.6 GB
    cols = [day["ts"].astype(str).tolist()] + [["" if v != v else form(v) for v in day[c].tolist()] for c in values]
    header = ",".join(day.columns) + "".join(f",Binance_LinearSwap_BTCUSDT.level{{j}}_10s" for j in range(extra))
    tail = "".join(f",{{j}}.25" for j in range(extra)) + "\\n"
    c = zstandard.ZstdCompressor(level=1).compressobj()
    with open(path, "wb") as f:
        f.write(c.compress((header + "\\n").encode()))
        for r in zip(*cols):
            f.write(c.compress((",".join(r) + tail).encode()))
        f.write(c.flush())
def read():
    fm, issues = data.read_data_to_features_map({_params(tree)!r})
    raw, raw_issues = data.read_raw_features({tree!r}, ["primary"], False, "Binance", "LinearSwap", "BTCUSDT",
                                             ["20240102"], {{}})
    return fm, issues, raw, raw_issues
write(repr, 0)
fm, issues, raw, raw_issues = read()
written = all(np.array_equal(raw[c].to_numpy(), day[c].to_numpy(), equal_nan=True) for c in values)
longest = max(len(forms[{form!r}](v)) for c in values for v in day[c].tolist() if v == v)
write(forms[{form!r}], {extra})
fm2, issues2, raw2, raw_issues2 = read()
same_map = list(fm) == list(fm2) and all(fm[k].equals(fm2[k]) and np.array_equal(
    fm[k].to_numpy().view(np.int64), fm2[k].to_numpy().view(np.int64)) for k in fm)
same_raw = all(np.array_equal(raw[c].to_numpy().view(np.int64), raw2[c].to_numpy().view(np.int64)) for c in values)
further = [c for c in raw2 if c not in raw]
carried = all((raw2[c].to_numpy() == j + 0.25).all() for j, c in enumerate(further))
print(json.dumps([issues, issues2, raw_issues2, written, same_map, same_raw, len(further), carried, longest]))
""")
    issues, issues2, raw_issues, written, same_map, same_raw, further, carried, longest = json.loads(out)
    assert [issues, issues2, raw_issues] == [{}, {}, {}]
    assert written and same_map and same_raw and carried and further == extra
    assert longest == {"exact": 757, "plain": 1076}.get(form, longest)


# ---- data parameters refused before any file is read

@pytest.mark.parametrize("changes, message", [
    ({"look_back_days": -1}, "only support look_back_days of at least 0, got -1"),
    ({"look_ahead_days": np.int64(-2)}, "only support look_ahead_days of at least 0, got np.int64(-2)"),
    ({"sources": []}, "only support at least one source in sources, got []"),
])
def test_unsupported_data_parameters(changes, message):
    with pytest.raises(ValueError) as caught:
        data.read_data_to_features_map(_params("/nonexistent", **changes))  # nothing is read: no missing file
    assert str(caught.value) == message


def test_symbol_errors_say_what_is_wrong(tree):
    with pytest.raises(KeyError) as caught:
        data.read_data_to_features_map(_params(tree, static_symbols=["BTCUSDT", "ADAUSDT"]))
    assert caught.value.args == ("ADAUSDT",) and caught.value.__notes__ == [
        f"the trade symbol 'ADAUSDT' is not in the symbol map 'default_symbol_map' of "
        f"{overall_meta_path(tree, 'Binance')!r}"]
    odd = "BT\udcffC"
    with open(overall_meta_path(tree, "Binance"), "w") as f:
        json.dump({"default_symbol_map": {"BTCUSDT": "BTCUSDT", "ETHUSDT": odd}}, f)
    expected = r"^only support symbols of valid text, got 'BT\\udcffC': a lone surrogate '\\udcff' at position 2$"
    for call in (lambda: data.read_data_to_features_map(_params(tree)),
                 lambda: data.read_raw_features(tree, ["primary"], False, "Binance", "Spot", odd, ["20240101"], {})):
        with pytest.raises(ValueError, match=expected):
            call()
