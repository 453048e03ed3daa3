"""A day's tables across a fork, each scenario in a fresh interpreter with a time limit: a parent and its
forked children share the tables' memory, and whatever one of them does with its copy (ending in any way,
dropping the map, forking while a day is read) never changes the values another one holds."""
import pytest

from tests.data.test_damaged_files import _params, _run
from tests.fixtures.market_data import generate_market_data

HEAD = """
import gc, hashlib, os, sys, threading
from velmora._ext import data

PARAMS = {params!r}

def read():
    return data.read_data_to_features_map(PARAMS)[0]

def digest(fm):
    h = hashlib.sha1()
    for key, table in fm.items():
        h.update(key.encode() + table.to_numpy().tobytes())
    return h.hexdigest()

def ended(pid):
    _, status = os.waitpid(pid, 0)
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)

fm = read()
BEFORE = digest(fm)
"""

# Each prints the exit codes of the children (0: the child's tables held) and whether the parent's held.
SCENARIOS = {
    # the child ends with the interpreter's shutdown, which lets go of every table
    "child_sys_exit": """
pid = os.fork()
if pid == 0:
    sys.exit(0 if digest(fm) == BEFORE else 3)
print([ended(pid)], digest(fm) == BEFORE)
""",
    "child_os_exit": """
pid = os.fork()
if pid == 0:
    os._exit(0 if digest(fm) == BEFORE else 3)
print([ended(pid)], digest(fm) == BEFORE)
""",
    "child_drops_its_map": """
pid = os.fork()
if pid == 0:
    del fm
    gc.collect()
    os._exit(0)
print([ended(pid)], digest(fm) == BEFORE)
""",
    # the child computes on its tables after the parent has dropped its own
    "parent_drops_while_the_child_computes": """
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(r, 1)
    os._exit(0 if all(digest(fm) == BEFORE for _ in range(3)) else 3)
del fm
gc.collect()
again = digest(read()) == BEFORE  # a new day's blocks while the child still holds the old ones
os.write(w, b"x")
print([ended(pid)], again)
""",
    # every worker takes one task: it checks the inherited map, then drops it; later workers are forked
    # after earlier ones dropped theirs
    "fork_pool_workers_drop_the_map": """
import multiprocessing

def task(i):
    global fm
    same = digest(fm) == BEFORE
    fm = None
    gc.collect()
    return 0 if same else 3

with multiprocessing.get_context("fork").Pool(3, maxtasksperchild=1) as pool:
    codes = pool.map(task, range(6), chunksize=1)
print(codes, digest(fm) == BEFORE)
""",
    # a child forked while another thread reads a day; the child drops the map it inherited
    "fork_while_a_thread_reads": """
seen = []
def reader():
    for _ in range(3):
        seen.append(digest(read()) == BEFORE)
t = threading.Thread(target=reader)
t.start()
codes = []
while t.is_alive() or not codes:
    pid = os.fork()
    if pid == 0:
        same = digest(fm) == BEFORE
        del fm
        gc.collect()
        os._exit(0 if same else 3)
    codes.append(ended(pid))
t.join()
print(sorted(set(codes)), digest(fm) == BEFORE and seen == [True] * 3)
""",
    # a child forked from another thread goes on in that thread, where sys.exit ends the thread alone: the
    # child must still end once it has read a day (its result sent through a pipe)
    "child_of_a_thread_reads_and_sys_exits": """
import time
from tests.limits import WAIT
r, w = os.pipe()
pids = []
def forker():
    pid = os.fork()
    if pid == 0:
        os.write(w, b"0" if digest(read()) == BEFORE else b"3")
        sys.exit(0)
    pids.append(pid)
t = threading.Thread(target=forker)
t.start()
t.join()
deadline, status = time.monotonic() + WAIT, None
while status is None and time.monotonic() < deadline:
    done, got = os.waitpid(pids[0], os.WNOHANG)
    status = got if done else time.sleep(0.1)
if status is None:
    os.kill(pids[0], 9)
    os.waitpid(pids[0], 0)
print([int(os.read(r, 1)) if status == 0 else -1], digest(fm) == BEFORE)
""",
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """Two feeds (one rescaled by a contract multiplier), three days."""
    out = tmp_path_factory.mktemp("fork") / "data"
    return generate_market_data(out, ["20240101", "20240102", "20240103"], ["BTCUSDT", "1000PEPEUSDT"],
                                seed=3)["data_dir"]


def _script(tree, body):
    params = _params(tree, static_symbols=["BTCUSDT", "1000PEPEUSDT"], look_ahead_days=1)
    return "import warnings; warnings.simplefilter('ignore', DeprecationWarning)\n" + \
        HEAD.format(params=params) + body


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_tables_hold_in_every_process(tree, scenario):
    assert _run(_script(tree, SCENARIOS[scenario])) in ("[0] True", "[0, 0, 0, 0, 0, 0] True")


FORK_INSIDE = """
# A fork from inside the day's read, at the k-th Python function the read calls (where a signal handler or
# a finalizer could fork): before, while and after blocks are filled, and while they are handed out as
# tables. The parent finishes its day first; then the child goes on with its own, over a file changed in
# the meantime. The child reads either day whole, and the parent's tables hold whatever the child writes.
import pandas as pd
from tests.fixtures.market_data import raw_file_path, write_zst

PATH = raw_file_path(PARAMS["data_dir"], "primary", "Binance", "LinearSwap", "BTCUSDT", PARAMS["date"])
with open(PATH, "rb") as f:
    ORIGINAL = f.read()
table = pd.read_csv(PATH, float_precision="round_trip")
table[table.columns[1:]] *= 3
CHANGED = table.to_csv(index=False).encode()

def put(changed):
    if changed:
        write_zst(PATH, CHANGED)
    else:
        with open(PATH, "wb") as f:
            f.write(ORIGINAL)

put(True)
AFTER = digest(read())
put(False)

def read_calling(at_call):
    calls = 0
    def hook(frame, event, arg):
        nonlocal calls
        if event == "call" and frame.f_back is reader:
            calls += 1
            at_call(calls)
    reader = sys._getframe()
    sys.setprofile(hook)
    try:
        return data.read_data_to_features_map(PARAMS)[0], calls
    finally:
        sys.setprofile(None)

total = read_calling(lambda k: None)[1]
bad, parent = [], os.getpid()
for k in sorted(set(range(6, 14)) | {total // 3, 2 * total // 3, total}):  # around the files' read, then tables
    r, w = os.pipe()
    child = None
    def fork_at(calls):
        global child
        if calls == k:
            sys.setprofile(None)
            child = os.fork()
            if child == 0:  # the parent's day first
                os.read(r, 1)
                put(True)
    got = read_calling(fork_at)[0]
    if os.getpid() != parent:
        whole = digest(got) in (BEFORE, AFTER)
        put(False)
        del got, fm
        gc.collect()
        os._exit(0 if whole else 3)
    os.write(w, b"x")
    code = ended(child)
    os.close(r), os.close(w)
    held = (digest(got) == BEFORE, digest(fm) == BEFORE)
    if code != 0 or held != (True, True):
        bad.append((k, code) + held)
print(total > 100, BEFORE != AFTER, bad)
"""


def test_a_fork_inside_the_read_leaves_both_days_whole(tree):
    assert _run(_script(tree, FORK_INSIDE)) == "True True []"
