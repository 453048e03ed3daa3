"""Hostile inputs, each in a fresh interpreter: a clear Python error or a recorded data issue, never a crash
or an allocation sized by what the input claims."""
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PRELUDE = """
import os, resource, sys, zstandard
sys.path.insert(0, {root!r})
import numpy as np
import velmora._ext as ext
from tests.fixtures.market_data import raw_file_path, raw_names

DATA = {tmp!r}
PATH = raw_file_path(DATA, "s", "Binance", "LinearSwap", "X", "20240101")
HEADER = ",".join(["ts"] + [f"Binance_LinearSwap_X.{{n}}_10s" for n in raw_names("LinearSwap")]).encode() + b"\\n"

def write(payload):
    os.makedirs(os.path.dirname(PATH), exist_ok=True)
    with open(PATH, "wb") as f:
        f.write(payload)

def limit_address_space(extra_mb):
    # the interpreter as loaded plus extra_mb: far below what sizing by line breaks would take
    pages = int(open("/proc/self/statm").read().split()[0])
    limit = pages * resource.getpagesize() + extra_mb * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

def read():
    raw, issues = ext.data.read_raw_features(DATA, ["s"], False, "Binance", "LinearSwap", "X", ["20240101"], {{}})
    return raw, issues

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"
"""

CASES = {
    # 5 million blank lines after the header: about 400 bytes on disk; sizing the table by its line breaks
    # took 1.5 GB (37 columns of 5 million rows), here refused by a 400 MB address-space allowance; the
    # blank lines are skipped, and a file of no row is recorded
    "blank_lines": ("""
write(zstandard.ZstdCompressor(level=19).compress(HEADER + b"\\n" * 5_000_000))
assert os.path.getsize(PATH) < 1000
limit_address_space(400)
raw, issues = read()
print(issues["X"][0][1].replace(repr(PATH), "PATH"), len(raw), int(raw["Binance_LinearSwap_X.mclose_10s"].isna().sum()))
""", "ValueError: only support raw files of at least one data row: no data rows in PATH 37 8640"),
    # a zstd bomb: 35 KB on disk, more than 1 GiB of blank lines once decompressed; read piece by piece within a
    # 100 MB allowance and refused past the bound, recorded as an unreadable file
    "bomb": ("""
c = zstandard.ZstdCompressor(level=1).compressobj()
write(c.compress(HEADER) + b"".join(c.compress(b"\\n" * 2**20) for _ in range(1100)) + c.flush())
assert os.path.getsize(PATH) < 100_000
limit_address_space(100)
raw, issues = read()
print(issues["X"][0][1].replace(repr(PATH), "PATH"), len(raw["Binance_LinearSwap_X.mclose_10s"]))
""", "ValueError: only support raw files of at most 1073741824 bytes of text once decompressed: PATH 8640"),
    # a header of 50,000 columns over 3 rows: the rows left out read as empty rows, so the day's table would
    # take 3.5 GB, which the file's 0.9 MB of text does not pay for, and a series per column follows: refused
    # before the table is put on the day's grid, within a 100 MB allowance; the day is all missing
    "wide_header": ("""
from tests.fixtures.market_data import day_grid
names = ",".join(f"c{i}" for i in range(50_000)).encode()
write(zstandard.ZstdCompressor().compress(b"ts," + names + b"\\n" + b"".join(
    b"%d" % t + b",1.5" * 50_000 + b"\\n" for t in day_grid("20240101")[:3])))
limit_address_space(100)
raw, issues = read()
print(issues["X"][0][1].replace(PATH, "PATH"), len(raw), int(raw["Binance_LinearSwap_X.mclose_10s"].isna().sum()))
""", "ValueError: only support day tables of at most 67108864 values, or as many as the bytes of the file's header "
    "and rows, on the day's grid (columns times its 8640 rows) in 'PATH', got 50001 columns and 938953 bytes 37 8640"),
    # combined sources, the first file with a column of True (a table the general reader gives, its first row
    # empty) and a later one whose header names 100,000 columns over one row: it fills the day's own columns,
    # and none of its others is aligned to the day's rows (6.9 GB), within a 150 MB allowance; nothing recorded
    "wide_later": ("""
from tests.fixtures.market_data import day_grid
grid = day_grid("20240101")
write(zstandard.ZstdCompressor().compress(HEADER[:-1] + b",flag\\n%d" % grid[0] + b"," * 37 + b",True\\n" + b"".join(
    b"%d" % t + b",1.5" * 37 + b",\\n" for t in grid[1:])))
later = PATH.replace("/s/", "/t/")
os.makedirs(os.path.dirname(later))
with open(later, "wb") as f:
    f.write(zstandard.ZstdCompressor().compress(HEADER[:-1] + b"," + ",".join(
        f"c{i}" for i in range(100_000)).encode() + b"\\n%d" % grid[0] + b",2.5" * 37 + b",1" * 100_000 + b"\\n"))
limit_address_space(150)
raw, issues = ext.data.read_raw_features(DATA, ["s", "t"], True, "Binance", "LinearSwap", "X", ["20240101"], {})
close = raw["Binance_LinearSwap_X.mclose_10s"]
print(issues, len(raw), close.iloc[0], int(close.isna().sum()), int(raw["flag"].isna().sum()))
""", "{} 38 2.5 0 8639"),
    # an incomplete zstd frame: recorded as an unreadable file, the day all missing
    "truncated": ("""
whole = zstandard.ZstdCompressor().compress(HEADER + b"".join(
    b"%d" % ((1704067200 + 10 * i) * 10**9) + b",1.5" * 37 + b"\\n" for i in range(1, 8641)))
write(whole[: len(whole) // 2])
raw, issues = read()
print(issues["X"][0][0], issues["X"][0][1].split(":")[0], int(raw["Binance_LinearSwap_X.mclose_10s"].isna().sum()))
""", "(0, 2, 20240101) ZstdError 8640"),
    # a text where the contract multiplier belongs
    "multiplier_text": ("""
write(zstandard.ZstdCompressor().compress(HEADER))
raw, _ = read()
print(outcome(lambda: ext.data.process_raw_features(raw, False, "1000")))
""", "TypeError: only support a number for multiplier, got '1000'"),
    # a text where the interval belongs
    "interval_text": ("""
ext.tools.set_constants({"DUMP_TIME_INTERVAL": "10"})
print(outcome(lambda: ext.data.create_empty_dataframe("20240101", "Binance", "Spot", "X")))
""", "TypeError: only support integer DUMP_TIME_INTERVAL, got '10'"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_input(run_py, tmp_path, case):
    script, expected = CASES[case]
    proc = run_py(PRELUDE.format(root=ROOT, tmp=str(tmp_path)) + script)
    assert proc.stdout.strip().splitlines()[-1] == expected
